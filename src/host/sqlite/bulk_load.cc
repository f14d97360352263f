// The bulk load of a SQLite database: one prepared insert per table, bound
// column by column from a record buffer through the dictionary, all in one
// transaction, so that a large demo payroll is made quickly.
#include "host/sqlite/bulk_load.h"

#include <array>
#include <charconv>
#include <vector>

#include "data/dates.h"
#include "host/db/schema.h"
#include "host/sqlite/connection.h"

namespace kvalt::sqlite {
namespace {

// A stored date, 'YYYY-MM-DD' or '' for no date, written into `out`;
// returns its length. A load writes millions of them.
int IsoInto(Date d, char* out) {
  if (d == 0) return 0;
  CivilDate c = ToCivil(d);
  auto put = [&](int at, int v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, c.year, 4);
  out[4] = '-';
  put(5, c.month, 2);
  out[7] = '-';
  put(8, c.day, 2);
  return 10;
}

bool IsText(ColType t) {
  return t == ColType::CSTRING || t == ColType::STRING || t == ColType::DATE;
}

class SqliteBulkLoad final : public BulkLoad {
 public:
  SqliteBulkLoad(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  ~SqliteBulkLoad() override {
    if (open_) ExecAll(db_, "ROLLBACK");
    if (begun_) Restore();
  }

  std::string Begin() {
    // The cache as the connection had it, to give back when done.
    int rc;
    if (Stmt s = Prepare(db_, "PRAGMA cache_size", rc); s && sqlite3_step(s.get()) == SQLITE_ROW)
      cache_pages_ = sqlite3_column_int64(s.get(), 0);
    // A load into new tables: a rollback journal holds next to nothing for
    // pages that did not exist (the log would hold every page twice), and
    // no write needs syncing before the commit. The switch needs the file
    // to itself; while another connection has it open the mode stays WAL,
    // which is slower and no less safe.
    begun_ = true;
    ExecAll(db_, "PRAGMA journal_mode = DELETE");
    if (ExecAll(db_, "PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; BEGIN IMMEDIATE") !=
        SQLITE_OK)
      return "cannot start writing into " + path_ + ": " + sqlite3_errmsg(db_);
    open_ = true;
    // The secondary indexes are built once at the end instead of row by
    // row; inside the transaction, so that a rollback brings them back.
    std::string drop;
    for (const IndexDef& ix : Indexes()) drop += "DROP INDEX IF EXISTS " + std::string(ix.name) + ";";
    if (ExecAll(db_, drop) != SQLITE_OK)
      return "cannot start writing into " + path_ + ": " + sqlite3_errmsg(db_);
    return {};
  }

  std::string Insert(Table t, const void* row,
                     std::initializer_list<std::string_view> extra) override {
    if (!failed_.empty()) return failed_;
    if (!open_) return failed_ = "the load into " + path_ + " has finished";
    Insertion& in = ins_[static_cast<std::size_t>(t)];
    const TableDef& d = Dictionary(t);
    if (!in.stmt && !PrepareInsert(d, in)) return failed_;
    sqlite3_stmt* s = in.stmt.get();
    // Values are bound without a copy: the row, the extra texts and the
    // date texts stay put until the step below has used them.
    int at = 1;
    for (const Column& c : d.columns) {
      switch (c.type) {
        case ColType::CSTRING:
        case ColType::STRING: {
          std::string_view v = TextOf(c, row);
          sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
          break;
        }
        case ColType::DATE: {
          char* text = in.dates[static_cast<std::size_t>(at)].data();
          int n = IsoInto(static_cast<Date>(IntegerOf(c, row)), text);
          sqlite3_bind_text(s, at, text, n, SQLITE_STATIC);
          break;
        }
        case ColType::REAL: sqlite3_bind_double(s, at, RealOf(c, row)); break;
        default: sqlite3_bind_int64(s, at, IntegerOf(c, row)); break;
      }
      ++at;
    }
    auto value = extra.begin();
    for (const Column& c : d.statement_only) {
      if (FilledByDatabase(c.type)) continue;
      std::string_view v = value != extra.end() ? *value++ : std::string_view();
      if (IsText(c.type)) {
        sqlite3_bind_text(s, at++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        continue;
      }
      int64_t n = 0;
      if (!v.empty() && std::from_chars(v.data(), v.data() + v.size(), n).ptr != v.data() + v.size())
        return failed_ = "cannot insert into " + std::string(d.name) + ": column " +
                         std::string(c.name) + " takes a whole number, not '" + std::string(v) +
                         "'";
      sqlite3_bind_int64(s, at++, n);
    }
    if (value != extra.end())
      return failed_ = "cannot insert into " + std::string(d.name) +
                       ": more values than the table has columns";
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
      return failed_ = "cannot insert into " + std::string(d.name) + ": " + sqlite3_errmsg(db_);
    return {};
  }

  std::string Finish() override {
    if (!failed_.empty()) return failed_;
    if (!open_) return failed_ = "the load into " + path_ + " has finished";
    ins_ = {};
    std::string build;
    for (const std::string& sql : IndexStatements()) build += sql + ";";
    if (ExecAll(db_, build) != SQLITE_OK)
      return failed_ = "cannot build the indexes of " + path_ + ": " + sqlite3_errmsg(db_);
    if (ExecAll(db_, "COMMIT") != SQLITE_OK)
      return failed_ = "cannot commit the rows written into " + path_ + ": " + sqlite3_errmsg(db_);
    open_ = false;
    if (std::string e = Restore(); !e.empty())
      return failed_ = "the rows are committed, but " + e;
    return {};
  }

 private:
  struct Insertion {
    Stmt stmt;
    std::vector<std::array<char, 12>> dates;  // by parameter number
  };

  bool PrepareInsert(const TableDef& d, Insertion& in) {
    std::string cols, marks;
    auto add = [&](const Column& c) {
      cols += (cols.empty() ? "" : ", ") + std::string(c.name);
      marks += marks.empty() ? "?" : ", ?";
    };
    for (const Column& c : d.columns) add(c);
    for (const Column& c : d.statement_only)
      if (!FilledByDatabase(c.type)) add(c);
    int rc;
    in.stmt = sqlite::Prepare(
        db_, "INSERT INTO " + std::string(d.name) + " (" + cols + ") VALUES (" + marks + ")", rc);
    if (!in.stmt) {
      failed_ = "cannot prepare the insert into " + std::string(d.name) + ": " +
                sqlite3_errmsg(db_);
      return false;
    }
    in.dates.resize(d.columns.size() + d.statement_only.size() + 1);
    return true;
  }

  // The database goes back to the journal mode and settings the host uses.
  std::string Restore() {
    begun_ = false;
    const std::string pragmas =
        std::string(kWorkingPragmas) + "PRAGMA cache_size = " + std::to_string(cache_pages_);
    if (ExecAll(db_, pragmas) != SQLITE_OK)
      return "cannot return " + path_ + " to its journal mode: " + sqlite3_errmsg(db_);
    return {};
  }

  sqlite3* db_;
  std::string path_;
  std::array<Insertion, kTableCount> ins_{};
  std::string failed_;
  int64_t cache_pages_ = -2000;
  bool begun_ = false;  // the connection's settings are the load's
  bool open_ = false;   // the load's transaction is open
};

}  // namespace

std::unique_ptr<BulkLoad> StartBulkLoad(sqlite3* db, const std::string& path,
                                        std::string& error) {
  auto load = std::make_unique<SqliteBulkLoad>(db, path);
  error = load->Begin();
  if (!error.empty()) return nullptr;
  return load;
}

}  // namespace kvalt::sqlite
