// What a --db target names: a SQLite file, a PostgreSQL database, or a
// server address kvalt cannot take, which every command refuses without
// showing its password or making a file under its name; and the targets
// kvalt does take, file names with '@' or '=' behind ./ among them.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "admin_helpers.h"
#include "host/open.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "s3cr3t-pw";
// The passphrase of a client's key (sslpassword), and as a URI writes it.
constexpr const char* kKeySecret = "k3y-s3cr3t";
constexpr const char* kKeySecretInUri = "k3y%2Ds3cr3t";

const char* KindName(TargetKind k) {
  switch (k) {
    case TargetKind::kSqlite: return "file";
    case TargetKind::kPostgres: return "server";
    case TargetKind::kRefused: return "refused";
  }
  return "?";
}

TEST(DatabaseTarget, EachTargetIsAFileAServerOrRefused) {
  using K = TargetKind;
  struct Case {
    const char* target;
    K kind;
  } cases[] = {
      {"postgresql://ana@db.example.com/nomina", K::kPostgres},
      {"postgres:///nomina?host=/run/postgresql", K::kPostgres},
      {"postgresql://", K::kPostgres},
      {"host=db.example.com dbname=nomina", K::kPostgres},
      {"dbname=nomina", K::kPostgres},
      {"service=nomina", K::kPostgres},
      {"hostaddr=10.0.0.1 user=nomina password=s3cr3t-pw", K::kPostgres},
      {"user=nomina", K::kPostgres},
      {"port=5432 password=s3cr3t-pw junk", K::kPostgres},
      // Values of pairs libpq reads may hold what a scheme or a user does.
      {"host=db application_name=http://ana@example", K::kPostgres},
      {"host=db password=p@ss://x", K::kPostgres},
      {"nomina.db", K::kSqlite},
      {"/var/lib/kvalt/payroll.db", K::kSqlite},
      {"postgresql.db", K::kSqlite},
      {"postgresql/payroll.db", K::kSqlite},
      {"postgres_2026.db", K::kSqlite},
      {"payroll=2026.db", K::kSqlite},
      {"backup:2026.db", K::kSqlite},
      {"", K::kSqlite},
      // An explicit path is a file whatever it holds but "://".
      {"./ana:s3cr3t-pw@db.example", K::kSqlite},
      {"../postgresql:/payroll.db", K::kSqlite},
      {"/srv/host=db password=x.db", K::kSqlite},
      {"./pg://ana@db/payroll", K::kRefused},
      {"/srv/a://b", K::kRefused},
      {"pg://ana:s3cr3t-pw@db/payroll", K::kRefused},
      {"postgresq://ana:s3cr3t-pw@db/payroll", K::kRefused},
      {"PostgreSQL://ana@db/payroll", K::kRefused},
      {"POSTGRES://ana@db/payroll", K::kRefused},
      {"sqlite:///payroll.db", K::kRefused},
      {"postgresql//ana:s3cr3t-pw@db/payroll", K::kRefused},
      {"postgresql:/nomina:s3cr3t-pw@db/payroll", K::kRefused},
      {"postgresql:payroll", K::kRefused},
      {"Postgres//db/payroll", K::kRefused},
      {"pg://ana@db/payroll?host=x", K::kRefused},
      {"ana:s3cr3t-pw@db/payroll", K::kRefused},
      {"ana:s3cr3t-pw@db:5432/payroll", K::kRefused},
      {"ana@db", K::kRefused},
      {"backups/ana@db.db", K::kRefused},
  };
  for (const Case& c : cases) {
    const TargetClass got = ClassifyTarget(c.target);
    EXPECT_STREQ(KindName(got.kind), KindName(c.kind)) << c.target;
    EXPECT_EQ(got.refusal.empty(), c.kind != K::kRefused) << c.target << ": " << got.refusal;
    EXPECT_EQ(got.refusal.find(kSecret), std::string::npos) << got.refusal;
  }
}

// Every command that takes --db, on `db`.
std::vector<std::vector<std::string>> EveryCommand(const std::string& db) {
  const std::vector<std::string> period = {"--process",       "CIERRE01", "--payroll-type", "01",
                                           "--payroll-class", "01",       "--year",         "2026",
                                           "--month",         "12",       "--period",       "1",
                                           "--user",          "ana",      "--quiet",
                                           "--on-error",      "stop"};
  std::vector<std::string> close = {"close", "--db", db}, reverse = {"reverse", "--db", db};
  close.insert(close.end(), period.begin(), period.end());
  reverse.insert(reverse.end(), period.begin(), period.end());
  return {
      {"init", "--db", db},
      close,
      reverse,
      {"check", "--db", db},
      {"journal", "--db", db, "--process", "CIERRE01"},
      {"trace", "--db", db},
      {"settings", "get", "--db", db, "TOLVA:Debug"},
      {"settings", "set", "--db", db, "TOLVA:Debug", "1"},
      {"demo", "--db", db, "--loans", "5"},
  };
}

// Everything under `dir`, so that a file or folder made anywhere shows.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The command run with its working folder in `cwd`, which a relative
// target names files in; its output kept in `outside`.
CommandResult KvaltIn(const fs::path& cwd, const fs::path& outside,
                      const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  const ChildEnd end = RunCommand(args, env, outside / "output.txt", std::chrono::minutes(2),
                                  {"env", "--chdir=" + cwd.string()});
  return {end.exited ? end.status : -1, end.output};
}

class CommandTargetTest : public ::testing::Test {
 protected:
  CommandResult Kvalt(const std::vector<std::string>& args) { return KvaltIn(cwd_, dir_, args); }

  TestFolder dir_{"target"};
  fs::path cwd_ = dir_ / "cwd";
};

// A server address kvalt cannot take, given to any command: exit status 2,
// a message saying what is wrong and how an address is written, the
// password nowhere in it, and nothing made in the working folder (where a
// relative file of the target's name would go).
TEST_F(CommandTargetTest, AServerAddressIsRefusedByEveryCommandAndNeverBecomesAFile) {
  struct Case {
    const char* target;
    const char* said;  // a piece of the refusal
  } cases[] = {
      {"pg://ana:s3cr3t-pw@db.example/payroll", "begins with pg://, a scheme kvalt does not know"},
      {"postgresq://ana:s3cr3t-pw@db.example/payroll", "postgresq://, a scheme kvalt does not know"},
      {"mysql://ana:s3cr3t-pw@db.example:3306/payroll", "mysql://, a scheme kvalt does not know"},
      {"sqlite:///s3cr3t-pw.db", "a SQLite database is named by its file path"},
      {"PostgreSQL://ana:s3cr3t-pw@db.example/payroll", "which kvalt takes in lower case only"},
      {"POSTGRES://ana:s3cr3t-pw@db.example/payroll", "which kvalt takes in lower case only"},
      {"ana:s3cr3t-pw@db.example://payroll", "begins with no scheme kvalt knows"},
      {"postgresql//ana:s3cr3t-pw@db.example/payroll",
       "begins with postgresql// as a PostgreSQL address does"},
      {"postgresql:/ana:s3cr3t-pw@db.example/payroll", "begins with postgresql:/ as"},
      {"postgres//ana:s3cr3t-pw@db.example/payroll", "begins with postgres// as"},
      {"postgres:s3cr3t-pw", "begins with postgres: as"},
      {"ana:s3cr3t-pw@db.example/payroll", "write a PostgreSQL address as postgresql://user@host/"},
      {"ana:s3cr3t-pw@db.example:5432/payroll", "as a server address user@host does"},
      {"ana:s3cr3t-pw@db.example", "put ./ before a file name that holds '@'"},
      {"./ana:s3cr3t-pw@db.example://payroll", "is a file path holding \"://\""},
  };
  for (const Case& c : cases) {
    for (const auto& args : EveryCommand(c.target)) {
      SCOPED_TRACE(std::string(c.target) + " " + args[0] + " " + args[1]);
      fs::create_directories(cwd_);
      const CommandResult r = Kvalt(args);
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("nothing was opened or created"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find(kSecret), std::string::npos) << r.output;
      EXPECT_EQ(Entries(cwd_), std::vector<std::string>{});
      fs::remove_all(cwd_);
    }
  }
}

// A bare word where a database is expected, as psql takes a database's
// name: every command that opens an existing database says that no such
// SQLite file exists and how a PostgreSQL database is written; a file
// name that looks like one is told as missing alone. Nothing is made.
TEST_F(CommandTargetTest, ABareWordIsToldAsNoFileAndHowAServerDatabaseIsWritten) {
  struct Case {
    const char* target;
    bool hint;
  } cases[] = {
      {"payroll", true}, {"pay_roll-2", true}, {"payroll.db", false}, {"sub/payroll", false}};
  for (const Case& c : cases) {
    for (const auto& args : EveryCommand(c.target)) {
      // init and demo make a new file of that name, as asked.
      if (args[0] == "init" || args[0] == "demo") continue;
      SCOPED_TRACE(std::string(c.target) + " " + args[0] + " " + args[1]);
      fs::create_directories(cwd_);
      const CommandResult r = Kvalt(args);
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_NE(r.output.find("database " + std::string(c.target) + " does not exist"),
                std::string::npos)
          << r.output;
      const std::string hint = "kvalt takes " + std::string(c.target) +
                               " for a SQLite file, and there is no such file; a PostgreSQL "
                               "database is written postgresql:///" +
                               c.target;
      EXPECT_EQ(r.output.find(hint) != std::string::npos, c.hint) << r.output;
      EXPECT_EQ(Entries(cwd_), std::vector<std::string>{});
      fs::remove_all(cwd_);
    }
  }
}

// `v` as a URI writes a value: every byte but the unreserved ones as %HH.
std::string UriEscaped(const std::string& v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class TakenTargetTest : public Scenario {
 protected:
  CommandResult Kvalt(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
    return KvaltIn(cwd_, dir_, args, env);
  }

  // The scenario's server and schema as a URI with a password and a key's
  // passphrase in it (its keyword percent-encoded), which the server's
  // trust or peer authentication and a connection without SSL pass over.
  std::string ServerUri() {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(std::getenv("KVALT_TEST_PG"), &err);
    if (err) PQfreemem(err);
    std::string user = "kvalt", query = "?options=" + UriEscaped("-c search_path=" + schema_);
    std::string dbname;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string key = o->keyword;
      if (key == "user")
        user = o->val;
      else if (key == "dbname")
        dbname = o->val;
      else if (key == "host" || key == "port" || key == "hostaddr")
        query += "&" + key + "=" + UriEscaped(o->val);
    }
    PQconninfoFree(opts);
    return "postgresql://" + UriEscaped(user) + ":" + kSecret + "@/" + UriEscaped(dbname) + query +
           "&ssl%70assword=" + kKeySecretInUri;
  }

  // Every command on `target`, in an empty working folder; on the server
  // nothing may show the password. Returns what the folder holds after.
  std::vector<std::string> EveryCommandWorks(const std::string& target, bool server) {
    fs::create_directories(cwd_);
    struct Step {
      std::vector<std::string> args;
      int status;
      const char* said;
      std::vector<std::string> env = {};
    };
    std::vector<Step> steps = {
        {{"init", "--db", target}, 0, server ? "every table is already in" : "tables created in"},
        {{"settings", "set", "--db", target, "TOLVA:Debug", "1"}, 0, "TOLVA:Debug = 1"},
        {{"settings", "get", "--db", target, "TOLVA:Debug"}, 0, "1"},
        {{"check", "--db", target}, 0, "0 findings"},
        {{"journal", "--db", target, "--process", "CIERRE01", "--summary"}, 0, "no entries"},
        {{"trace", "--db", target}, 0, "the trace log is empty"},
    };
    // A new database has no close-process row: the run is refused once the
    // database is open, which shows that it was.
    for (auto& c : EveryCommand(target))
      if (c[0] == "close" || c[0] == "reverse") steps.push_back({c, 2, "CIERRE01"});
    if (server) {
      // Its closing lines name the target; so does the reversal an
      // interrupted close prints.
      steps.push_back(
          {{"demo", "--db", target, "--loans", "5"}, 0, "sslpassword of --db are left out"});
      steps.push_back({{"demo", "--db", target, "--loans", "5"}, 2, "already holds a payroll"});
      const std::vector<std::string> close = EveryCommand(target)[1];
      steps.push_back(
          {close, 130, "sslpassword of --db are left out", {"KVALT_FAULT=interrupt-after:3"}});
    }
    for (const Step& s : steps) {
      SCOPED_TRACE(target + " " + s.args[0] + " " + s.args[1]);
      const CommandResult r = Kvalt(s.args, s.env);
      EXPECT_EQ(r.status, s.status) << r.output;
      EXPECT_NE(r.output.find(s.said), std::string::npos) << r.output;
      if (server) {
        for (const char* secret : {kSecret, kKeySecret, kKeySecretInUri})
          EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
      }
    }
    std::vector<std::string> left = Entries(cwd_);
    fs::remove_all(cwd_);
    return left;
  }

  TestFolder dir_{"taken-target"};
  fs::path cwd_ = dir_ / "cwd";
};

// On a server, a URI with a password is taken and its password never
// shown; on SQLite, file names that hold what an address does are files
// behind ./: init makes exactly the file named, every other command works
// on it, and so does the demo.
TEST_P(TakenTargetTest, TargetsKvaltTakesWorkWithEveryCommand) {
  if (Db().server) {
    EXPECT_EQ(EveryCommandWorks(ServerUri(), true), std::vector<std::string>{});
    // The same as key-value pairs, on a schema of its own.
    Exec("DROP SCHEMA " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    ASSERT_EQ(backend->CreateSchema(), "");
    EXPECT_EQ(
        EveryCommandWorks(target_ + " password=" + kSecret + " sslpassword=" + kKeySecret, true),
        std::vector<std::string>{});
    return;
  }
  for (const char* name :
       {"ana:s3cr3t-pw@db.example", "postgresql:payroll.db", "host=db password=x.db"}) {
    const std::string target = std::string("./") + name;
    const std::vector<std::string> left = EveryCommandWorks(target, false);
    // The run lock's file lies beside the database.
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
    for (const std::string& f : left) EXPECT_EQ(f.rfind(name, 0), 0u) << f;
    fs::create_directories(cwd_);
    const CommandResult demo = Kvalt({"demo", "--db", target, "--loans", "5"});
    EXPECT_EQ(demo.status, 0) << demo.output;
    EXPECT_TRUE(fs::is_regular_file(cwd_ / name)) << name;
    fs::remove_all(cwd_);
  }
}

KVALT_SCENARIOS(TakenTargetTest);

}  // namespace
}  // namespace kvalt::testing
