// What a close and its reversal cost against the database's own floor: for
// generated payrolls of each size, a forward close and its reversal on
// SQLite and on PostgreSQL (with --pg or KVALT_BENCH_PG), each recorded as it
// runs; the floor replays exactly the recorded work through prepared
// statements in one transaction on a copy of the same database, in the same
// run, so the ratio holds whatever else the machine is doing. Every run is a
// child process of its own, so its peak resident memory is its own.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/dates.h"
#include "host/open.h"
#include "host/console.h"
#include "admin/demo.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"
#include "host/postgres/backend.h"
#include "host/postgres/connection.h"
#include "host/sqlite/backend.h"
#include "recording_layer.h"

namespace {

using namespace kvalt;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double Since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "close_bench: %s\n", what.c_str());
  std::exit(1);
}

// What one child process reports back.
struct Measure {
  double seconds = 0;
  int64_t statements = 0, ops = 0;
  int64_t wal_bytes = 0;
  int64_t rss_kb = 0;
  std::string failure;
};

// Runs `body` in a child process; its peak RSS comes from the kernel.
template <class F>
Measure InChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m = body();
    std::string line = std::to_string(m.seconds) + " " + std::to_string(m.statements) + " " +
                       std::to_string(m.ops) + " " + std::to_string(m.wal_bytes) + " " +
                       m.failure;
    if (write(fds[1], line.data(), line.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measure m;
  char failure[2048] = "";
  long long st = 0, ops = 0, wal = 0;
  if (std::sscanf(text.c_str(), "%lf %lld %lld %lld %2047[^\n]", &m.seconds, &st, &ops, &wal,
                  failure) < 4 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    m.failure = "the child process failed: " + text;
  else
    m.failure = failure;
  m.statements = st;
  m.ops = ops;
  m.wal_bytes = wal;
  m.rss_kb = ru.ru_maxrss;
  return m;
}

class QuietConsole final : public Console {
 public:
  void Refresh(const Globals&) override {}
  bool StopWithMessage(std::string_view text) override {
    if (stops++ == 0) first = text;
    return false;
  }
  void ShowMessage(std::string_view) override {}
  void CopyToClipboard(std::string_view) override {}
  int stops = 0;
  std::string first;
};

const DemoPeriod kPeriod;

CloseRequest Request(bool reverse) {
  return kPeriod.Request("bench", reverse);
}

// A close (or reversal) as the command runs it, through the recorder.
Measure RunClose(const std::string& target, bool reverse, const std::string& recording,
                 const std::string& wal_path) {
  Measure m;
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
  if (!backend) {
    m.failure = error;
    return m;
  }
  backend->SetGroupCommit(true);
  Globals glo{};
  ClearGlobals(glo);
  if (std::string e = PrepareHostRows(backend->tables(), records, glo, Request(reverse));
      !e.empty()) {
    m.failure = e;
    return m;
  }
  std::FILE* out = std::fopen(recording.c_str(), "wb");
  if (!out) Die("cannot write " + recording);
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  bench::RecordingLayer rec(backend->tables(), records, out,
                            wal_path.empty() ? postgres::kDialect : sqlite::kDialect);
  QuietConsole console;
  SystemClock clock;
  RunReport report;
  HostContext ctx;
  ctx.glo = &glo;
  ctx.records = &records;
  ctx.tables = &rec;
  ctx.console = &console;
  ctx.settings = &backend->settings();
  ctx.clock = &clock;
  ctx.report = &report;
  auto start = Steady::now();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  m.seconds = Since(start);
  std::fclose(out);
  m.statements = rec.statements;
  m.ops = rec.ops;
  if (!wal_path.empty() && fs::exists(wal_path)) m.wal_bytes = static_cast<int64_t>(fs::file_size(wal_path));
  if (console.stops) m.failure = std::to_string(console.stops) + " stops, first: " + console.first;
  if (!report.failure.empty()) m.failure = report.failure;
  if (std::string b = backend->Broken(); !b.empty()) m.failure = b;
  return m;
}

// ---- the floor: the recording replayed, prepared, in one transaction ----

struct Entry {
  char op = 0;
  Table table{};
  Key key{};
  std::string shape;
  std::vector<std::string> values;
  std::vector<char> row, old;
};

class Reader {
 public:
  explicit Reader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {
    if (!f_) Die("cannot read " + path);
  }
  ~Reader() { std::fclose(f_); }
  bool Next(Entry& e) {
    int op = std::fgetc(f_);
    if (op == EOF) return false;
    e.op = static_cast<char>(op);
    e.table = static_cast<Table>(std::fgetc(f_));
    const std::size_t size = Dictionary(e.table).record_size;
    switch (e.op) {
      case bench::kStatement: {
        e.shape = Text();
        uint32_t n = Int();
        e.values.resize(n);
        for (auto& v : e.values) v = Text();
        break;
      }
      case bench::kKeyed:
        e.key = static_cast<Key>(std::fgetc(f_));
        Row(e.row, size);
        break;
      case bench::kInsert: Row(e.row, size); break;
      case bench::kUpdate:
        Row(e.row, size);
        Row(e.old, size);
        break;
      case bench::kDelete: Row(e.old, size); break;
      default: break;
    }
    return true;
  }

 private:
  uint32_t Int() {
    uint32_t v = 0;
    if (std::fread(&v, sizeof v, 1, f_) != 1) Die("short recording");
    return v;
  }
  std::string Text() {
    std::string s(Int(), '\0');
    if (!s.empty() && std::fread(s.data(), 1, s.size(), f_) != s.size()) Die("short recording");
    return s;
  }
  void Row(std::vector<char>& r, std::size_t n) {
    r.resize(n);
    if (std::fread(r.data(), 1, n, f_) != n) Die("short recording");
  }
  std::FILE* f_;
};

std::string Columns(const TableDef& d) {
  std::string s;
  for (const Column& c : d.columns) s += (s.empty() ? "" : ", ") + std::string(c.name);
  return s;
}
std::string Where(const TableDef& d, const KeyDef& k, bool pg, int first) {
  std::string s;
  for (std::size_t i = 0; i < k.columns.size(); ++i)
    s += (i ? " AND " : "") + std::string(d.columns[k.columns[i]].name) + " = " +
         (pg ? "$" + std::to_string(first + static_cast<int>(i)) : "?");
  return s;
}
std::string KeyedSql(Table t, Key k, bool pg) {
  const TableDef& d = Dictionary(t);
  return "SELECT " + Columns(d) + " FROM " + std::string(d.name) + " WHERE " +
         Where(d, KeyOf(k), pg, 1) + " LIMIT 1";
}
std::string InsertSql(Table t, bool pg) {
  const TableDef& d = Dictionary(t);
  std::string marks;
  for (std::size_t i = 0; i < d.columns.size(); ++i)
    marks += (i ? ", " : "") + (pg ? "$" + std::to_string(i + 1) : std::string("?"));
  return "INSERT INTO " + std::string(d.name) + " (" + Columns(d) + ") VALUES (" + marks + ")";
}
std::string UpdateSql(Table t, bool pg) {
  const TableDef& d = Dictionary(t);
  std::string set;
  for (std::size_t i = 0; i < d.columns.size(); ++i)
    set += (i ? ", " : "") + std::string(d.columns[i].name) + " = " +
           (pg ? "$" + std::to_string(i + 1) : std::string("?"));
  return "UPDATE " + std::string(d.name) + " SET " + set + " WHERE " +
         Where(d, *d.primary, pg, static_cast<int>(d.columns.size()) + 1);
}
std::string DeleteSql(Table t, bool pg) {
  const TableDef& d = Dictionary(t);
  return "DELETE FROM " + std::string(d.name) + " WHERE " + Where(d, *d.primary, pg, 1);
}
std::string CountSql(Table t) { return "SELECT COUNT(*) FROM " + std::string(Dictionary(t).name); }

// The values of a row's columns (or only its key's) as text parameters.
void Values(Table t, const void* row, const KeyDef* key, bool pg, std::vector<std::string>& out) {
  const TableDef& d = Dictionary(t);
  auto add = [&](const Column& c) {
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING: out.emplace_back(TextOf(c, row)); break;
      case ColType::DATE: {
        Date v = static_cast<Date>(IntegerOf(c, row));
        out.push_back(pg ? postgres::DateParam(v) : IsoDate(v));
        break;
      }
      case ColType::REAL: out.push_back(postgres::RealParam(RealOf(c, row))); break;
      default: out.push_back(std::to_string(IntegerOf(c, row))); break;
    }
  };
  if (key)
    for (uint16_t p : key->columns) add(d.columns[p]);
  else
    for (const Column& c : d.columns) add(c);
}

Measure SqliteFloor(const std::string& path, const std::string& recording) {
  Measure m;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("cannot open " + path);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
               "PRAGMA temp_store = FILE", nullptr, nullptr, nullptr);
  std::map<std::string, sqlite3_stmt*> cache;
  auto prepared = [&](const std::string& sql) {
    sqlite3_stmt*& s = cache[sql];
    if (!s && sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      Die("floor cannot prepare " + sql + ": " + sqlite3_errmsg(db));
    sqlite3_reset(s);
    return s;
  };
  auto bind = [](sqlite3_stmt* s, const std::vector<std::string>& v, int first = 1) {
    for (std::size_t i = 0; i < v.size(); ++i)
      sqlite3_bind_text(s, first + static_cast<int>(i), v[i].data(),
                        static_cast<int>(v[i].size()), SQLITE_TRANSIENT);
  };
  auto read_row = [](sqlite3_stmt* s) {
    for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) {
      if (sqlite3_column_type(s, i) == SQLITE_TEXT) {
        const unsigned char* p = sqlite3_column_text(s, i);
        std::string keep(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
      } else {
        volatile double d = sqlite3_column_double(s, i);
        (void)d;
      }
    }
  };
  auto done = [&](sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  };
  std::map<Table, sqlite3_stmt*> open;
  Reader in(recording);
  Entry e;
  std::vector<std::string> v;
  auto start = Steady::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (in.Next(e)) {
    const TableDef& d = Dictionary(e.table);
    v.clear();
    switch (e.op) {
      case bench::kStatement: {
        ++m.statements;
        if (auto it = open.find(e.table); it != open.end()) {
          sqlite3_reset(it->second);
          open.erase(it);
        }
        sqlite3_stmt* s = prepared(e.shape);
        bind(s, e.values);
        if (sqlite3_column_count(s) == 0 || !sqlite3_stmt_readonly(s))
          done(s);
        else
          open[e.table] = s;
        break;
      }
      case bench::kNext: {
        ++m.ops;
        auto it = open.find(e.table);
        if (it == open.end()) break;
        if (sqlite3_step(it->second) == SQLITE_ROW) {
          read_row(it->second);
        } else {
          sqlite3_reset(it->second);
          open.erase(it);
        }
        break;
      }
      case bench::kKeyed: {
        ++m.ops;
        sqlite3_stmt* s = prepared(KeyedSql(e.table, e.key, false));
        Values(e.table, e.row.data(), &KeyOf(e.key), false, v);
        bind(s, v);
        if (sqlite3_step(s) == SQLITE_ROW) read_row(s);
        sqlite3_reset(s);
        break;
      }
      case bench::kInsert: {
        ++m.ops;
        sqlite3_stmt* s = prepared(InsertSql(e.table, false));
        Values(e.table, e.row.data(), nullptr, false, v);
        bind(s, v);
        done(s);
        break;
      }
      case bench::kUpdate: {
        ++m.ops;
        sqlite3_stmt* s = prepared(UpdateSql(e.table, false));
        Values(e.table, e.row.data(), nullptr, false, v);
        Values(e.table, e.old.data(), d.primary, false, v);
        bind(s, v);
        done(s);
        break;
      }
      case bench::kDelete: {
        ++m.ops;
        sqlite3_stmt* s = prepared(DeleteSql(e.table, false));
        Values(e.table, e.old.data(), d.primary, false, v);
        bind(s, v);
        done(s);
        break;
      }
      case bench::kCount: {
        ++m.ops;
        done(prepared(CountSql(e.table)));
        break;
      }
    }
  }
  for (auto& [t, s] : open) sqlite3_reset(s);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    m.failure = std::string("floor commit: ") + sqlite3_errmsg(db);
  m.seconds = Since(start);
  if (fs::exists(path + "-wal")) m.wal_bytes = static_cast<int64_t>(fs::file_size(path + "-wal"));
  for (auto& [sql, s] : cache) sqlite3_finalize(s);
  sqlite3_close(db);
  return m;
}

Measure PostgresFloor(const std::string& target, const std::string& recording) {
  Measure m;
  PGconn* c = PQconnectdb(target.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("floor: ") + PQerrorMessage(c));
  auto exec = [&](const char* sql) { PQclear(PQexec(c, sql)); };
  exec("SET synchronous_commit = off");
  std::map<std::string, std::string> names;
  auto prepared = [&](const std::string& sql) -> const std::string& {
    std::string& name = names[sql];
    if (name.empty()) {
      name = "f" + std::to_string(names.size());
      PGresult* r = PQprepare(c, name.c_str(), sql.c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK)
        Die("floor cannot prepare " + sql + ": " + PQerrorMessage(c));
      PQclear(r);
    }
    return name;
  };
  std::vector<const char*> ptrs;
  auto run = [&](const std::string& sql, const std::vector<std::string>& v) {
    ptrs.clear();
    for (const std::string& s : v) ptrs.push_back(s.c_str());
    PGresult* r = PQexecPrepared(c, prepared(sql).c_str(), static_cast<int>(v.size()),
                                 ptrs.data(), nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && m.failure.empty())
      m.failure = "floor: " + std::string(PQresultErrorMessage(r));
    return r;
  };
  auto read_row = [](PGresult* r, int row) {
    for (int i = 0, n = PQnfields(r); i < n; ++i) {
      std::string keep(PQgetvalue(r, row, i), static_cast<std::size_t>(PQgetlength(r, row, i)));
    }
  };
  struct Open {
    PGresult* r;
    int next;
  };
  std::map<Table, Open> open;
  Reader in(recording);
  Entry e;
  std::vector<std::string> v;
  auto start = Steady::now();
  exec("BEGIN");
  while (in.Next(e)) {
    const TableDef& d = Dictionary(e.table);
    v.clear();
    switch (e.op) {
      case bench::kStatement: {
        ++m.statements;
        if (auto it = open.find(e.table); it != open.end()) {
          PQclear(it->second.r);
          open.erase(it);
        }
        PGresult* r = run(e.shape, e.values);
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
          open[e.table] = {r, 0};
        else
          PQclear(r);
        break;
      }
      case bench::kNext: {
        ++m.ops;
        auto it = open.find(e.table);
        if (it != open.end() && it->second.next < PQntuples(it->second.r))
          read_row(it->second.r, it->second.next++);
        break;
      }
      case bench::kKeyed: {
        ++m.ops;
        Values(e.table, e.row.data(), &KeyOf(e.key), true, v);
        PGresult* r = run(KeyedSql(e.table, e.key, true), v);
        if (PQntuples(r) > 0) read_row(r, 0);
        PQclear(r);
        break;
      }
      case bench::kInsert:
        ++m.ops;
        Values(e.table, e.row.data(), nullptr, true, v);
        PQclear(run(InsertSql(e.table, true), v));
        break;
      case bench::kUpdate:
        ++m.ops;
        Values(e.table, e.row.data(), nullptr, true, v);
        Values(e.table, e.old.data(), d.primary, true, v);
        PQclear(run(UpdateSql(e.table, true), v));
        break;
      case bench::kDelete:
        ++m.ops;
        Values(e.table, e.old.data(), d.primary, true, v);
        PQclear(run(DeleteSql(e.table, true), v));
        break;
      case bench::kCount:
        ++m.ops;
        PQclear(run(CountSql(e.table), v));
        break;
    }
  }
  for (auto& [t, o] : open) PQclear(o.r);
  exec("COMMIT");
  m.seconds = Since(start);
  PQfinish(c);
  return m;
}

// ---- PostgreSQL: the generated payroll copied in, databases as templates ----

class Admin {
 public:
  explicit Admin(const std::string& server) : server_(server) {
    c_ = PQconnectdb((server + " dbname=postgres").c_str());
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("server: ") + PQerrorMessage(c_));
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
  }
  ~Admin() { PQfinish(c_); }
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(sql + ": " + PQerrorMessage(c_));
    PQclear(r);
  }
  void Copy(const std::string& from, const std::string& to) {
    Exec("DROP DATABASE IF EXISTS " + to);
    Exec("CREATE DATABASE " + to + " TEMPLATE " + from);
  }
  std::string Target(const std::string& db) const { return server_ + " dbname=" + db; }

 private:
  std::string server_;
  PGconn* c_;
};

void LoadIntoPostgres(const std::string& sqlite_path, const std::string& target) {
  Records records{};
  std::string error;
  auto backend = OpenDatabase(target, records, OpenMode::kCreate, error);
  if (!backend) Die(error);
  if (std::string e = backend->CreateSchema(); !e.empty()) Die(e);
  backend.reset();
  PGconn* c = PQconnectdb(target.c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(sqlite_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (const TableDef& t : AllTables()) {
    std::vector<const Column*> cols;
    for (const Column& col : t.columns)
      if (!FilledByDatabase(col.type)) cols.push_back(&col);
    for (const Column& col : t.statement_only)
      if (!FilledByDatabase(col.type)) cols.push_back(&col);
    std::string list;
    for (const Column* col : cols) list += (list.empty() ? "" : ", ") + std::string(col->name);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT " + list + " FROM " + std::string(t.name) + " ORDER BY rowid").c_str(), -1,
                           &s, nullptr) != SQLITE_OK)
      Die(sqlite3_errmsg(db));
    PQclear(PQexec(c, ("COPY " + std::string(t.name) + " (" + list + ") FROM STDIN").c_str()));
    std::string chunk;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) chunk += '\t';
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, static_cast<int>(i)));
        std::string_view v = p ? p : "";
        if (cols[i]->type == ColType::DATE && v.empty()) v = "1799-12-31";
        for (char ch : v) {
          switch (ch) {
            case '\\': chunk += "\\\\"; break;
            case '\t': chunk += "\\t"; break;
            case '\n': chunk += "\\n"; break;
            case '\r': chunk += "\\r"; break;
            default: chunk += ch;
          }
        }
      }
      chunk += '\n';
      if (chunk.size() > (1 << 20)) {
        PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size()));
        chunk.clear();
      }
    }
    PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size()));
    PQputCopyEnd(c, nullptr);
    PGresult* r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("COPY " + std::string(t.name) + ": " + PQerrorMessage(c));
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    sqlite3_finalize(s);
  }
  PQclear(PQexec(c, "ANALYZE"));
  sqlite3_close(db);
  PQfinish(c);
}

// The statement shapes of a recording with how often each ran, for
// KVALT_BENCH_SHAPES: the list to match indexes against.
void PrintShapes(const std::string& recording) {
  std::map<std::string, int64_t> counts;
  Reader in(recording);
  Entry e;
  while (in.Next(e))
    if (e.op == bench::kStatement) ++counts[e.shape];
  for (const auto& [shape, n] : counts) std::printf("  %8lld  %s\n", static_cast<long long>(n), shape.c_str());
}

void Print(const char* db, int64_t loans, const char* phase, const Measure& run,
           const Measure& floor) {
  const double ratio = floor.seconds > 0 ? run.seconds / floor.seconds : 0;
  std::printf("%-10s %7lld %-8s %8.2f s %9.0f loans/s %9.0f stmts/s %6lld MB %7.1f MB WAL"
              " | floor %7.2f s  ratio %.2f\n",
              db, static_cast<long long>(loans), phase, run.seconds, loans / run.seconds,
              (run.statements + run.ops) / run.seconds,
              static_cast<long long>(run.rss_kb / 1024), run.wal_bytes / 1048576.0,
              floor.seconds, ratio);
  for (const Measure* m : {&run, &floor})
    if (!m->failure.empty()) std::printf("    ! %s\n", m->failure.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::string dir = (fs::temp_directory_path() / "kvalt-bench").string();
  std::string server;
  for (const char* name : {"KVALT_BENCH_PG", "KVALT_TEST_PG"})
    if (const char* v = std::getenv(name); v && *v && server.empty()) server = v;
  bool sqlite_only = false, pg_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) Die(a + " needs a value");
      return std::string(argv[++i]);
    };
    if (a == "--loans") {
      std::string list = value();
      for (std::size_t at = 0; at < list.size();) {
        std::size_t comma = list.find(',', at);
        sizes.push_back(std::stoll(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--pg") {
      server = value();
    } else if (a == "--sqlite-only") {
      sqlite_only = true;
    } else if (a == "--pg-only") {
      pg_only = true;
    } else {
      Die("usage: kvalt_close_bench [--loans 1000,10000,100000] [--dir DIR] "
          "[--pg 'host=... user=...'] [--sqlite-only|--pg-only]");
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  fs::create_directories(dir);
  const std::string pid = std::to_string(getpid());
  std::printf("%-10s %7s %-8s %10s %15s %15s %9s %14s | floor (prepared, one transaction)\n",
              "database", "loans", "phase", "time", "", "", "peak RSS", "WAL");
  for (int64_t loans : sizes) {
    const std::string base = dir + "/payroll-" + std::to_string(loans) + "-" + pid + ".db";
    fs::remove(base);
    DemoRequest q;
    q.db = base;
    q.loans = loans;
    q.seed = 1;
    // Made in a child, like everything else: what the generator leaves in
    // this process's heap would otherwise count in every later child's RSS.
    Measure made = InChild([&] {
      Measure m;
      DemoResult result;
      auto gen = Steady::now();
      m.failure = MakeDemo(q, result);
      m.seconds = Since(gen);
      m.statements = result.rows["LIB"];
      m.ops = result.rows["MLQ"];
      return m;
    });
    if (!made.failure.empty()) Die(made.failure);
    std::printf("generated %lld loans (%lld installments, %lld movements) in %.2f s\n",
                static_cast<long long>(loans), static_cast<long long>(made.statements),
                static_cast<long long>(made.ops), made.seconds);
    const std::string fwd_rec = dir + "/forward-" + pid + ".rec";
    const std::string rev_rec = dir + "/reverse-" + pid + ".rec";

    if (!pg_only) {
      const std::string work = dir + "/work-" + pid + ".db";
      const std::string floor = dir + "/floor-" + pid + ".db";
      const std::string closed = dir + "/closed-" + pid + ".db";
      auto copy = [](const std::string& from, const std::string& to) {
        for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(to + sfx);
        fs::copy_file(from, to);
      };
      copy(base, work);
      copy(base, floor);
      Measure f = InChild([&] { return RunClose(work, false, fwd_rec, work + "-wal"); });
      Measure ff = InChild([&] { return SqliteFloor(floor, fwd_rec); });
      Print("SQLite", loans, "forward", f, ff);
      if (std::getenv("KVALT_BENCH_SHAPES")) PrintShapes(fwd_rec);
      copy(work, closed);
      Measure r = InChild([&] { return RunClose(work, true, rev_rec, work + "-wal"); });
      Measure rf = InChild([&] { return SqliteFloor(closed, rev_rec); });
      Print("SQLite", loans, "reverse", r, rf);
      if (std::getenv("KVALT_BENCH_SHAPES")) PrintShapes(rev_rec);
      for (const std::string& p : {work, floor, closed})
        for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(p + sfx);
    }
    if (!sqlite_only && !server.empty()) {
      Admin admin(server);
      const std::string b = "kvb_base_" + pid, w = "kvb_work_" + pid, fl = "kvb_floor_" + pid,
                        cl = "kvb_closed_" + pid;
      admin.Exec("DROP DATABASE IF EXISTS " + b);
      admin.Exec("CREATE DATABASE " + b);
      Measure load = InChild([&] {
        Measure m;
        auto start = Steady::now();
        LoadIntoPostgres(base, admin.Target(b));
        m.seconds = Since(start);
        return m;
      });
      if (!load.failure.empty()) Die(load.failure);
      std::printf("copied into PostgreSQL in %.2f s\n", load.seconds);
      admin.Copy(b, w);
      admin.Copy(b, fl);
      Measure f = InChild([&] { return RunClose(admin.Target(w), false, fwd_rec, ""); });
      Measure ff = InChild([&] { return PostgresFloor(admin.Target(fl), fwd_rec); });
      Print("PostgreSQL", loans, "forward", f, ff);
      admin.Copy(w, cl);
      Measure r = InChild([&] { return RunClose(admin.Target(w), true, rev_rec, ""); });
      Measure rf = InChild([&] { return PostgresFloor(admin.Target(cl), rev_rec); });
      Print("PostgreSQL", loans, "reverse", r, rf);
      for (const std::string& d : {w, fl, cl, b}) admin.Exec("DROP DATABASE IF EXISTS " + d);
    }
    // KVALT_BENCH_KEEP keeps the recordings, to look into what a close did.
    if (!std::getenv("KVALT_BENCH_KEEP")) {
      fs::remove(fwd_rec);
      fs::remove(rev_rec);
    }
    fs::remove(base);
  }
  return 0;
}
