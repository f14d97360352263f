// Opening a SQLite database for the host: pragmas, schema, checks, and the
// plain statements the host runs outside the close.
#include "host/sqlite/backend.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "data/text.h"
#include "host/db/run_lock.h"
#include "host/db/schema.h"
#include "host/db/schema_check.h"
#include "host/db/stream_lines.h"
#include "host/sqlite/bulk_load.h"
#include "host/sqlite/connection.h"
#include "host/sqlite/settings.h"
#include "host/sqlite/tables.h"

namespace kvalt::sqlite {
namespace {

// What a column's record field can hold, as the check the table itself
// keeps, so that another program's insert or update of a value the close
// could not read back as stored (the payroll host, sqlite3, an import) is
// refused by the database when it is written, not found by a close later.
// SQLite keeps any value in any column whatever its declared type, so each
// check also names the kind of value the column stores.
std::string FitCheck(const Column& c) {
  const std::string n(c.name);
  const std::string named = " CONSTRAINT " + FitCheckName(c) + " CHECK (";
  switch (c.type) {
    case ColType::CSTRING:
    case ColType::STRING: {
      // Trailing blanks count for nothing anywhere in kvalt (reads clip
      // them, comparisons ignore them through COLLATE RTRIM), so text
      // padded beyond its width still fits; the width is in bytes, as the
      // field holds them, and a NUL byte is refused, which no field keeps.
      // Text within its width is let through before any blank is cut.
      const std::string bytes = std::to_string(TextCapacity(c));
      return named + "typeof(" + n + ") = 'text' AND (length(CAST(" + n + " AS BLOB)) <= " +
             bytes + " OR length(CAST(rtrim(" + n + ", ' ') AS BLOB)) <= " + bytes +
             ") AND instr(CAST(" + n + " AS BLOB), x'00') = 0)";
    }
    case ColType::TEXT:
      // Text of any length, but text, and without a NUL byte.
      return named + "typeof(" + n + ") = 'text' AND instr(CAST(" + n + " AS BLOB), x'00') = 0)";
    case ColType::DATE: {
      // 'YYYY-MM-DD' of a day of the calendar, or '' (no date); trailing
      // blanks count for nothing here either, and '' compares equal to
      // blanks by the column's RTRIM collation. date() with a modifier
      // works the day out again from its number, so a day past the
      // month's end (2026-02-30) reads back otherwise and is refused, as
      // it is on reading; 1799-12-31 is the day that stands for no date,
      // which a stored date cannot be. No date and a date without blanks,
      // nearly every value, are told first, as inserts pay for the check.
      const std::string shape = " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'";
      auto same_day = [](const std::string& v) {
        return "date(" + v + ", '+0 days') IS " + v + " AND " + v + " <> '1799-12-31'";
      };
      const std::string clipped = "rtrim(" + n + ", ' ')";
      return named + "typeof(" + n + ") = 'text' AND CASE WHEN " + n + " = '' THEN 1 WHEN " + n +
             shape + " THEN " + same_day(n) + " ELSE " + clipped + shape + " AND " +
             same_day(clipped) + " END)";
    }
    case ColType::REAL:
      // A number, and finite: SQLite stores NaN as NULL, which NOT NULL
      // refuses, and 9e999 is its literal of infinity.
      return named + "typeof(" + n + ") IN ('real', 'integer') AND " + n + " > -9e999 AND " + n +
             " < 9e999)";
    case ColType::LONG:
      return named + "typeof(" + n + ") = 'integer' AND " + n +
             " BETWEEN -2147483648 AND 2147483647)";
    case ColType::SHORT:
      return named + "typeof(" + n + ") = 'integer' AND " + n + " BETWEEN -32768 AND 32767)";
    case ColType::BYTE:
      return named + "typeof(" + n + ") = 'integer' AND " + n + " BETWEEN 0 AND 255)";
    case ColType::SERIAL:
    case ColType::WRITE_ORDER: return {};  // the rowid, an integer always
  }
  return {};
}

std::string ColumnSql(const Column& c) {
  std::string name(c.name);
  switch (c.type) {
    case ColType::CSTRING:
    case ColType::STRING:
    case ColType::DATE:
    case ColType::TEXT: return name + " TEXT NOT NULL DEFAULT '' COLLATE RTRIM" + FitCheck(c);
    case ColType::REAL: return name + " REAL NOT NULL DEFAULT 0" + FitCheck(c);
    case ColType::SERIAL: return name + " INTEGER PRIMARY KEY";
    case ColType::WRITE_ORDER: return {};  // the rowid
    default: return name + " INTEGER NOT NULL DEFAULT 0" + FitCheck(c);
  }
}

}  // namespace

constinit const Dialect kDialect{Dialect::Marks::kQuestion, Dialect::Lexis::kSqlite,
                                 Dialect::WriteOrder::kRowid, &ColumnSql};

namespace {

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(Db db, Records& records, std::string path, std::string real)
      : db_(std::move(db)),
        tables_(db_.get(), records),
        settings_(db_.get()),
        path_(std::move(path)),
        real_(std::move(real)) {}

  TableLayer& tables() override { return tables_; }
  void SetTraceRun(std::string_view run_id) override { tables_.SetTraceRun(run_id); }
  SettingsStore& settings() override { return settings_; }

  std::string CreateSchema() override {
    // A trace table made before the run stamp gets it at its end (SQLite
    // has no ADD COLUMN IF NOT EXISTS); its lines are then of no run.
    std::string added;
    for (const TableDef& t : AllTables()) {
      const Column* stamp = RunStampOf(t);
      if (!stamp) continue;
      // Names from the dictionary, never from outside.
      const std::string table(t.name), column(stamp->name);
      std::string error;
      const std::string sql =
          "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table +
          "'), (SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column +
          "' COLLATE NOCASE)";
      const auto found = Query(sql, error);
      if (!error.empty()) return "cannot create the tables: " + error;
      if (!found.empty() && found[0].size() == 2 && found[0][0] != "0" && found[0][1] == "0")
        added += "ALTER TABLE " + table + " ADD COLUMN " + ColumnSql(*stamp) + ";";
    }
    std::string all = "BEGIN;";
    for (const std::string& s : SchemaStatements(kDialect)) all += s + ";";
    all += added + "COMMIT;";
    if (ExecAll(db_.get(), all) != SQLITE_OK) {
      std::string e = sqlite3_errmsg(db_.get());
      ExecAll(db_.get(), "ROLLBACK");
      return "cannot create the tables: " + e;
    }
    return {};
  }

  std::string CheckSchema() override {
    std::string error;
    auto rows = Query("SELECT name FROM sqlite_master WHERE type = 'table'", error);
    if (!error.empty()) return error;
    auto has = [&](std::string_view name) {
      for (auto& r : rows)
        if (!r.empty() && r[0] == name) return true;
      return false;
    };
    for (const TableDef& t : AllTables())
      if (!has(t.name))
        return "table " + std::string(t.name) + " is missing from " + path_ +
               CommandAdvice((t.table == Table::VSV
                                  ? " (create it with: kvalt init --db "
                                  : " (create the tables with: kvalt init --db ") +
                             path_ + ")");
    // Table names come from the dictionary, never from outside.
    return CheckStoredTables(
        [&](std::string_view table, std::string& e) {
          StoredTable s;
          const std::string name(table);
          for (auto& r : Query("SELECT name FROM pragma_table_info('" + name + "') ORDER BY cid", e))
            s.columns.push_back(r[0]);
          std::string no_rowid;
          Query("SELECT rowid FROM " + name + " LIMIT 0", no_rowid);
          s.rowid = no_rowid.empty();
          std::string last;
          for (auto& r : Query("SELECT il.name, ii.name FROM pragma_index_list('" + name +
                                   "') il, pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 "
                                   "ORDER BY il.name, ii.seqno",
                               e)) {
            if (s.unique_keys.empty() || r[0] != last) s.unique_keys.emplace_back();
            s.unique_keys.back().push_back(r[1]);
            last = r[0];
          }
          return s;
        },
        path_,
        CommandAdvice(" (kvalt init --db " + path_ +
                      " makes the tables kvalt needs in a new database)"),
        kDialect);
  }

  std::string Exec(std::string_view sql) override {
    if (ExecAll(db_.get(), std::string(sql)) != SQLITE_OK) return sqlite3_errmsg(db_.get());
    return {};
  }

  std::vector<std::vector<std::string>> Query(std::string_view sql,
                                              std::string& error) override {
    error.clear();
    std::vector<std::vector<std::string>> rows;
    int rc;
    Stmt s = Prepare(db_.get(), sql, rc);
    if (!s) {
      error = sqlite3_errmsg(db_.get());
      return rows;
    }
    int n = sqlite3_column_count(s.get());
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      auto& r = rows.emplace_back();
      for (int i = 0; i < n; ++i) r.push_back(ColumnText(s.get(), i));
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_.get());
    return rows;
  }

  std::string Describe() const override { return "SQLite database " + path_; }
  const Dialect& dialect() const override { return kDialect; }
  std::unique_ptr<BulkLoad> StartBulkLoad(std::string& error) override {
    return sqlite::StartBulkLoad(db_.get(), path_, error);
  }

  std::string Begin(TransactionKind kind) override {
    // The host's transaction takes over from a group the layer holds open.
    if (std::string e = tables_.Flush(); !e.empty()) return e;
    // A writing transaction takes the write lock at once: one begun deferred
    // could find at its first write that another process had committed since
    // its first read, and be refused without waiting.
    const char* sql = kind == TransactionKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    if (ExecAll(db_.get(), sql) != SQLITE_OK)
      return "cannot begin a transaction on " + path_ + ": " + sqlite3_errmsg(db_.get());
    return {};
  }

  std::string Rollback() override {
    std::string error;
    if (ExecAll(db_.get(), "ROLLBACK") != SQLITE_OK)
      error = "cannot roll back the transaction on " + path_ + ": " + sqlite3_errmsg(db_.get());
    tables_.ForgetResults();
    return error;
  }

  void SetGroupCommit(bool on) override { tables_.SetGroupCommit(on); }

  // Beside the file's real path: a run through a symbolic link meets the
  // lock of a run by the file's own name.
  std::string LockRun(const std::string& key, std::unique_ptr<RunLock>& held) override {
    return TakeFileRunLock(real_ + "-kvalt-runs", real_, key, held);
  }
  std::vector<std::string> Files() const override {
    std::vector<std::string> files;
    for (const std::string* base : {&path_, &real_})
      for (const char* suffix : {"", "-wal", "-shm", "-journal", "-kvalt-runs"})
        files.push_back(*base + suffix);
    return files;
  }

  std::string SynchronousCommits() override {
    if (std::string e = tables_.Flush(); !e.empty()) return e;
    // FULL syncs the log at every commit; the first sync carries every
    // commit before it.
    if (ExecAll(db_.get(), "PRAGMA synchronous = FULL") != SQLITE_OK)
      return "cannot make the commits on " + path_ +
             " wait for the disk: " + sqlite3_errmsg(db_.get());
    return {};
  }
  std::string TargetForCommand() const override { return path_; }
  std::string Broken() const override { return tables_.broken(); }

  TransactionState Transaction() const override {
    return sqlite3_get_autocommit(db_.get()) ? TransactionState::kNone : TransactionState::kOpen;
  }

 private:
  Db db_;
  Tables tables_;
  SettingsTable settings_;
  std::string path_;
  std::string real_;  // with every symbolic link resolved
};

// Waits up to ten seconds for a lock (or the milliseconds that
// KVALT_SQLITE_BUSY_MS gives, for tests of a busy database), polling every
// millisecond: a close that commits in groups leaves the write lock free
// only for a moment between them, which SQLite's own backing-off wait would
// mostly miss.
// A wait of more than a second is told once, on the error stream, so that a
// run held up by another does not look hung. A thread waits for one lock at
// a time, so the start of its wait is kept per thread: SQLite calls the
// handler with tries 0 at the start of each wait.
thread_local std::chrono::steady_clock::time_point wait_began;
thread_local bool wait_told = false;

void WaitForLocks(sqlite3* raw) {
  intptr_t wait_ms = 10000;
  if (const char* v = std::getenv("KVALT_SQLITE_BUSY_MS"); v && *v && ToWhole(v) >= 0)
    wait_ms = static_cast<intptr_t>(std::min<int64_t>(ToWhole(v), 3'600'000));
  sqlite3_busy_handler(
      raw,
      [](void* bound, int tries) {
        const intptr_t limit = reinterpret_cast<intptr_t>(bound);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0) {
          wait_began = now;
          wait_told = false;
        }
        if (!wait_told && limit > 1000 && now - wait_began >= std::chrono::seconds(1)) {
          wait_told = true;
          // Through the progress line's lock: it is taken away first.
          WriteLine(stderr,
                    "kvalt: waiting for the database lock another run or connection holds "
                    "(for about " +
                        std::to_string(limit / 1000) + " s at most)");
        }
        return tries < limit ? (sqlite3_sleep(1), 1) : 0;
      },
      reinterpret_cast<void*>(wait_ms));
}

std::string MissingText(const std::string& target) {
  std::string s = "database " + target + " does not exist" +
                  CommandAdvice(" (create it with: kvalt init --db " + target + ")");
  // A bare word is how psql names a database: kvalt takes it for a file.
  const bool word = !target.empty() && target.find_first_of("/.") == std::string::npos &&
                    std::all_of(target.begin(), target.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                    });
  if (word)
    s += ": kvalt takes " + target + " for a SQLite file, and there is no such file; a " +
         "PostgreSQL database is written postgresql:///" + target + " (or postgresql://" +
         "user@host/" + target + ")";
  return s;
}

std::string HardLinks(const std::string& target) {
  struct stat st = {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // SQLite keeps its log and its locks beside the name a file is opened
    // by: runs through two names would each keep a log of their own, and
    // the checkpoint of one writes over the pages of the other.
    return "database " + target + " has " + std::to_string(st.st_nlink) +
           " hard links (names in the file system): SQLite would keep a separate log and "
           "separate locks for each name, so that runs through two names could damage the "
           "file and two closes of one period could run at once. It is refused; nothing was "
           "written. Keep a single name for the file (remove the other links, or copy the "
           "file to a name of its own)";
  }
  return {};
}

// SQLite makes the log and the shared-memory index beside a database with
// the database's own permissions, and keeps the index once made: a run on
// a file read-only for the moment (refused, or only reading) would leave
// them read-only, and once the file is writable again every run would fail
// on them. The ones this user owns are made writable for their owner.
void MendCompanions(const std::string& real) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = real + suffix;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & S_IWUSR) == 0)
      (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

}  // namespace

std::string CheckUnwritten(const std::string& target, Records& records) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(target, ec)) return MissingText(target);
  if (std::string e = HardLinks(target); !e.empty()) return e;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == 0 && !ec)
    return "database " + target +
           " is an empty file, not a kvalt database; it is refused and was left as it was" +
           CommandAdvice(" (make the tables with: kvalt init --db " + target + ")");
  std::string real = fs::weakly_canonical(target, ec).string();
  if (ec || real.empty()) real = target;
  // Read-only: the pragmas of a working connection would already change
  // the file (the switch to WAL), and the file may be another program's.
  // Without a log or journal beside it the file alone is the database, and
  // is read as unchanging: a plain read-only connection to a file in WAL
  // mode would leave a new log and index beside it.
  const bool alone = !fs::exists(real + "-wal", ec) && !fs::exists(real + "-journal", ec);
  std::string name = real;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (alone) {
    name = "file:";
    for (unsigned char c : real) {
      static const char hex[] = "0123456789ABCDEF";
      if (std::isalnum(c) || std::strchr("/._-~", c)) {
        name += static_cast<char>(c);
      } else {
        name += '%';
        name += hex[c >> 4];
        name += hex[c & 15];
      }
    }
    name += "?mode=ro&immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* raw = nullptr;
  int rc = OpenConnection(name, flags, &raw);
  Db db(raw);
  if (rc != SQLITE_OK)
    return "cannot open database " + target + ": " +
           (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  WaitForLocks(raw);
  SqliteBackend reader(std::move(db), records, target, real);
  std::string error;
  auto names = reader.Query("SELECT name FROM sqlite_master WHERE type = 'table'", error);
  MendCompanions(real);
  if (!error.empty())
    return "cannot use database " + target + ": " + error +
           "; it is refused and was left as it was";
  bool any = false;
  // The settings table alone, a name other programs use too, makes no
  // kvalt database.
  for (const TableDef& t : AllTables())
    for (auto& r : names) any = any || (t.table != Table::VSV && !r.empty() && r[0] == t.name);
  if (!any)
    return "database " + target + " is not a kvalt database: table " +
           std::string(AllTables().front().name) +
           " is missing, and every other table of kvalt's; it is refused and was left as it was";
  std::string e = reader.CheckSchema();
  if (e.empty()) return {};
  return e + "; it is refused and was left as it was";
}

std::unique_ptr<Backend> Open(const std::string& target, Records& records, OpenMode mode,
                              std::string& error) {
  error.clear();
  if (mode == OpenMode::kExisting && !std::filesystem::exists(target)) {
    error = MissingText(target);
    return nullptr;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string real = fs::weakly_canonical(target, ec).string();
  if (ec || real.empty()) real = target;
  if (std::string e = HardLinks(target); !e.empty()) {
    error = e;
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
              (mode == OpenMode::kCreate ? SQLITE_OPEN_CREATE : 0);
  // By its real path, so that the log sits beside the file whatever link
  // named it.
  int rc = OpenConnection(real, flags, &raw);
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open database " + target + ": " +
            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  WaitForLocks(raw);
  // The first query also proves that the file is a database at all.
  const int pragmas = ExecAll(raw, kWorkingPragmas);
  MendCompanions(real);
  if (pragmas != SQLITE_OK) {
    error = "cannot use database " + target + ": " + sqlite3_errmsg(raw);
    return nullptr;
  }
  return std::make_unique<SqliteBackend>(std::move(db), records, target, real);
}

}  // namespace kvalt::sqlite
