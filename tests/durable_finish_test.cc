// A close reported finished survives a crash right after it. PostgreSQL: on
// a throwaway server of its own whose WAL writer waits ten seconds between
// flushes, the server is stopped with an immediate shutdown as soon as the
// command has ended, started again, and every journal entry the close
// reported is there, with its run recorded as finished. SQLite: once the
// host asks for it, a commit syncs the log, where before it none did.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "child_process.h"
#include "demo_payroll.h"
#include "forwarding_vfs.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

// The newest server binaries under /usr/lib/postgresql, or empty.
fs::path ServerBinaries() {
  fs::path best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = e.path() / "bin";
    if (fs::exists(bin / "postgres") && fs::exists(bin / "initdb") &&
        (best.empty() || std::stoi(e.path().filename().string()) >
                             std::stoi(best.parent_path().filename().string())))
      best = bin;
  }
  return best;
}

// A server in a folder of its own, reached by its socket there only.
class ThrowawayServer {
 public:
  ThrowawayServer(fs::path bin, fs::path dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}
  ~ThrowawayServer() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Error text or empty.
  std::string Init() {
    fs::create_directories(dir_);
    if (geteuid() == 0) {
      // The server refuses to run as root: it runs as the postgres user.
      passwd* pw = getpwnam("postgres");
      if (!pw) return "running as root, the test needs the postgres system user to run the server";
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot hand the folder over";
      as_ = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
    }
    std::string cmd;
    for (const std::string& w : as_) cmd += w + " ";
    cmd += (bin_ / "initdb").string() + " -D " + (dir_ / "data").string() +
           " --auth=trust --username=kvalt -E UTF8 --locale=C.UTF-8 >" +
           (dir_ / "initdb.log").string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return "initdb failed: " + Log("initdb.log");
    return {};
  }

  // Starts the server and waits until it takes connections. Error or empty.
  std::string Start() {
    std::vector<std::string> argv = as_;
    for (std::string a :
         {(bin_ / "postgres").string(), std::string("-D"), (dir_ / "data").string(),
          std::string("-k"), dir_.string(), std::string("-c"), std::string("listen_addresses="),
          // Unsynchronised commits reach the disk only when the WAL writer
          // flushes, ten seconds apart, or when a synchronous commit does.
          std::string("-c"), std::string("wal_writer_delay=10s"), std::string("-c"),
          std::string("autovacuum=off"), std::string("-c"), std::string("bgwriter_lru_maxpages=0"),
          std::string("-c"), std::string("checkpoint_timeout=1h")})
      argv.push_back(a);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "cannot start the server";
    for (int i = 0; i < 300; ++i) {
      Records records{};
      std::string error;
      if (OpenDatabase(Target("postgres"), records, OpenMode::kExisting, error)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the server did not start: " + Log("server.log");
  }

  // The immediate shutdown: the postmaster and every backend end at once,
  // as in a crash; what is not on disk is lost.
  void Crash() {
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Target(const std::string& db) const {
    return "host=" + dir_.string() + " user=kvalt dbname=" + db;
  }

 private:
  std::string Log(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path bin_, dir_;
  std::vector<std::string> as_;
  pid_t pid_ = -1;
};

// A file system shim, installed as the process's default, that counts the
// syncs of SQLite's write-ahead logs and passes everything through.
class CountedSyncs : public ForwardingVfs {
 public:
  CountedSyncs() : ForwardingVfs("kvalt-counted-syncs") {}
  int wal_syncs = 0;

 private:
  int Sync(File& f, int flags) override {
    if (f.flags & SQLITE_OPEN_WAL) ++wal_syncs;
    return ForwardingVfs::Sync(f, flags);
  }
};

// The run's commits go unsynced until the host asks for synchronous
// commits before the end of the run; from then on each commit syncs the
// log, which carries every commit before it.
TEST(DurableFinish, SqliteCommitsSyncTheLogOnceAsked) {
  CountedSyncs& syncs = Installed<CountedSyncs>();
  const fs::path db =
      fs::temp_directory_path() / ("kvalt-syncs-" + std::to_string(getpid()) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  Records records{};
  std::string error;
  auto backend = OpenDatabase(db.string(), records, OpenMode::kCreate, error);
  ASSERT_TRUE(backend) << error;
  ASSERT_EQ(backend->CreateSchema(), "");
  backend->SetGroupCommit(true);
  TableLayer& t = backend->tables();
  auto write = [&](const char* process) {
    records.PCI.PROCESO = process;
    t.InsertRow(Table::PCI);
    EXPECT_FALSE(t.Error().failed()) << t.ErrorText();
    EXPECT_EQ(t.Flush(), "");
  };
  write("A");
  const int unsynced = syncs.wal_syncs;
  write("B");
  EXPECT_EQ(syncs.wal_syncs, unsynced) << "a commit of the run synced the log";
  ASSERT_EQ(backend->SynchronousCommits(), "");
  write("C");
  EXPECT_GT(syncs.wal_syncs, unsynced)
      << "the commit after SynchronousCommits left the log unsynced";
  backend.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

TEST(DurableFinish, AFinishedCloseSurvivesAnImmediateShutdownRightAfterIt) {
  const fs::path bin = ServerBinaries();
  if (bin.empty())
    GTEST_SKIP() << "no PostgreSQL server binaries (postgres, initdb) under /usr/lib/postgresql: "
                    "this test needs a server of its own to stop";
  const fs::path dir = fs::temp_directory_path() / ("kvalt-durable-" + std::to_string(getpid()));
  fs::remove_all(dir);
  {
    ThrowawayServer server(bin, dir);
    ASSERT_EQ(server.Init(), "");
    ASSERT_EQ(server.Start(), "");
    const std::string target = server.Target("kvalt_durable");
    {
      Records records{};
      std::string error;
      auto db = OpenDatabase(target, records, OpenMode::kCreate, error);
      ASSERT_TRUE(db) << error;
      ASSERT_EQ(db->CreateSchema(), "");
      ASSERT_EQ(LoadDemo(*db, "'1799-12-31'", 20, 5), "");
      // The payroll is on disk before the close begins.
      ASSERT_EQ(db->Exec("CHECKPOINT"), "");
    }
    const DemoPeriod p;
    const ChildEnd close =
        RunCommand({"close",         "--db",           target,         "--process",
                    p.process,       "--payroll-type", p.payroll_type, "--payroll-class",
                    p.payroll_class, "--year",         p.year,         "--month",
                    p.month,         "--period",       p.period,       "--user",
                    "ana",           "--on-error",     "stop",         "--quiet"},
                   {}, dir / "close.txt");
    server.Crash();
    ASSERT_TRUE(close.exited && close.status == 0) << close.output;
    const int64_t reported = ReportedEntries(close.output);
    ASSERT_GT(reported, 5) << close.output;

    ASSERT_EQ(server.Start(), "");
    Records records{};
    std::string error;
    auto db = OpenDatabase(target, records, OpenMode::kExisting, error);
    ASSERT_TRUE(db) << error;
    auto rows = db->Query("SELECT COUNT(*) FROM PCID", error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(rows.at(0).at(0), std::to_string(reported)) << "journal entries lost in the crash";
    rows = db->Query("SELECT OUTCOME FROM KVRUN", error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].substr(0, 8), "finished");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvalt::testing
