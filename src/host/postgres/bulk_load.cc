// The bulk load of a PostgreSQL database: each table's rows gathered in the
// text form of COPY, a record buffer read through the dictionary, and sent a
// batch at a time inside one transaction, the indexes built at the end.
#include "host/postgres/bulk_load.h"

#include <array>

#include "host/postgres/connection.h"
#include "host/postgres/lock_watch.h"
#include "host/db/schema.h"

namespace kvalt::postgres {
namespace {

// A table's batch is sent once it holds this many bytes: large enough that
// the round trips do not count, small enough to hold little memory.
constexpr std::size_t kBatchBytes = 1 << 20;

class PostgresBulkLoad final : public BulkLoad {
 public:
  PostgresBulkLoad(PGconn* conn, std::string where) : conn_(conn), where_(std::move(where)) {}

  ~PostgresBulkLoad() override {
    if (open_) Result(PQexec(conn_, "ROLLBACK"));
  }

  std::string Begin() {
    if (std::string e = Exec("BEGIN"); !e.empty())
      return "cannot start writing into " + where_ + ": " + e;
    open_ = true;
    // The secondary indexes are built once at the end instead of row by
    // row; inside the transaction, so that a rollback brings them back.
    for (const IndexDef& ix : Indexes())
      if (std::string e = Exec("DROP INDEX IF EXISTS " + std::string(ix.name)); !e.empty())
        return "cannot start writing into " + where_ + ": " + e;
    return {};
  }

  std::string Insert(Table t, const void* row,
                     std::initializer_list<std::string_view> extra) override {
    if (!failed_.empty()) return failed_;
    if (!open_) return failed_ = "the load into " + where_ + " has finished";
    const TableDef& d = Dictionary(t);
    std::string& out = batch_[static_cast<std::size_t>(t)];
    bool first = true;
    auto field = [&](std::string_view v) {
      if (!first) out += '\t';
      first = false;
      for (char c : v) {
        switch (c) {
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          default: out += c;
        }
      }
    };
    const std::size_t was = out.size();
    auto nul = [&](const Column& c) {
      out.resize(was);
      return failed_ = "cannot insert into " + std::string(d.name) + ": column " +
                       std::string(c.name) + " holds a NUL character, which the database "
                       "cannot store";
    };
    for (const Column& c : d.columns) {
      switch (c.type) {
        case ColType::CSTRING:
        case ColType::STRING: {
          std::string_view v = TextOf(c, row);
          if (v.find('\0') != std::string_view::npos) return nul(c);
          field(v);
          break;
        }
        case ColType::DATE: field(DateParam(static_cast<Date>(IntegerOf(c, row)))); break;
        case ColType::REAL: field(RealParam(RealOf(c, row))); break;
        default: field(std::to_string(IntegerOf(c, row))); break;
      }
    }
    auto value = extra.begin();
    for (const Column& c : d.statement_only) {
      if (FilledByDatabase(c.type)) continue;
      std::string_view v = value != extra.end() ? *value++ : std::string_view();
      if (v.find('\0') != std::string_view::npos) return nul(c);
      if (c.type == ColType::DATE && v.empty())
        field(kNoDate);
      else if (c.type != ColType::CSTRING && c.type != ColType::STRING && v.empty())
        field("0");
      else
        field(v);
    }
    if (value != extra.end()) {
      out.resize(was);
      return failed_ = "cannot insert into " + std::string(d.name) +
                       ": more values than the table has columns";
    }
    out += '\n';
    if (out.size() >= kBatchBytes) return Send(t);
    return {};
  }

  std::string Finish() override {
    if (!failed_.empty()) return failed_;
    if (!open_) return failed_ = "the load into " + where_ + " has finished";
    for (const TableDef& d : AllTables())
      if (std::string e = Send(d.table); !e.empty()) return e;
    for (const std::string& sql : IndexStatements())
      if (std::string e = Exec(sql); !e.empty())
        return failed_ = "cannot build the indexes of " + where_ + ": " + e;
    if (std::string e = Exec("COMMIT"); !e.empty())
      return failed_ = "cannot commit the rows written into " + where_ + ": " + e;
    open_ = false;
    return {};
  }

 private:
  std::string Exec(const std::string& sql) {
    Blocked blocked(conn_);
    CountRoundTrip();
    Result r(PQexec(conn_, sql.c_str()));
    if (Succeeded(r.get())) return {};
    return FailureOf(conn_, r.get()).message;
  }

  // Sends the rows gathered for `t` with one COPY.
  std::string Send(Table t) {
    std::string& rows = batch_[static_cast<std::size_t>(t)];
    if (rows.empty()) return {};
    const TableDef& d = Dictionary(t);
    std::string cols;
    for (const Column& c : d.columns) cols += (cols.empty() ? "" : ", ") + std::string(c.name);
    for (const Column& c : d.statement_only)
      if (!FilledByDatabase(c.type)) cols += ", " + std::string(c.name);
    const std::string copy = "COPY " + std::string(d.name) + " (" + cols + ") FROM STDIN";
    auto fail = [&](const std::string& why) {
      return failed_ = "cannot insert into " + std::string(d.name) + ": " + why;
    };
    Blocked blocked(conn_);
    // One wait for the server to take the COPY, one for its outcome.
    CountRoundTrip();
    Result start(PQexec(conn_, copy.c_str()));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN)
      return fail(FailureOf(conn_, start.get()).message);
    if (PQputCopyData(conn_, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(conn_, nullptr) != 1) {
      std::string why = PQerrorMessage(conn_);
      while (Result(PQgetResult(conn_))) {
      }
      return fail(why);
    }
    rows.clear();
    CountRoundTrip();
    std::string why;
    // The COPY's outcome, then the null that ends its results.
    while (Result r{PQgetResult(conn_)}) {
      if (!Succeeded(r.get()) && why.empty()) why = FailureOf(conn_, r.get()).message;
    }
    if (!why.empty()) return fail(why);
    return {};
  }

  PGconn* conn_;
  std::string where_;
  std::array<std::string, kTableCount> batch_{};
  std::string failed_;
  bool open_ = false;  // the load's transaction is open
};

}  // namespace

std::unique_ptr<BulkLoad> StartBulkLoad(PGconn* conn, const std::string& where,
                                        std::string& error) {
  auto load = std::make_unique<PostgresBulkLoad>(conn, where);
  error = load->Begin();
  if (!error.empty()) return nullptr;
  return load;
}

}  // namespace kvalt::postgres
