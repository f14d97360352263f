// What a close and its reversal cost against the database's own bounds: for
// generated payrolls of each size, a forward close and its reversal on
// SQLite and on PostgreSQL (with --pg or KVALT_BENCH_PG), each recorded as it
// runs. The floor replays exactly the recorded work, every statement
// prepared before the clock starts, bound from values held in their final
// form, the database held in memory, in one transaction; the limit writes
// the run's net change as a few set-oriented statements. Both run on copies
// of the database the run started from, in the same benchmark run, so the
// ratios hold whatever else the machine is doing, and both must leave every
// table as the run left it, or the benchmark fails. Every run is a child
// process of its own, so its peak resident memory is its own.
//
// On PostgreSQL each run also shows its round trips per loan (the waits for
// the server the layer counts) and the server's CPU per loan (its session's
// process, read from /proc). With --network every PostgreSQL close and
// reversal runs twice more, on copies of the same database, through a
// relay on 127.0.0.1 (relay.h): with no delay (plain TCP) and with a delay
// each way (--delay-ms, 0.25 by default), each shown beside the unix
// socket's run.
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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/demo.h"
#include "data/dates.h"
#include "host/console.h"
#include "host/db/current_row.h"
#include "host/db/row_statements.h"
#include "host/host_rows.h"
#include "host/open.h"
#include "host/postgres/backend.h"
#include "host/postgres/connection.h"
#include "host/postgres/settings.h"
#include "host/sqlite/backend.h"
#include "host/sqlite/connection.h"
#include "host/sqlite/settings.h"
#include "kvalt/kvalt.h"
#include "recording_layer.h"
#include "relay.h"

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
  // PostgreSQL: the layer's round trips during the run, the CPU seconds of
  // the server's session process (< 0: it could not be read) and its id,
  // and through a relay the mean time it passed a chunk on after it was due.
  int64_t round_trips = -1;
  double server_cpu = -1;
  int64_t server_pid = 0;
  double relay_late_us = -1;
  std::string digest;  // what the tables hold at the end (see SqliteDigest)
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
                       std::to_string(m.round_trips) + " " + std::to_string(m.server_cpu) + " " +
                       std::to_string(m.server_pid) + " " + std::to_string(m.relay_late_us) + " " +
                       (m.digest.empty() ? "-" : m.digest) + " " + m.failure;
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
  std::vector<char> digest(text.size() + 1, '\0');
  long long st = 0, ops = 0, wal = 0, rt = 0, spid = 0;
  if (std::sscanf(text.c_str(), "%lf %lld %lld %lld %lld %lf %lld %lf %s %2047[^\n]", &m.seconds,
                  &st, &ops, &wal, &rt, &m.server_cpu, &spid, &m.relay_late_us, digest.data(),
                  failure) < 9 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    m.failure = "the child process failed: " + text;
  else
    m.failure = failure;
  if (std::string d = digest.data(); d != "-") m.digest = d;
  m.statements = st;
  m.ops = ops;
  m.wal_bytes = wal;
  m.round_trips = rt;
  m.server_pid = spid;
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

// The CPU seconds a process has used, from /proc/<pid>/stat (utime and
// stime), or -1 when it cannot be read: the server runs on another
// machine, or its process is not this user's to read.
double ProcessCpu(int64_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (!in.good() && text.empty()) return -1;
  if (paren == std::string::npos || paren + 2 > text.size()) return -1;
  // Past the name in parentheses: the state is field 3, utime 14, stime 15.
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A PostgreSQL run through the relay: the server's socket (or host:port)
// and the delay each way (0 for plain TCP).
struct Link {
  std::string far;
  double delay_ms = 0;
};

// A close (or reversal) as the command runs it: through the recorder, or
// with no recording at all (`recording` empty), as the one whose time is
// shown: writing down every step of a run costs time of its own (some
// 90 MB for a close of 10,000 loans), which no user of the close pays.
Measure RunClose(const std::string& database, bool reverse, const std::string& recording,
                 const std::string& wal_path, const Link* link = nullptr) {
  Measure m;
  Records records{};
  ClearAll(records);
  std::string error, target = database;
  // The relay lives in this child with the run. Over TCP libpq would ask
  // for TLS and GSS encryption first: on a link to a local server that is
  // only CPU, so it is turned off.
  std::unique_ptr<bench::Relay> relay;
  if (link) {
    relay = std::make_unique<bench::Relay>(
        link->far, std::chrono::nanoseconds(static_cast<int64_t>(link->delay_ms * 1e6)));
    if (std::string e = relay->Start(); !e.empty()) {
      m.failure = e;
      return m;
    }
    target += " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(relay->port()) +
              " sslmode=disable gssencmode=disable";
  }
  auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
  if (!backend) {
    m.failure = error;
    return m;
  }
  const bool postgres = wal_path.empty();
  if (postgres) {
    const auto rows = backend->Query("SELECT pg_backend_pid()", error);
    if (error.empty() && rows.size() == 1 && rows[0].size() == 1)
      m.server_pid = std::stoll(rows[0][0]);
  }
  backend->SetGroupCommit(true);
  Globals glo{};
  ClearGlobals(glo);
  if (std::string e = PrepareHostRows(backend->tables(), records, glo, Request(reverse));
      !e.empty()) {
    m.failure = e;
    return m;
  }
  const bool recorded = !recording.empty();
  std::FILE* out = recorded ? std::fopen(recording.c_str(), "wb") : std::fopen("/dev/null", "wb");
  if (!out) Die("cannot write " + recording);
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  bench::RecordingLayer rec(backend->tables(), records, out,
                            wal_path.empty() ? postgres::kDialect : sqlite::kDialect);
  bench::RecordingSettings settings(backend->settings(), out);
  QuietConsole console;
  SystemClock clock;
  RunReport report;
  HostContext ctx;
  ctx.glo = &glo;
  ctx.records = &records;
  ctx.tables = recorded ? static_cast<TableLayer*>(&rec) : &backend->tables();
  ctx.console = &console;
  ctx.settings = recorded ? static_cast<Settings*>(&settings) : &backend->settings();
  ctx.clock = &clock;
  ctx.report = &report;
  const double cpu_before = postgres ? ProcessCpu(m.server_pid) : -1;
  const int64_t trips_before = postgres::RoundTrips();
  auto start = Steady::now();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  m.seconds = Since(start);
  if (postgres) {
    m.round_trips = postgres::RoundTrips() - trips_before;
    const double cpu_after = ProcessCpu(m.server_pid);
    if (cpu_before >= 0 && cpu_after >= 0) m.server_cpu = cpu_after - cpu_before;
  }
  if (relay) {
    const bench::RelayStats rs = relay->stats();
    const int64_t chunks = rs.chunks[0] + rs.chunks[1];
    if (chunks)
      m.relay_late_us = static_cast<double>(rs.late_ns) / 1e3 / static_cast<double>(chunks);
  }
  std::fclose(out);
  m.statements = rec.statements;
  m.ops = rec.ops;
  if (!wal_path.empty() && fs::exists(wal_path))
    m.wal_bytes = static_cast<int64_t>(fs::file_size(wal_path));
  if (console.stops) m.failure = std::to_string(console.stops) + " stops, first: " + console.first;
  if (!report.failure.empty()) m.failure = report.failure;
  if (std::string b = backend->Broken(); !b.empty()) m.failure = b;
  if (relay) {
    backend.reset();
    relay->Stop();
    if (std::string f = relay->failure(); !f.empty() && m.failure.empty()) m.failure = f;
  }
  return m;
}

// ---- what a run leaves: every table's rows, summed up ----

// A table's rows as its count and two order-free sums of a 64-bit hash per
// row: one over the record's columns (each with its type, as the database
// gives it back), one over them and the order the row was written in (the
// rowid, or the write-order column). The floor replays the close's very
// writes, so it must leave both as the close did; the limit writes the net
// change as sets, which keeps the rows but not the order they were written.
// The text "TABLE:count:rows:ordered;..." crosses from child to parent.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

struct Fnv {
  uint64_t h = 1469598103934665603ULL;
  void Add(const void* p, std::size_t n) {
    for (const unsigned char* b = static_cast<const unsigned char*>(p); n--; ++b) {
      h ^= *b;
      h *= 1099511628211ULL;
    }
  }
};

std::string SqliteDigest(sqlite3* db) {
  std::string out;
  for (const TableDef& d : AllTables()) {
    const std::string sql = "SELECT rowid, " + ColumnList(d) + " FROM " + std::string(d.name);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      Die("cannot sum up " + std::string(d.name) + ": " + sqlite3_errmsg(db));
    uint64_t count = 0, rows = 0, ordered = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      Fnv f;
      // Each value with its type and, for a number, its exact bits.
      for (int i = 1, n = sqlite3_column_count(s); i < n; ++i) {
        const unsigned char type = static_cast<unsigned char>(sqlite3_column_type(s, i));
        f.Add(&type, 1);
        if (type == SQLITE_INTEGER) {
          const int64_t v = sqlite3_column_int64(s, i);
          f.Add(&v, sizeof v);
        } else if (type == SQLITE_FLOAT) {
          const double v = sqlite3_column_double(s, i);
          f.Add(&v, sizeof v);
        } else if (type != SQLITE_NULL) {
          const void* p = sqlite3_column_blob(s, i);
          const uint32_t bytes = static_cast<uint32_t>(sqlite3_column_bytes(s, i));
          f.Add(&bytes, sizeof bytes);
          if (bytes) f.Add(p, bytes);
        }
      }
      const uint64_t rowid = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      ++count;
      rows += Mix(f.h);
      ordered += Mix(f.h ^ Mix(rowid + 0x9e3779b97f4a7c15ULL));
    }
    if (sqlite3_finalize(s) != SQLITE_OK)
      Die("cannot sum up " + std::string(d.name) + ": " + sqlite3_errmsg(db));
    out += std::string(d.name) + ":" + std::to_string(count) + ":" + std::to_string(rows) + ":" +
           std::to_string(ordered) + ";";
  }
  return out;
}

// PQexec that gives the error's words, or nothing when it worked.
std::string Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  std::string e = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                      ? std::string()
                      : sql.substr(0, 80) + ": " + PQresultErrorMessage(r);
  PQclear(r);
  return e;
}

std::string PostgresDigest(PGconn* c) {
  std::string out;
  for (const TableDef& d : AllTables()) {
    std::string cols = ColumnList(d), order = cols;
    for (const Column& s : d.statement_only)
      if (FilledByDatabase(s.type)) order += ", " + std::string(s.name);
    auto sum = [](const std::string& row) {
      return "coalesce(sum(('x' || left(md5(ROW(" + row + ")::text), 16))::bit(64)::bigint), 0)";
    };
    const std::string sql =
        "SELECT count(*), " + sum(cols) + ", " + sum(order) + " FROM " + std::string(d.name);
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK)
      Die("cannot sum up " + std::string(d.name) + ": " + PQresultErrorMessage(r));
    out += std::string(d.name) + ":" + PQgetvalue(r, 0, 0) + ":" + PQgetvalue(r, 0, 1) + ":" +
           PQgetvalue(r, 0, 2) + ";";
    PQclear(r);
  }
  return out;
}

// The tables whose rows (and, when `ordered`, write order) differ between
// two digests, or nothing when they hold the same.
std::string Differing(const std::string& a, const std::string& b, bool ordered) {
  auto parse = [](const std::string& s) {
    std::map<std::string, std::vector<std::string>> t;
    for (std::size_t at = 0; at < s.size();) {
      std::size_t end = s.find(';', at);
      if (end == std::string::npos) end = s.size();
      std::vector<std::string> f;
      for (std::size_t p = at; p <= end;) {
        std::size_t q = s.find(':', p);
        if (q == std::string::npos || q > end) q = end;
        f.push_back(s.substr(p, q - p));
        p = q + 1;
      }
      if (f.size() == 4) t[f[0]] = f;
      at = end + 1;
    }
    return t;
  };
  const auto x = parse(a), y = parse(b);
  if (x.size() != AllTables().size() || y.size() != AllTables().size())
    return "(a table could not be summed up)";
  std::string out;
  for (const auto& [name, f] : x) {
    auto g = y.find(name);
    if (g == y.end() || f[1] != g->second[1] || f[2] != g->second[2] ||
        (ordered && f[3] != g->second[3]))
      out += (out.empty() ? "" : ", ") + name + " (" + f[1] + " rows against " +
             (g == y.end() ? std::string("none") : g->second[1]) + ")";
  }
  return out;
}

Measure SqliteDigestOf(const std::string& path) {
  Measure m;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Die("cannot open " + path);
  m.digest = SqliteDigest(db);
  sqlite3_close(db);
  return m;
}

Measure PostgresDigestOf(const std::string& target) {
  Measure m;
  PGconn* c = PQconnectdb(target.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("digest: ") + PQerrorMessage(c));
  m.digest = PostgresDigest(c);
  PQfinish(c);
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
    static char buffer[1 << 20];
    std::setvbuf(f_, buffer, _IOFBF, sizeof buffer);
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
      case bench::kLock:
        e.key = static_cast<Key>(std::fgetc(f_));
        Row(e.row, size);
        break;
      case bench::kInsert:
        Row(e.row, size);
        break;
      case bench::kUpdate:
        Row(e.row, size);
        Row(e.old, size);
        break;
      case bench::kDelete:
        Row(e.old, size);
        break;
      case bench::kSetting:
        e.values.resize(5);
        e.values[0] = Text();
        e.values[1] = std::string(1, static_cast<char>(std::fgetc(f_)));
        for (std::size_t i = 2; i < 5; ++i) e.values[i] = Text();
        break;
      case bench::kNext:
      case bench::kCount:
      case bench::kBegin:
      case bench::kEnd:
        break;
      default:
        Die("recording holds an unknown entry");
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

// A recording turned, before any clock runs, into what the database is
// handed: the distinct statement texts (each prepared once), and per step
// its statement and its parameters in their final form, so that the timed
// loop only binds pointers and steps. SQLite's parameters are typed as its
// layer binds them (text, 64-bit integer, double); PostgreSQL's are the
// layer's texts, NUL-terminated in one arena, with their pointer array.
struct Param {
  enum Kind : uint8_t { kText, kInteger, kReal } kind = kText;
  uint32_t length = 0;
  union {
    std::size_t offset = 0;  // into the arena, for text
    int64_t integer;
    double real;
  };
};

struct Step {
  char op;
  Table table;
  uint32_t statement;  // index into Replay::sql
  uint32_t first;      // index into Replay::params
  uint32_t count;
};

struct Replay {
  std::vector<std::string> sql;
  std::vector<Step> steps;
  std::vector<Param> params;
  std::string arena;
  std::vector<const char*> texts;  // PostgreSQL: params as pointers, filled last
};

Replay Load(const std::string& recording, const Dialect& dialect) {
  const bool pg = dialect.marks == Dialect::Marks::kNumbered;
  Replay out;
  std::map<std::string, uint32_t> index;
  auto statement = [&](std::string text) {
    auto [it, fresh] = index.try_emplace(std::move(text), static_cast<uint32_t>(out.sql.size()));
    if (fresh) out.sql.push_back(it->first);
    return it->second;
  };
  auto text = [&](std::string_view v) {
    Param p;
    p.kind = Param::kText;
    p.offset = out.arena.size();
    p.length = static_cast<uint32_t>(v.size());
    out.arena.append(v);
    out.arena.push_back('\0');
    out.params.push_back(p);
  };
  auto column = [&](const Column& c, const void* row) {
    Param p;
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING:
        text(TextOf(c, row));
        return;
      case ColType::DATE: {
        Date v = static_cast<Date>(IntegerOf(c, row));
        text(pg ? postgres::DateParam(v) : IsoDate(v));
        return;
      }
      case ColType::REAL:
        if (pg) return text(postgres::RealParam(RealOf(c, row)));
        p.kind = Param::kReal;
        p.real = RealOf(c, row);
        break;
      default:
        if (pg) return text(std::to_string(IntegerOf(c, row)));
        p.kind = Param::kInteger;
        p.integer = IntegerOf(c, row);
        break;
    }
    out.params.push_back(p);
  };
  auto all = [&](Table t, const void* row) {
    for (const Column& c : Dictionary(t).columns) column(c, row);
  };
  auto key = [&](Table t, const KeyDef& k, const void* row) {
    for (uint16_t place : k.columns) column(Dictionary(t).columns[place], row);
  };
  Reader in(recording);
  Entry e;
  while (in.Next(e)) {
    const TableDef& d = Dictionary(e.table);
    Step s{e.op, e.table, 0, static_cast<uint32_t>(out.params.size()), 0};
    switch (e.op) {
      case bench::kStatement:
        s.statement = statement(e.shape);
        for (const std::string& v : e.values) text(v);
        break;
      case bench::kKeyed:
      case bench::kLock:
        s.statement = statement(KeyedSelect(d, KeyOf(e.key), dialect) +
                                (pg && e.op == bench::kLock ? " FOR UPDATE" : ""));
        key(e.table, KeyOf(e.key), e.row.data());
        break;
      case bench::kInsert:
        s.statement = statement(RowInsert(d, dialect));
        all(e.table, e.row.data());
        break;
      case bench::kUpdate: {
        // As the layers write back: only the columns that changed since
        // the read, and nothing when none did.
        CurrentRow was;
        was.Written(e.table, e.old.data());
        const ColumnPlaces changed = was.Changed(e.table, e.row.data());
        if (changed.empty()) continue;
        s.statement = statement(RowUpdate(d, dialect, changed));
        for (uint16_t place : changed) column(d.columns[place], e.row.data());
        key(e.table, *d.primary, e.old.data());
        break;
      }
      case bench::kDelete:
        s.statement = statement(RowDelete(d, dialect));
        key(e.table, *d.primary, e.old.data());
        break;
      case bench::kCount:
        s.statement = statement(RowCountSelect(d));
        break;
      case bench::kSetting:
        for (const std::string& v : e.values) text(v);
        break;
      case bench::kNext:
      case bench::kBegin:
      case bench::kEnd:
        break;
    }
    s.count = static_cast<uint32_t>(out.params.size()) - s.first;
    out.steps.push_back(s);
  }
  if (pg) {
    out.texts.reserve(out.params.size());
    for (const Param& p : out.params) out.texts.push_back(out.arena.data() + p.offset);
  }
  return out;
}

// What reading a row's columns costs at least: each value looked at where
// the database left it, nothing copied.
volatile int64_t g_sink = 0;

// Sizes SQLite's own cache and its memory map to the whole database, and
// keeps its temporary tables in memory, so that the floor reads no page
// from disk twice; then reads every table once, before any clock runs.
void HoldInCache(sqlite3* db, const std::string& path) {
  const int64_t bytes = static_cast<int64_t>(fs::file_size(path));
  const int64_t room = bytes * 2 + (64 << 20);
  const std::string pragmas =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
      "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -" +
      std::to_string(room / 1024) + "; PRAGMA mmap_size = " + std::to_string(room);
  if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(std::string("cannot set the cache: ") + sqlite3_errmsg(db));
  for (const TableDef& d : AllTables()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM " + std::string(d.name)).c_str(), -1, &s, nullptr) !=
        SQLITE_OK)
      Die(std::string("cannot read ") + std::string(d.name) + ": " + sqlite3_errmsg(db));
    while (sqlite3_step(s) == SQLITE_ROW) g_sink = g_sink + sqlite3_column_bytes(s, 0);
    sqlite3_finalize(s);
  }
}

Measure SqliteFloor(const std::string& path, const std::string& recording) {
  Measure m;
  // SQLite started and opened as kvalt does (its statement journal in
  // memory, no count of its memory, its file system shim): what the run
  // gets from it, the floor gets too.
  sqlite3* db = nullptr;
  if (sqlite::OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db) != SQLITE_OK)
    Die("cannot open " + path);
  HoldInCache(db, path);
  const Replay replay = Load(recording, sqlite::kDialect);
  std::vector<sqlite3_stmt*> prepared(replay.sql.size(), nullptr);
  std::vector<bool> query(replay.sql.size(), false);
  for (std::size_t i = 0; i < replay.sql.size(); ++i) {
    if (sqlite3_prepare_v2(db, replay.sql[i].c_str(), -1, &prepared[i], nullptr) != SQLITE_OK)
      Die("floor cannot prepare " + replay.sql[i] + ": " + sqlite3_errmsg(db));
    query[i] = sqlite3_column_count(prepared[i]) != 0 && sqlite3_stmt_readonly(prepared[i]);
  }
  const char* arena = replay.arena.data();
  auto bind = [&](sqlite3_stmt* s, const Step& step) {
    int rc = SQLITE_OK;
    for (uint32_t i = 0; i < step.count && rc == SQLITE_OK; ++i) {
      const Param& p = replay.params[step.first + i];
      const int at = static_cast<int>(i) + 1;
      switch (p.kind) {
        case Param::kText:
          rc =
              sqlite3_bind_text(s, at, arena + p.offset, static_cast<int>(p.length), SQLITE_STATIC);
          break;
        case Param::kInteger:
          rc = sqlite3_bind_int64(s, at, p.integer);
          break;
        case Param::kReal:
          rc = sqlite3_bind_double(s, at, p.real);
          break;
      }
    }
    if (rc != SQLITE_OK && m.failure.empty())
      m.failure =
          "floor bind: " + std::string(sqlite3_errstr(rc)) + " in " + replay.sql[step.statement];
  };
  auto read_row = [](sqlite3_stmt* s) {
    int64_t n = 0;
    for (int i = 0, w = sqlite3_column_count(s); i < w; ++i) {
      if (sqlite3_column_type(s, i) == SQLITE_TEXT) {
        const unsigned char* p = sqlite3_column_text(s, i);
        n += sqlite3_column_bytes(s, i) + (p ? *p : 0);
      } else {
        n += sqlite3_column_int64(s, i);
      }
    }
    g_sink = g_sink + n;
  };
  auto fail = [&](const char* what) {
    if (m.failure.empty()) m.failure = std::string("floor ") + what + ": " + sqlite3_errmsg(db);
  };
  auto run = [&](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail("step");
    sqlite3_reset(s);
  };
  sqlite::SettingsTable settings(db);
  auto setting = [&](const Step& step) {
    auto at = [&](int i) {
      const Param& p = replay.params[step.first + static_cast<uint32_t>(i)];
      return std::string_view(arena + p.offset, p.length);
    };
    settings.LEERVSV(at(0), static_cast<uint8_t>(at(1)[0]), at(2), at(3), at(4));
    if (!settings.LastError().empty() && m.failure.empty())
      m.failure = "floor: " + settings.LastError();
  };
  sqlite3_stmt* open[kTableCount] = {};
  auto start = Steady::now();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("begin");
  for (const Step& step : replay.steps) {
    sqlite3_stmt*& pending = open[static_cast<std::size_t>(step.table)];
    if (step.op == bench::kSetting) {
      setting(step);
      continue;
    }
    if (step.op == bench::kBegin || step.op == bench::kEnd) continue;
    if (step.op == bench::kNext) {
      ++m.ops;
      if (!pending) continue;
      if (sqlite3_step(pending) == SQLITE_ROW) {
        read_row(pending);
      } else {
        sqlite3_reset(pending);
        pending = nullptr;
      }
      continue;
    }
    sqlite3_stmt* s = prepared[step.statement];
    if (step.op == bench::kStatement) {
      ++m.statements;
      // The table's earlier result ends here: reset before the bind, which
      // a statement still stepping (the same shape run again) would refuse.
      if (pending) sqlite3_reset(pending);
      pending = nullptr;
      bind(s, step);
      if (query[step.statement])
        pending = s;
      else
        run(s);
      continue;
    }
    ++m.ops;
    bind(s, step);
    if (step.op == bench::kKeyed || step.op == bench::kLock) {
      if (sqlite3_step(s) == SQLITE_ROW) read_row(s);
      sqlite3_reset(s);
    } else {
      run(s);
    }
  }
  for (sqlite3_stmt* s : open)
    if (s) sqlite3_reset(s);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
  m.seconds = Since(start);
  if (fs::exists(path + "-wal")) m.wal_bytes = static_cast<int64_t>(fs::file_size(path + "-wal"));
  for (sqlite3_stmt* s : prepared) sqlite3_finalize(s);
  m.digest = SqliteDigest(db);
  sqlite3_close(db);
  return m;
}

// The session as the close's (no wait for the disk at commit), every
// table read once before any clock runs, so that the server's cache holds
// what it can of them.
void PrepareSession(PGconn* c) {
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (std::string e = Exec(c, "SET synchronous_commit = off"); !e.empty()) Die(e);
  for (const TableDef& d : AllTables())
    if (std::string e = Exec(
            c, "SELECT count(*) FROM (SELECT * FROM " + std::string(d.name) + " OFFSET 0) AS t");
        !e.empty())
      Die(e);
}

// `ahead`: the pipelined replay. Inside each unit's span the writes are
// sent without waiting for their answers, as the close's layer sends them;
// a read sends itself after them and waits for every answer in order, and
// the unit's end waits for those still out. Outside units, and in the
// floor, every statement waits for its answer before the next.
Measure PostgresFloor(const std::string& target, const std::string& recording, bool ahead) {
  Measure m;
  PGconn* c = PQconnectdb(target.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("floor: ") + PQerrorMessage(c));
  PrepareSession(c);
  const Replay replay = Load(recording, postgres::kDialect);
  std::vector<std::string> names(replay.sql.size());
  for (std::size_t i = 0; i < replay.sql.size(); ++i) {
    names[i] = "f" + std::to_string(i);
    PGresult* r = PQprepare(c, names[i].c_str(), replay.sql[i].c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      Die("floor cannot prepare " + replay.sql[i] + ": " + PQerrorMessage(c));
    PQclear(r);
  }
  auto run = [&](const Step& step) {
    PGresult* r = PQexecPrepared(c, names[step.statement].c_str(), static_cast<int>(step.count),
                                 replay.texts.data() + step.first, nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && m.failure.empty())
      m.failure = "floor: " + std::string(PQresultErrorMessage(r));
    return r;
  };
  auto read_row = [](PGresult* r, int row) {
    int64_t n = 0;
    for (int i = 0, w = PQnfields(r); i < w; ++i)
      n += PQgetlength(r, row, i) + *PQgetvalue(r, row, i);
    g_sink = g_sink + n;
  };
  struct Open {
    PGresult* r = nullptr;
    int next = 0;
  };
  const std::string who = ahead ? "pipelined replay: " : "floor: ";
  bool piped = false;  // inside a unit's span, in pipeline mode
  int out = 0;         // writes sent and not answered yet
  auto check = [&](PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && m.failure.empty())
      m.failure = who + (st == PGRES_PIPELINE_ABORTED ? std::string("a write before failed")
                                                       : std::string(PQresultErrorMessage(r)));
  };
  // One answer and the null that ends it.
  auto answer = [&] {
    PGresult* r = PQgetResult(c);
    if (!r) {
      if (m.failure.empty()) m.failure = who + "an answer is missing";
      return r;
    }
    check(r);
    while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    return r;
  };
  auto send = [&](const Step& step) {
    if (!PQsendQueryPrepared(c, names[step.statement].c_str(), static_cast<int>(step.count),
                             replay.texts.data() + step.first, nullptr, nullptr, 0) &&
        m.failure.empty())
      m.failure = who + PQerrorMessage(c);
  };
  // Syncs and reads the writes' answers, then `reads` more, the last kept.
  auto settle = [&](int reads) {
    PQpipelineSync(c);
    for (; out > 0; --out) PQclear(answer());
    PGresult* kept = nullptr;
    for (int i = 0; i < reads; ++i) {
      PQclear(kept);
      kept = answer();
    }
    if (PGresult* sync = PQgetResult(c)) PQclear(sync);
    return kept;
  };
  // A statement that gives rows: inside a unit it goes after the writes
  // sent ahead, in the same round trip.
  auto query = [&](const Step& step) {
    if (!piped) return run(step);
    send(step);
    return settle(1);
  };
  postgres::SettingsTable settings(c);
  Open open[kTableCount];
  auto start = Steady::now();
  if (std::string e = Exec(c, "BEGIN"); !e.empty()) m.failure = who + e;
  for (const Step& step : replay.steps) {
    Open& pending = open[static_cast<std::size_t>(step.table)];
    switch (step.op) {
      case bench::kBegin:
        if (ahead && PQenterPipelineMode(c)) piped = true;
        break;
      case bench::kEnd:
        if (!piped) break;
        if (out > 0) PQclear(settle(0));
        PQexitPipelineMode(c);
        piped = false;
        break;
      case bench::kNext:
        ++m.ops;
        if (pending.r && pending.next < PQntuples(pending.r)) read_row(pending.r, pending.next++);
        break;
      case bench::kStatement: {
        ++m.statements;
        PQclear(pending.r);
        pending = {};
        PGresult* r = query(step);
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
          pending.r = r;
        else
          PQclear(r);
        break;
      }
      case bench::kSetting: {
        auto at = [&](uint32_t i) {
          return std::string_view(replay.texts[step.first + i],
                                  replay.params[step.first + i].length);
        };
        settings.LEERVSV(at(0), static_cast<uint8_t>(at(1)[0]), at(2), at(3), at(4));
        if (!settings.LastError().empty() && m.failure.empty())
          m.failure = "floor: " + settings.LastError();
        break;
      }
      case bench::kKeyed:
      case bench::kLock:
      case bench::kCount: {
        ++m.ops;
        PGresult* r = query(step);
        if (PQntuples(r) > 0) read_row(r, 0);
        PQclear(r);
        break;
      }
      default:
        ++m.ops;
        if (piped) {
          send(step);
          ++out;
        } else {
          PQclear(run(step));
        }
        break;
    }
  }
  if (piped) {
    if (out > 0) PQclear(settle(0));
    PQexitPipelineMode(c);
  }
  for (Open& o : open) PQclear(o.r);
  if (std::string e = Exec(c, "COMMIT"); !e.empty() && m.failure.empty()) m.failure = who + e;
  m.seconds = Since(start);
  m.digest = PostgresDigest(c);
  PQfinish(c);
  return m;
}

// ---- the limit: the close's net change written as a few sets ----

// Per changed table, from a staged copy of what the run left: the rows
// whose key is gone deleted in one statement, the new and changed rows put
// in place by one INSERT ... SELECT ... ON CONFLICT DO UPDATE; a table
// without a key, when it changed, emptied and filled again in two. The
// staging (reading the run's result, finding what changed) is done before
// the clock runs: what is timed is what no row-by-row close can go below.
struct NetChange {
  std::vector<std::string> statements;
  int64_t rows = 0;  // rows staged to be written or deleted
};

std::string KeyList(const TableDef& d) {
  std::string s;
  for (uint16_t place : d.primary->columns)
    s += (s.empty() ? "" : ", ") + std::string(d.columns[place].name);
  return s;
}

std::string Upsert(const TableDef& d, const std::string& staged) {
  std::string set;
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    bool key = false;
    for (uint16_t place : d.primary->columns) key = key || place == i;
    if (!key)
      set += (set.empty() ? "" : ", ") + std::string(d.columns[i].name) + " = excluded." +
             std::string(d.columns[i].name);
  }
  const std::string cols = ColumnList(d);
  return "INSERT INTO " + std::string(d.name) + " (" + cols + ") SELECT " + cols + " FROM " +
         staged + " WHERE true ON CONFLICT (" + KeyList(d) + ") DO " +
         (set.empty() ? "NOTHING" : "UPDATE SET " + set);
}

// `run` executes a statement of the staging and `count` the number a
// query gives; both staged tables are made in the database of the timed
// statements, `final` naming where the run's result is read from.
template <class Run, class Count>
NetChange Stage(Run run, Count count, const std::string& final, bool has_except_all) {
  NetChange out;
  for (const TableDef& d : AllTables()) {
    const std::string name(d.name), cols = ColumnList(d);
    const std::string changed = "kvc_" + name, gone = "kvd_" + name, whole = "kvs_" + name;
    const std::string now = "SELECT " + cols + " FROM " + name;
    const std::string then = "SELECT " + cols + " FROM " + final + name;
    if (d.primary) {
      const std::string keys = KeyList(d);
      run("CREATE TEMP TABLE " + changed + " AS " + then + " EXCEPT " + now);
      run("CREATE TEMP TABLE " + gone + " AS SELECT " + keys + " FROM " + name + " EXCEPT SELECT " +
          keys + " FROM " + final + name);
      const int64_t c = count("SELECT count(*) FROM " + changed);
      const int64_t g = count("SELECT count(*) FROM " + gone);
      if (g)
        out.statements.push_back("DELETE FROM " + name + " WHERE (" + keys + ") IN (SELECT " +
                                 keys + " FROM " + gone + ")");
      if (c) out.statements.push_back(Upsert(d, changed));
      out.rows += c + g;
      continue;
    }
    const std::string except = has_except_all ? " EXCEPT ALL " : " EXCEPT ";
    const int64_t n = count("SELECT count(*) FROM " + name);
    const int64_t f = count("SELECT count(*) FROM " + final + name);
    if (n == f && !count("SELECT count(*) FROM (" + then + except + now + ") AS x") &&
        !count("SELECT count(*) FROM (" + now + except + then + ") AS x"))
      continue;
    run("CREATE TEMP TABLE " + whole + " AS " + then);
    out.statements.push_back("DELETE FROM " + name);
    out.statements.push_back("INSERT INTO " + name + " (" + cols + ") SELECT " + cols + " FROM " +
                             whole);
    out.rows += n + f;
  }
  return out;
}

// `before` is a copy of the database as the run found it, `after` the
// database the run left.
Measure SqliteLimit(const std::string& before, const std::string& after) {
  Measure m;
  sqlite3* db = nullptr;
  if (sqlite::OpenConnection(before, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db) !=
      SQLITE_OK)
    Die("cannot open " + before);
  HoldInCache(db, before);
  auto run = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Die("limit: " + sql.substr(0, 80) + ": " + sqlite3_errmsg(db));
  };
  auto count = [&](const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK ||
        sqlite3_step(s) != SQLITE_ROW)
      Die("limit: " + sql.substr(0, 80) + ": " + sqlite3_errmsg(db));
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  };
  sqlite3_stmt* attach = nullptr;
  sqlite3_prepare_v2(db, "ATTACH ? AS fin", -1, &attach, nullptr);
  sqlite3_bind_text(attach, 1, after.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(attach) != SQLITE_DONE)
    Die("limit cannot attach " + after + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(attach);
  const NetChange change = Stage(run, count, "fin.", false);
  run("DETACH fin");
  std::vector<sqlite3_stmt*> prepared;
  for (const std::string& sql : change.statements) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      Die("limit cannot prepare " + sql + ": " + sqlite3_errmsg(db));
    prepared.push_back(s);
  }
  auto fail = [&](const char* what) {
    if (m.failure.empty()) m.failure = std::string("limit ") + what + ": " + sqlite3_errmsg(db);
  };
  auto start = Steady::now();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("begin");
  for (sqlite3_stmt* s : prepared)
    if (sqlite3_step(s) != SQLITE_DONE) fail("step");
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
  m.seconds = Since(start);
  m.statements = static_cast<int64_t>(prepared.size());
  m.ops = change.rows;
  for (sqlite3_stmt* s : prepared) sqlite3_finalize(s);
  m.digest = SqliteDigest(db);
  sqlite3_close(db);
  return m;
}

// Copies what `select` gives on `from` into the table `into` on `to`.
void PgCopy(PGconn* from, const std::string& select, PGconn* to, const std::string& into) {
  PGresult* r = PQexec(from, ("COPY (" + select + ") TO STDOUT").c_str());
  if (PQresultStatus(r) != PGRES_COPY_OUT) Die("limit: " + select + ": " + PQerrorMessage(from));
  PQclear(r);
  r = PQexec(to, ("COPY " + into + " FROM STDIN").c_str());
  if (PQresultStatus(r) != PGRES_COPY_IN) Die("limit: COPY " + into + ": " + PQerrorMessage(to));
  PQclear(r);
  char* line = nullptr;
  int n;
  while ((n = PQgetCopyData(from, &line, 0)) > 0) {
    if (PQputCopyData(to, line, n) != 1) Die("limit: COPY " + into + ": " + PQerrorMessage(to));
    PQfreemem(line);
  }
  if (n == -2) Die("limit: " + select + ": " + PQerrorMessage(from));
  while ((r = PQgetResult(from))) PQclear(r);
  PQputCopyEnd(to, nullptr);
  while ((r = PQgetResult(to))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      Die("limit: COPY " + into + ": " + PQerrorMessage(to));
    PQclear(r);
  }
}

Measure PostgresLimit(const std::string& before, const std::string& after) {
  Measure m;
  PGconn* c = PQconnectdb(before.c_str());
  PGconn* f = PQconnectdb(after.c_str());
  if (PQstatus(c) != CONNECTION_OK || PQstatus(f) != CONNECTION_OK)
    Die(std::string("limit: ") + PQerrorMessage(c) + PQerrorMessage(f));
  // Staged rows held in the session's memory, as SQLite's temp_store; set
  // before the session's first temporary table, as the server wants it.
  if (std::string e = Exec(c, "SET temp_buffers = '512MB'"); !e.empty()) Die("limit: " + e);
  PrepareSession(c);
  // The run's result staged whole beside the tables, then compared there.
  for (const TableDef& d : AllTables()) {
    const std::string name(d.name), cols = ColumnList(d);
    std::string order;
    for (const Column& s : d.statement_only)
      if (FilledByDatabase(s.type)) order = " ORDER BY " + std::string(s.name);
    if (std::string e = Exec(c, "CREATE TEMP TABLE kvf_" + name + " AS SELECT " + cols + " FROM " +
                                    name + " WITH NO DATA");
        !e.empty())
      Die("limit: " + e);
    PgCopy(f, "SELECT " + cols + " FROM " + name + order, c, "kvf_" + name);
  }
  PQfinish(f);
  auto run = [&](const std::string& sql) {
    if (std::string e = Exec(c, sql); !e.empty()) Die("limit: " + e);
  };
  auto count = [&](const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("limit: " + sql + ": " + PQerrorMessage(c));
    const int64_t n = std::stoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return n;
  };
  // The staged tables are named kvf_T: "kvf_" stands where "fin." does on SQLite.
  const NetChange change = Stage(run, count, "kvf_", true);
  for (const TableDef& d : AllTables()) run("DROP TABLE kvf_" + std::string(d.name));
  run("ANALYZE");
  auto start = Steady::now();
  if (std::string e = Exec(c, "BEGIN"); !e.empty()) m.failure = "limit: " + e;
  for (const std::string& sql : change.statements)
    if (std::string e = Exec(c, sql); !e.empty() && m.failure.empty()) m.failure = "limit: " + e;
  if (std::string e = Exec(c, "COMMIT"); !e.empty() && m.failure.empty()) m.failure = "limit: " + e;
  m.seconds = Since(start);
  m.statements = static_cast<int64_t>(change.statements.size());
  m.ops = change.rows;
  m.digest = PostgresDigest(c);
  PQfinish(c);
  return m;
}

// ---- PostgreSQL: the generated payroll copied in, databases as templates ----

class Admin {
 public:
  explicit Admin(const std::string& server) : server_(server) {
    c_ = PQconnectdb((server + " dbname=postgres").c_str());
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("server: ") + PQerrorMessage(c_));
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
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
  // Where the relay joins the server: the unix socket the connection came
  // through, or its host:port.
  std::string Far() const {
    const std::string host = PQhost(c_) ? PQhost(c_) : "", port = PQport(c_) ? PQport(c_) : "";
    const std::string p = port.empty() ? "5432" : port;
    if (host.empty()) return "/var/run/postgresql/.s.PGSQL." + p;
    if (host.front() == '/') return host + "/.s.PGSQL." + p;
    return host + ":" + p;
  }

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
    if (sqlite3_prepare_v2(
            db, ("SELECT " + list + " FROM " + std::string(t.name) + " ORDER BY rowid").c_str(), -1,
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
            case '\\':
              chunk += "\\\\";
              break;
            case '\t':
              chunk += "\\t";
              break;
            case '\n':
              chunk += "\\n";
              break;
            case '\r':
              chunk += "\\r";
              break;
            default:
              chunk += ch;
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
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      Die("COPY " + std::string(t.name) + ": " + PQerrorMessage(c));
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
  for (const auto& [shape, n] : counts)
    std::printf("  %8lld  %s\n", static_cast<long long>(n), shape.c_str());
}

// Whether anything failed or left other rows than the run: the benchmark
// then ends with status 1, having shown every phase.
bool g_failed = false;

// One phase: the run, its floor and its limit, then every failure, and
// each bound whose tables differ from what the run left (`left`).
// `piped`, on PostgreSQL, is the pipelined replay, checked like the floor.
// The line of a run: the unrecorded run's time, memory and log, with the
// statements the recorded one counted (the same work) and the failures of
// either.
Measure Shown(Measure shown, const Measure& recorded) {
  shown.statements = recorded.statements;
  shown.ops = recorded.ops;
  if (shown.failure.empty()) shown.failure = recorded.failure;
  return shown;
}

// A PostgreSQL run's line of its link: loans a second, round trips and
// server CPU per loan, and against the run over the unix socket
// (`socket`, or none for that run itself).
void PrintLink(int64_t loans, const char* phase, const std::string& link, const Measure& m,
               const Measure* socket) {
  std::string cpu = "server CPU: cannot be read from /proc/" + std::to_string(m.server_pid) +
                    "/stat (not on this machine?)";
  if (m.server_cpu >= 0) {
    char b[64];
    std::snprintf(b, sizeof b, "%6.3f ms server CPU/loan", m.server_cpu * 1e3 / loans);
    cpu = b;
  }
  std::string against;
  if (socket && socket->seconds > 0) {
    char b[96];
    std::snprintf(b, sizeof b, "  %5.2fx the unix socket", m.seconds / socket->seconds);
    against = b;
  }
  if (m.relay_late_us >= 0) {
    char b[96];
    std::snprintf(b, sizeof b, "  (relay: each chunk %.0f us late on average)", m.relay_late_us);
    against += b;
  }
  std::printf("%-10s %7lld %-8s %-24s %8.2f s %9.0f loans/s %7.2f round trips/loan  %s%s\n", "",
              static_cast<long long>(loans), phase, link.c_str(), m.seconds, loans / m.seconds,
              static_cast<double>(m.round_trips) / static_cast<double>(loans), cpu.c_str(),
              against.c_str());
  if (!m.failure.empty()) {
    std::printf("    ! %s: %s\n", link.c_str(), m.failure.c_str());
    g_failed = true;
  }
  std::fflush(stdout);
}

void Print(const char* db, int64_t loans, const char* phase, const Measure& run,
           const Measure& left, const Measure& floor, const Measure& limit,
           const Measure* piped = nullptr) {
  auto ratio = [&](const Measure& m) { return m.seconds > 0 ? run.seconds / m.seconds : 0; };
  std::printf(
      "%-10s %7lld %-8s %8.2f s %9.0f loans/s %9.0f stmts/s %6lld MB %7.1f MB WAL"
      " | floor %7.2f s  ratio %5.2f | limit %6.3f s  ratio %6.1f\n",
      db, static_cast<long long>(loans), phase, run.seconds, loans / run.seconds,
      (run.statements + run.ops) / run.seconds, static_cast<long long>(run.rss_kb / 1024),
      run.wal_bytes / 1048576.0, floor.seconds, ratio(floor), limit.seconds, ratio(limit));
  if (piped)
    std::printf("%-10s %7lld %-8s %8s   pipelined replay %7.2f s  ratio %5.2f\n", "", 
                static_cast<long long>(loans), phase, "", piped->seconds, ratio(*piped));
  std::vector<std::string> failures;
  for (const Measure* m : {&run, &left, &floor, &limit, piped})
    if (m && !m->failure.empty()) failures.push_back(m->failure);
  if (left.digest.empty()) {
    failures.push_back("the tables the run left could not be summed up");
  } else {
    if (std::string d = Differing(floor.digest, left.digest, true); !d.empty())
      failures.push_back("the floor left other rows (or another write order) than the run in " + d);
    if (std::string d = piped ? Differing(piped->digest, left.digest, true) : std::string();
        !d.empty())
      failures.push_back(
          "the pipelined replay left other rows (or another write order) than the run in " + d);
    if (std::string d = Differing(limit.digest, left.digest, false); !d.empty())
      failures.push_back("the limit left other rows than the run in " + d);
  }
  for (const std::string& f : failures) std::printf("    ! %s\n", f.c_str());
  if (!failures.empty()) g_failed = true;
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::string dir = (fs::temp_directory_path() / "kvalt-bench").string();
  std::string server;
  for (const char* name : {"KVALT_BENCH_PG", "KVALT_TEST_PG"})
    if (const char* v = std::getenv(name); v && *v && server.empty()) server = v;
  bool sqlite_only = false, pg_only = false, network = false;
  double delay_ms = 0.25;
  const char* const usage =
      "usage: kvalt_close_bench [--loans 1000,10000,100000] [--dir DIR]\n"
      "         [--pg 'host=... user=...'] [--sqlite-only|--pg-only] [--network [--delay-ms MS]]\n"
      "\n"
      "A close and its reversal of generated payrolls of each size, on SQLite and, with --pg\n"
      "(or KVALT_BENCH_PG), on PostgreSQL, each against the same work replayed (the floor) and\n"
      "its net change written as sets (the limit). On PostgreSQL each run also shows its\n"
      "round trips per loan (the waits for the server the layer counts) and the server's\n"
      "CPU per loan (its session's process, from /proc: only when the server runs on this\n"
      "machine; the line says when it cannot be read).\n"
      "\n"
      "--network   runs every PostgreSQL close and reversal twice more, on copies of the\n"
      "            same database, through a relay on 127.0.0.1 that joins the server's\n"
      "            unix socket (or its host:port): with no delay (plain TCP) and with\n"
      "            --delay-ms each way (0.25 by default, 0.5 ms a round trip), each chunk\n"
      "            delayed by that time, chunks sent without waiting delayed together. Off\n"
      "            by default: at 8 or 9 round trips a loan, 100,000 loans over 0.5 ms\n"
      "            round trips take minutes longer each way.\n";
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
    } else if (a == "--network") {
      network = true;
    } else if (a == "--delay-ms") {
      const std::string v = value();
      char* end = nullptr;
      delay_ms = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(delay_ms >= 0) || delay_ms > 1000)
        Die("--delay-ms takes milliseconds from 0 to 1000, not " + v);
    } else if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else {
      std::fputs(usage, stderr);
      Die("unknown option " + a);
    }
  }
  if (network && (sqlite_only || server.empty()))
    Die("--network runs the PostgreSQL closes over a relay: give a server with --pg (or "
        "KVALT_BENCH_PG), without --sqlite-only");
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  fs::create_directories(dir);
  const std::string pid = std::to_string(getpid());
  std::printf(
      "%-10s %7s %-8s %10s %15s %15s %9s %14s | floor: the same work replayed"
      " | limit: the net change as sets\n",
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
      const std::string limit = dir + "/limit-" + pid + ".db";
      const std::string plain = dir + "/plain-" + pid + ".db";
      // A database file with its log, as the last connection left them.
      auto copy = [](const std::string& from, const std::string& to) {
        for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(to + sfx);
        fs::copy_file(from, to);
        if (fs::exists(from + "-wal")) fs::copy_file(from + "-wal", to + "-wal");
      };
      auto digest = [&](const std::string& path) {
        return InChild([&] { return SqliteDigestOf(path); });
      };
      // Each phase starts from `from`; the run works on `work`.
      // The time shown is the unrecorded run's, on a copy of its own; the
      // recorded run gives the floor its steps and the tables to check.
      auto phase = [&](const char* name, bool reverse, const std::string& rec) {
        copy(work, floor);
        copy(work, limit);
        copy(work, plain);
        Measure shown =
            InChild([&] { return RunClose(plain, reverse, std::string(), plain + "-wal"); });
        Measure run = InChild([&] { return RunClose(work, reverse, rec, work + "-wal"); });
        Measure left = digest(work);
        Measure fl = InChild([&] { return SqliteFloor(floor, rec); });
        Measure li = InChild([&] { return SqliteLimit(limit, work); });
        Print("SQLite", loans, name, Shown(shown, run), left, fl, li);
        if (std::getenv("KVALT_BENCH_SHAPES")) PrintShapes(rec);
      };
      copy(base, work);
      phase("forward", false, fwd_rec);
      phase("reverse", true, rev_rec);
      for (const std::string& p : {work, floor, limit, plain})
        for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(p + sfx);
    }
    if (!sqlite_only && !server.empty()) {
      Admin admin(server);
      const std::string b = "kvb_base_" + pid, w = "kvb_work_" + pid, fl = "kvb_floor_" + pid,
                        li = "kvb_limit_" + pid, pi = "kvb_piped_" + pid, pl = "kvb_plain_" + pid,
                        tc = "kvb_tcp_" + pid, de = "kvb_delayed_" + pid;
      const Link tcp{admin.Far(), 0}, delayed{admin.Far(), delay_ms};
      char delayed_name[64];
      std::snprintf(delayed_name, sizeof delayed_name, "relay %.3g ms each way", delay_ms);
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
      auto phase = [&](const char* name, bool reverse, const std::string& rec) {
        admin.Copy(w, fl);
        admin.Copy(w, li);
        admin.Copy(w, pi);
        admin.Copy(w, pl);
        if (network) {
          admin.Copy(w, tc);
          admin.Copy(w, de);
        }
        Measure shown =
            InChild([&] { return RunClose(admin.Target(pl), reverse, std::string(), ""); });
        Measure over_tcp, over_relay;
        if (network) {
          over_tcp =
              InChild([&] { return RunClose(admin.Target(tc), reverse, std::string(), "", &tcp); });
          over_relay = InChild(
              [&] { return RunClose(admin.Target(de), reverse, std::string(), "", &delayed); });
        }
        Measure run = InChild([&] { return RunClose(admin.Target(w), reverse, rec, ""); });
        Measure left = InChild([&] { return PostgresDigestOf(admin.Target(w)); });
        Measure f = InChild([&] { return PostgresFloor(admin.Target(fl), rec, false); });
        Measure p = InChild([&] { return PostgresFloor(admin.Target(pi), rec, true); });
        Measure l = InChild([&] { return PostgresLimit(admin.Target(li), admin.Target(w)); });
        Print("PostgreSQL", loans, name, Shown(shown, run), left, f, l, &p);
        PrintLink(loans, name, "unix socket", shown, nullptr);
        if (network) {
          PrintLink(loans, name, "TCP (relay, no delay)", over_tcp, &shown);
          PrintLink(loans, name, delayed_name, over_relay, &shown);
        }
      };
      admin.Copy(b, w);
      phase("forward", false, fwd_rec);
      phase("reverse", true, rev_rec);
      for (const std::string& d : {w, fl, li, pi, pl, tc, de, b})
        admin.Exec("DROP DATABASE IF EXISTS " + d);
    }
    // KVALT_BENCH_KEEP keeps the recordings, to look into what a close did.
    if (!std::getenv("KVALT_BENCH_KEEP")) {
      fs::remove(fwd_rec);
      fs::remove(rev_rec);
    }
    fs::remove(base);
  }
  if (g_failed) {
    std::fprintf(stderr, "close_bench: a run failed, or a bound left other rows than the run\n");
    return 1;
  }
  return 0;
}
