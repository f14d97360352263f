// What the kvalt command refuses before it touches anything: a file that is
// not a kvalt database, left byte for byte as it was; report paths that
// cannot be written, refused before the database is opened; init on a
// database that holds every table already; and the report on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "admin_helpers.h"
#include "snapshot.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

// The command's standard output and standard error kept apart.
struct Split {
  int status = -1;
  std::string out, err;
};

// Through `wrapper` (a program found on the PATH and its options) when
// given.
Split RunSplit(const std::vector<std::string>& args, const fs::path& dir,
               const std::vector<std::string>& wrapper = {}) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<std::string> words = wrapper;
    words.push_back(KVALT_COMMAND);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  Split r;
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Runs statements on a SQLite file through a connection of its own, as
// another program would.
void SqliteExec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The folder's files, name and content, so that any file written or left
// behind shows.
std::map<std::string, std::string> FilesOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

std::vector<std::string> Period(const std::string& verb, const std::string& db) {
  return {verb,     "--db",   db,        "--process", "CIERRE01", "--payroll-type", "01",
          "--payroll-class", "01", "--year", "2026", "--month", "12", "--period", "1",
          "--user", "ana", "--quiet", "--on-error", "stop"};
}

class RefusedFileTest : public ::testing::Test {
 protected:
  TestFolder dir_{"refused"};
};

// Every command but init, on a file that is not a kvalt database, is
// refused with exit status 2 and leaves the file and its folder as they
// were: no switch to WAL, no log or index beside it, no page written.
TEST_F(RefusedFileTest, AFileThatIsNotAKvaltDatabaseIsLeftByteForByte) {
  struct File {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* said;  // a piece of the refusal
  };
  const File files[] = {
      {"empty.db", [](const fs::path& p) { std::ofstream{p}; }, "is an empty file"},
      {"other.db",
       [](const fs::path& p) {
         SqliteExec(p, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
                       "INSERT INTO items (name) VALUES ('one'), ('two');");
       },
       "is not a kvalt database"},
      // Already in WAL mode but with no log beside it: a plain read-only
      // connection would make one.
      {"other-wal.db",
       [](const fs::path& p) {
         SqliteExec(p, "PRAGMA journal_mode = WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1);");
       },
       "is not a kvalt database"},
      {"text.db",
       [](const fs::path& p) {
         std::ofstream{p} << std::string(600, 'x') << "\nnot a database\n";
       },
       "file is not a database"},
      // kvalt's own tables but one, in the rollback journal's mode.
      {"partial.db",
       [this](const fs::path& p) {
         ASSERT_EQ(RunSplit({"init", "--db", p.string()}, dir_).status, 0);
         SqliteExec(p, "PRAGMA journal_mode = DELETE; DROP TABLE KVRUN;");
       },
       "table KVRUN is missing"},
  };
  for (const File& f : files) {
    const fs::path sub = dir_ / fs::path(f.name).stem();
    fs::create_directories(sub);
    const fs::path db = sub / f.name;
    f.make(db);
    if (HasFatalFailure()) return;
    const auto before = FilesOf(sub);
    ASSERT_EQ(before.size(), 1u) << f.name;
    const std::vector<std::vector<std::string>> commands = {
        Period("close", db.string()),
        Period("reverse", db.string()),
        {"check", "--db", db.string()},
        {"journal", "--db", db.string(), "--process", "CIERRE01"},
        {"trace", "--db", db.string()},
        {"settings", "get", "--db", db.string(), "TOLVA:Debug"},
        {"settings", "set", "--db", db.string(), "TOLVA:Debug", "1"},
    };
    for (const auto& args : commands) {
      const Split r = RunSplit(args, dir_);
      EXPECT_EQ(r.status, 2) << f.name << " " << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(f.said), std::string::npos) << f.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(FilesOf(sub), before) << f.name << " " << args[0];
    }
  }
}

// init on a file that holds every table says so and changes nothing; on a
// kvalt database with a table missing it adds that table.
TEST_F(RefusedFileTest, InitChangesNothingWhereEveryTableIsThere) {
  const fs::path sub = dir_ / "db";
  fs::create_directories(sub);
  const fs::path db = sub / "payroll.db";
  const Split made = RunSplit({"init", "--db", db.string()}, dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("tables created"), std::string::npos) << made.out;
  // In the rollback journal's mode, so that the WAL switch of a working
  // connection would show in the file's bytes.
  SqliteExec(db, "PRAGMA journal_mode = DELETE;");
  const auto before = FilesOf(sub);
  const Split again = RunSplit({"init", "--db", db.string()}, dir_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("already"), std::string::npos) << again.out;
  EXPECT_EQ(FilesOf(sub), before);

  SqliteExec(db, "DROP TABLE KVMSP;");
  const Split added = RunSplit({"init", "--db", db.string()}, dir_);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("tables created"), std::string::npos) << added.out;
  EXPECT_EQ(RunSplit({"check", "--db", db.string()}, dir_).status, 0);
}

class RefusedReportTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDemo(*backend, NoDate(), 40, 5), "");
  }
  TestFolder dir_{"refused-report"};
};

// A report path that cannot be written is refused before the database is
// opened: exit status 2, every table as it was, nothing left in the folder.
TEST_P(RefusedReportTest, AnUnwritableReportPathIsRefusedBeforeTheRun) {
  const Snapshot before = SnapshotTaker(*backend).Take({});
  const fs::path folder = dir_ / "reports";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(folder);
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::vector<std::string> reports;
    const char* said;
    bool other_user = false;
  };
  const Case cases[] = {
      {{folder.string()}, "it is a folder"},
      {{folder.string() + "/"}, "it is a folder"},
      {{(dir_ / "missing" / "close.csv").string()}, "does not exist"},
      {{(folder / "close.csv").string(), (dir_ / "missing" / "close.json").string()},
       "does not exist"},
      {{"-", "-"}, "given twice"},
      // Root writes in any folder: run as root, the command runs as nobody
      // here, for whom the folder's permissions bind. The report is refused
      // before the database is opened, so nobody never needs to reach it.
      {{(locked / "close.csv").string()}, "no permission", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> wrapper;
    if (c.other_user && geteuid() == 0)
      wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* verb : {"close", "reverse"}) {
      std::vector<std::string> args = Period(verb, target_);
      for (const std::string& r : c.reports) args.insert(args.end(), {"--report", r});
      const Split r = RunSplit(args, dir_, wrapper);
      EXPECT_EQ(r.status, 2) << verb << " " << c.reports[0] << ": " << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << verb << " " << c.reports[0];
    }
  }
  EXPECT_EQ(Differences(before, SnapshotTaker(*backend).Take({})), "");
  EXPECT_TRUE(FilesOf(folder).empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(FilesOf(locked).empty());
  fs::permissions(locked, fs::perms::owner_all);
}

// "--report -" puts the CSV report, and nothing else, on standard output:
// the same lines as the report written to a file beside it.
TEST_P(RefusedReportTest, TheReportGoesToStandardOutput) {
  const fs::path file = dir_ / "close.csv";
  std::vector<std::string> args = Period("close", target_);
  args.insert(args.end(), {"--report", "-", "--report", file.string()});
  const Split r = RunSplit(args, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(file));
  const auto lines = ParseCsv(r.out);
  EXPECT_FALSE(lines.empty()) << r.out;
  for (const auto& l : lines) EXPECT_FALSE(l.at("outcome").empty()) << r.out;
  // The totals go to standard error, where they do not spoil the CSV.
  EXPECT_NE(r.err.find("journal entries"), std::string::npos) << r.err;
}

// init on a database with every table says so and writes nothing, on every
// backend.
TEST_P(RefusedReportTest, InitOnADatabaseWithEveryTableChangesNothing) {
  const Snapshot before = SnapshotTaker(*backend).Take({});
  const Split r = RunSplit({"init", "--db", target_}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("every table is already in"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tables created"), std::string::npos) << r.out;
  EXPECT_EQ(Differences(before, SnapshotTaker(*backend).Take({})), "");
}

KVALT_SCENARIOS(RefusedReportTest);

}  // namespace
}  // namespace kvalt::testing
