// The scenario fixture's database handling and the run of KVALT.
#include "fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "data/dates.h"
#include "data/text.h"
#include "host/db/schema.h"
#include "journal/stamp.h"

namespace kvalt::testing {
namespace {

std::string FreshSqlitePath() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path() / "kvalt-tests";
  std::filesystem::create_directories(dir);
  auto path = dir / ("t" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// PostgreSQL cases run in the database that KVALT_TEST_PG names, each in a
// schema of its own that the session reaches through its search path, so
// that every test starts from empty tables and a failed test leaves
// nothing behind for the next.
PGconn* PostgresAdmin() {
  static PGconn* admin = [] {
    PGconn* c = PQconnectdb(std::getenv("KVALT_TEST_PG"));
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
  }();
  return admin;
}

std::string AdminExec(const std::string& sql) {
  PGresult* r = PQexec(PostgresAdmin(), sql.c_str());
  std::string error = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQerrorMessage(PostgresAdmin());
  PQclear(r);
  return error;
}

std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The server's connection string with the schema as the search path.
std::string FreshPostgresTarget(std::string& schema, std::string& error) {
  static std::atomic<int> n{0};
  PGconn* admin = PostgresAdmin();
  if (PQstatus(admin) != CONNECTION_OK) {
    error = std::string("cannot connect with KVALT_TEST_PG: ") + PQerrorMessage(admin);
    return {};
  }
  schema = "kvt_" + std::to_string(getpid()) + "_" + std::to_string(n++);
  if (error = AdminExec("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
      !error.empty())
    return {};
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::getenv("KVALT_TEST_PG"), &err);
  if (err) PQfreemem(err);
  std::string target, options = "-c search_path=" + schema;
  bool has_db = false;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string key = o->keyword;
    if (key == "options") {
      options = std::string(o->val) + " " + options;
      continue;
    }
    has_db = has_db || key == "dbname";
    target += key + "=" + Quoted(o->val) + " ";
  }
  PQconninfoFree(opts);
  // The database always stands in the string, which is how it is known as
  // a PostgreSQL target.
  if (!has_db) target += "dbname=" + Quoted(PQdb(admin)) + " ";
  return target + "options=" + Quoted(options);
}

}  // namespace

std::string FreshServerTarget(std::string& schema, std::string& error) {
  return FreshPostgresTarget(schema, error);
}

std::string DropServerSchema(const std::string& schema) {
  return AdminExec("DROP SCHEMA " + schema + " CASCADE");
}

// ctest runs the cases one by one by name, from a list made when the tests
// were built. A case that this run does not register, because KVALT_TEST_PG
// named a server then and does not now, would pass without running; such a
// run fails instead. Google Test reports nothing when no case is selected,
// so the end of the program is where the exit status can still be set.
class NamedCasesExist final : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    const std::string filter = GTEST_FLAG_GET(filter);
    if (unit.test_to_run_count() > 0 || filter == "*") return;
    std::fprintf(stderr,
                 "no case is named %s. The PostgreSQL cases exist only while KVALT_TEST_PG is "
                 "set; build the tests again in the environment they run in.\n",
                 filter.c_str());
    std::exit(1);
  }
};
[[maybe_unused]] const bool kNamedCasesExist = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NamedCasesExist);
  return true;
}();

namespace {
constexpr BackendTraits kSqlite{.name = "sqlite",
                                .server = false,
                                .file = true,
                                .keeps_any_text = true,
                                .typed_columns = false,
                                .empty_no_date = true,
                                .no_date = "''"};
constexpr BackendTraits kPostgres{.name = "postgresql",
                                  .server = true,
                                  .file = false,
                                  .keeps_any_text = false,
                                  .typed_columns = true,
                                  .empty_no_date = false,
                                  .no_date = "'1799-12-31'"};
}  // namespace

void PrintTo(const BackendTraits& db, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(db.name));
}

std::vector<BackendTraits> ServerBackends() {
  if (const char* pg = std::getenv("KVALT_TEST_PG"); pg && *pg) return {kPostgres};
  return {};
}

std::vector<BackendTraits> TestBackends() {
  std::vector<BackendTraits> out = {kSqlite};
  for (const BackendTraits& server : ServerBackends()) out.push_back(server);
  return out;
}

void Scenario::SetUp() {
  ResetStamps();
  ClearAll(records);
  ClearGlobals(glo);
  std::string error;
  if (Db().server) {
    target_ = FreshPostgresTarget(schema_, error);
    ASSERT_EQ(error, "");
  } else {
    target_ = FreshSqlitePath();
  }
  backend = OpenDatabase(target_, records, OpenMode::kCreate, error);
  ASSERT_TRUE(backend) << error;
  ASSERT_EQ(backend->CreateSchema(), "");
  // As the command runs a close: writes committed in groups, flushed by the
  // run before a stop and at its end.
  backend->SetGroupCommit(true);
  clock.now = Moment{DayNumber(2026, 12, 22), 10 * 360000};
  request.process = "CIERRE01";
  request.payroll_type = "01";
  request.payroll_class = "01";
  request.year = "2026";
  request.month = "12";
  request.period = "1";
  request.user = "ana";
  request.kind = "N";
}

void Scenario::TearDown() {
  backend.reset();
  if (Db().file)
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(target_ + suffix);
  if (!schema_.empty()) {
    EXPECT_EQ(DropServerSchema(schema_), "");
  }
}

void Scenario::Exec(const std::string& sql) {
  ASSERT_EQ(backend->Exec(sql), "") << sql;
}

void Scenario::ExecUnchecked(const std::string& sql) {
  // The server cannot set checks aside for one statement, as SQLite can.
  if (Db().server) {
    std::string prefix(kFitCheckPrefix);
    for (char& ch : prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A column's type cannot change under its check, and an update must
    // not meet another column's check either: the tables lose them all.
    Exec("DO $$DECLARE r record; BEGIN FOR r IN SELECT c.conrelid::regclass AS t, c.conname "
         "FROM pg_catalog.pg_constraint c WHERE c.contype = 'c' AND c.connamespace = "
         "current_schema()::regnamespace AND starts_with(c.conname, '" + prefix + "') LOOP "
         "EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', r.t, r.conname); END LOOP; END$$");
    Exec(sql);
    return;
  }
  Exec("PRAGMA ignore_check_constraints = ON");
  const std::string error = backend->Exec(sql);
  Exec("PRAGMA ignore_check_constraints = OFF");
  ASSERT_EQ(error, "") << sql;
}

// Databases print a double each their own way ("40.0", "40", "1.0e-07",
// "1e-07"); cells that read as a decimal number with a point or an exponent
// are shown in the system's own shortest form, so that tests read the same
// on every backend. Whole numbers and other text are left as they are.
static std::string NormalizeCell(const std::string& cell) {
  if (cell.find_first_of(".eE") == std::string::npos) return cell;
  if (cell.find_first_not_of("0123456789.eE+-") != std::string::npos) return cell;
  char* end = nullptr;
  double v = std::strtod(cell.c_str(), &end);
  if (end != cell.c_str() + cell.size()) return cell;
  return RealText(v);
}

std::vector<std::vector<std::string>> Scenario::Rows(const std::string& sql) {
  std::string error;
  auto rows = backend->Query(sql, error);
  EXPECT_EQ(error, "") << sql;
  for (auto& row : rows)
    for (auto& cell : row) cell = NormalizeCell(cell);
  return rows;
}

std::string Scenario::Value(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return {};
  return rows[0][0];
}

int64_t Scenario::Count(const std::string& table, const std::string& where) {
  return std::stoll(
      Value("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}

void Scenario::SeedPeriod() {
  Exec("INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES "
       "('01', '01', '2026', '12', '1', '2026-12-01', '2026-12-15')");
  Exec("INSERT INTO PMP (DEL_PREST, GEN_AUX) VALUES ('S', 'G')");
  // The command runs only processes that have their row.
  Exec("INSERT INTO PCI (PROCESO) VALUES ('" + request.process + "')");
}

HostContext Scenario::Context() {
  HostContext ctx;
  ctx.glo = &glo;
  ctx.records = &records;
  ctx.tables = &Layer();
  ctx.console = &console;
  ctx.settings = &backend->settings();
  ctx.clock = &clock;
  ctx.report = &report;
  return ctx;
}

void Scenario::RunKvalt() {
  std::string e = PrepareHostRows(backend->tables(), records, glo, request);
  ASSERT_EQ(e, "");
  HostContext ctx = Context();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
}

void Scenario::RunReverse() {
  request.reverse = true;
  RunKvalt();
  request.reverse = false;
}

std::vector<std::string> Scenario::TraceLines() {
  std::vector<std::string> out;
  for (auto& r : Rows("SELECT LINEA FROM RRU ORDER BY SEC")) {
    std::string s = r[0];
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(s);
  }
  return out;
}

void Scenario::SetSetting(const std::string& name, const std::string& value) {
  ASSERT_EQ(backend->settings().Set(name, value), "");
}

}  // namespace kvalt::testing
