// PostgreSQL table layer: statements as prepared shapes, their rows fetched
// whole inside a unit and held in a cursor read in batches outside one;
// keyed reads and the writes of the current row as prepared statements,
// each operation replacing the error state.
#include "host/postgres/tables.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "data/dates.h"
#include "host/db/lossless.h"
#include "host/postgres/backend.h"
#include "host/postgres/lock_watch.h"
#include "host/db/row_statements.h"
#include "host/db/schema.h"
#include "host/db/statement_shape.h"

namespace kvalt::postgres {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a statement produces rows that a cursor can hold: its first word,
// past blanks, comments and opening parentheses, starts a query.
bool IsQuery(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      std::size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word = Lower(sql.substr(i, j - i));
  return word == "select" || word == "values" || word == "table" || word == "with";
}

// A double as the SQLite backend shows one in a text column, so that a
// number read into text reads the same on both.
std::string RealForText(const char* v) {
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || *end) return v;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::string s = buf;
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

bool IsNumberType(Oid type) {
  return type == kInt2Oid || type == kInt4Oid || type == kInt8Oid || type == kFloat4Oid ||
         type == kFloat8Oid || type == kNumericOid;
}

// `v` read as a number only when the whole of it is one, the way a number
// column would have taken it: strtod alone takes "12,50" as 12 and skips
// leading blanks, and a value cut so would be written back as it read.
bool StrictReal(const char* v, double& out) {
  if (!*v || std::isspace(static_cast<unsigned char>(*v))) return false;
  if (std::strpbrk(v, "xX")) return false;  // no hexadecimal, which a column never gives
  char* end = nullptr;
  out = std::strtod(v, &end);
  return end != v && !*end;
}

// A value read into a whole-number field: `whole` is what the field gets,
// and the result why it cannot hold `v` as stored (empty when it can).
std::string WholeRead(const Column& c, const char* v, Oid type, int64_t& whole) {
  whole = 0;
  const bool integer = type == kInt2Oid || type == kInt4Oid || type == kInt8Oid;
  if (integer || !IsNumberType(type)) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (*v && !std::isspace(static_cast<unsigned char>(*v)) && end != v && !*end && errno == 0) {
      whole = n;
      return WholeLoss(c, whole);
    }
  }
  double d = 0;
  // Text (a table another program made) counts only as a plain decimal.
  if (IsNumberType(type) ? !StrictReal(v, d) : !PlainDecimal(v, d))
    return KindLoss(c, "the text " + Shown(v) + " where a number belongs");
  // A numeric or float column, or text holding a decimal: whole only when
  // it has no fraction and fits a 64-bit number at all.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return KindLoss(c, std::string("the number ") + v + " where a whole number belongs");
  whole = static_cast<int64_t>(d);
  if (static_cast<double>(whole) != d)
    return KindLoss(c, std::string("the fraction ") + v + " where a whole number belongs");
  return WholeLoss(c, whole);
}

// A write of one row sent ahead, made to fail when it finds no row: its
// answer is read only after the commit sent with it, and a write that
// found nothing spoils nothing on the server. The division by the count of
// rows written fails (22012) when there were none.
std::string OneRowOrFailing(const std::string& write) {
  return "WITH written AS (" + write + " RETURNING 1) SELECT 1 / COUNT(*) FROM written";
}
inline constexpr std::string_view kNoRowWritten = "22012";

}  // namespace

Tables::Tables(PGconn* conn, Records& records) : conn_(conn), records_(records) {}

std::string Tables::CursorName(Table t) const {
  return "kv_result_" + Lower(Dictionary(t).name);
}

bool Tables::Usable(bool write) {
  // Any operation but a write that may be sent ahead needs the answers of
  // the writes sent ahead first, in order: a read then sees them, and a
  // failure among them is told before anything else is done.
  // Outside a unit only the writes of a batch's kept units may be
  // outstanding: they are answered before the operation, which may use the
  // connection as it would without them.
  if (pipelined_ && (!write || unit_ == Unit::kNone)) ConfirmAhead();
  if (!lost_ && PQstatus(conn_) == CONNECTION_BAD) {
    lost_ = true;
    lost_failure_ = FailureOf(conn_, nullptr);
  }
  if (lost_) {
    Fail("operation refused", lost_failure_);
    return false;
  }
  if (unit_ != Unit::kNone && !begin_failed_.empty()) {
    FailPlain(kBadValue, "operation refused: the unit's transaction could not begin (" +
                             begin_failed_ + ")");
    return false;
  }
  if (begin_pending_ && !defer_begin_) return Begin();
  if (unit_ != Unit::kNone && ahead_failed_.failed()) {
    RefuseAfterFailedWrite();
    return false;
  }
  if (unit_ != Unit::kNone && PQtransactionStatus(conn_) == PQTRANS_INERROR &&
      spoiled_.failed()) {
    // The server would only say the transaction is aborted: the failure
    // that spoiled it is what the caller is told.
    error_ = spoiled_;
    error_.text = "operation refused: an earlier operation of this unit failed and ended its "
                  "transaction (" + spoiled_.text + ")";
    return false;
  }
  return true;
}

void Tables::Fail(std::string_view what, const Failure& f) {
  if (f.lost && !lost_) {
    // No reconnection: work that went on silently on a new session after
    // a loss could act on results that were cut short.
    lost_ = true;
    lost_failure_ = f;
  }
  std::string text = std::string(what) + ": ";
  if (f.lost)
    text +=
        "the connection to the database server was lost; nothing more can be read "
        "or written in this run (SQLSTATE " +
        f.sqlstate + ")";
  else
    text += std::string(SqlstateClass(f.sqlstate)) + " (SQLSTATE " + f.sqlstate + ")";
  error_.Set(text, SqlstateCode(f.sqlstate), f.message, f.sqlstate == kUniqueViolation);
  if (unit_ != Unit::kNone && !spoiled_.failed() && PQtransactionStatus(conn_) == PQTRANS_INERROR)
    spoiled_ = error_;
  if (batch_open_ && (f.lost || PQtransactionStatus(conn_) == PQTRANS_INERROR)) BatchFailed();
  // A unit the server rolled back to break a circle of lock waits with
  // another writer (a batch of another run holding journal stamps this
  // unit also drew, say) is run again: its whole transaction went, so
  // nothing of it stands twice.
  else if (unit_ != Unit::kNone && !f.lost && RolledBackForAnother(f.sqlstate))
    again_ = true;
}

void Tables::FailResult(std::string_view what, const PGresult* r) {
  // A statement that went out after writes sent ahead, one of which
  // failed: the error state tells that write already.
  if (refused_after_write_) {
    refused_after_write_ = false;
    return;
  }
  Fail(what, FailureOf(conn_, r));
}

void Tables::RefuseAfterFailedWrite() {
  error_ = ahead_failed_;
  error_.duplicate = false;
  // A refused read says nothing of its row: never taken for its absence
  // (a write-back that found no row failed with kNoRow).
  if (error_.code == kNoRow) error_.code = kBadValue;
  error_.text = "operation refused: an earlier write of this unit failed (" + ahead_what_ + ": " +
                ahead_failed_.text + ")";
}

void Tables::FailPlain(int32_t code, std::string_view text) {
  error_.Set(text, code, text);
}

void Tables::DropResult(State& s) {
  s.batch.reset();
  s.next = 0;
  s.more = false;
}

void Tables::ForgetResults() {
  for (State& s : state_) {
    DropResult(s);
    s.cursor_open = false;
  }
}

void Tables::RunStatement(Table t, std::string_view sql) {
  error_.Clear();
  State& s = S(t);
  DropResult(s);
  IssuedLiterals issued = std::move(issued_);
  issued_.Clear();
  if (RefusedLiteral()) return;
  if (sql.find('\0') != std::string_view::npos) {
    FailPlain(kBadValue, "the statement text holds a NUL character");
    return;
  }
  if (!Usable(true)) return;
  const std::string text = WithWriteOrder(sql, kDialect);
  if (!SendDeferredNamedIn(text)) return;
  if (HeldCursor(text) && DeclareCursor(t, text)) return;
  RunWhole(t, text, issued);
}

bool Tables::RefusedLiteral() {
  if (bad_literal_.empty()) return false;
  FailPlain(kBadValue, bad_literal_);
  bad_literal_.clear();
  return true;
}

bool Tables::HeldCursor(const std::string& text) const {
  // Inside a unit a statement reads rows of the unit's loan (its
  // installments, movements, account rows, a count), a handful that one
  // execute brings whole; the selections that can reach every loan or
  // the whole journal (the close's loans, the reversal's entries, the
  // administrator's reads) run outside units and are held on the server.
  return unit_ == Unit::kNone && IsQuery(text);
}

bool Tables::DeclareCursor(Table t, const std::string& text) {
  State& s = S(t);
  const std::string cursor = CursorName(t);
  // One round trip: the previous cursor of the table is closed in a group
  // of its own, so that its failure cannot stop the new statement; the new
  // cursor is declared and its first batch fetched in another. A cursor
  // is planned when it is declared, whatever its text, so it is declared
  // over the text as built.
  std::vector<std::vector<std::string>> groups;
  if (s.cursor_open) groups.push_back({"CLOSE " + cursor});
  groups.push_back({"DECLARE " + cursor + " NO SCROLL CURSOR WITH HOLD FOR " + text,
                    "FETCH FORWARD " + std::to_string(kBatchRows) + " FROM " + cursor});
  Failure lost;
  std::vector<Result> results = RunPipeline(conn_, groups, lost);
  std::size_t at = 0;
  if (s.cursor_open) {
    // Closed, or gone with the session; either way it no longer exists.
    s.cursor_open = false;
    ++at;
  }
  Result& declared = results[at];
  Result& fetched = results[at + 1];
  if (lost.lost && !(Succeeded(declared.get()) && Succeeded(fetched.get()))) {
    Fail("statement", lost);
    return true;
  }
  if (!Succeeded(declared.get())) {
    Failure f = FailureOf(conn_, declared.get());
    // A query that no held cursor can carry (SELECT ... FOR UPDATE, a
    // WITH that writes) runs as it is; its rows, if any, are delivered
    // from the client's copy.
    if (f.sqlstate == kFeatureNotSupported) return false;
    Fail("statement", f);
    return true;
  }
  s.cursor_open = true;
  s.declared_in_unit = unit_ != Unit::kNone;
  s.declared_in_batch = batch_open_;
  if (!Succeeded(fetched.get())) {
    FailResult("statement", fetched.get());
    return true;
  }
  s.more = PQntuples(fetched.get()) == kBatchRows;
  s.batch = std::move(fetched);
  return true;
}

void Tables::RunWhole(Table t, const std::string& text, IssuedLiterals& issued) {
  State& s = S(t);
  std::optional<StatementShape> shape = ShapeOf(text, issued, kDialect);
  Result r = shape ? RunShape(*shape, text) : RunText(text);
  if (!Succeeded(r.get())) {
    FailResult("statement", r.get());
    return;
  }
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return;
  // A table's earlier cursor, if any, stays open on the server until the
  // table's next cursor closes it; its rows are no longer delivered.
  s.batch = std::move(r);
  s.result_in_unit = unit_ != Unit::kNone;
}

Result Tables::RunText(const std::string& text) {
  if (pipelined_ && !ConfirmAhead()) {
    RefuseAfterFailedWrite();
    refused_after_write_ = true;
    return Result();
  }
  return Run(conn_, text);
}

Result Tables::RunShape(const StatementShape& shape, const std::string& text) {
  auto found = shapes_.find(shape.text);
  // Only a prepared shape goes out after the writes sent ahead; the rest
  // (a shape seen for the first time, one run as text) wait for their
  // answers first.
  if (pipelined_ && (found == shapes_.end() || found->second.as_text) && !ConfirmAhead()) {
    RefuseAfterFailedWrite();
    refused_after_write_ = true;
    return Result();
  }
  if (found == shapes_.end()) {
    if (shapes_.size() >= kMaxShapes) {
      // Beyond the bound a shape is planned at each run, as the unnamed
      // statement, rather than make the session's statements grow
      // without end.
      std::vector<const char*> v;
      v.reserve(shape.values.size());
      for (const std::string& x : shape.values) v.push_back(x.c_str());
      return RunParams(conn_, shape.text, v);
    }
    Shape made;
    made.prepared.name = "kv_shape_" + std::to_string(++shapes_named_);
    made.prepared.sql = shape.text;
    Result failed;
    const Preparation how = PrepareShape(made.prepared, failed);
    // A preparation that waited for a lock and gave up (or was cancelled)
    // is the statement's own failure: its text would only wait as long
    // again, and be told again.
    if (how == Preparation::kFailed) return failed;
    if (how == Preparation::kNotTried) return RunText(text);
    made.as_text = how == Preparation::kRefused;
    found = shapes_.emplace(shape.text, std::move(made)).first;
  }
  Shape& sh = found->second;
  // A text whose shape the server would not prepare (a literal where no
  // parameter may stand, DATE '...') runs as built, so that it does what
  // it did and fails, if it fails, with the server's word on its own text.
  if (sh.as_text) return RunText(text);
  return Execute(sh.prepared, shape.values);
}

Tables::Preparation Tables::PrepareShape(Prepared& p, Result& failed) {
  // Inside a transaction a refused preparation would spoil it: the
  // preparation gets a savepoint of its own, paid once per shape.
  const bool held = InTransaction();
  if (held && !Succeeded(Run(conn_, "SAVEPOINT kv_shape").get())) return Preparation::kNotTried;
  Blocked blocked(conn_);
  CountRoundTrip();
  Result r(PQprepare(conn_, p.name.c_str(), p.sql.c_str(), 0, nullptr));
  p.ready = Succeeded(r.get());
  if (PQstatus(conn_) == CONNECTION_BAD) return Preparation::kNotTried;
  if (held) {
    Failure lost;
    if (p.ready)
      Run(conn_, "RELEASE SAVEPOINT kv_shape");
    else
      RunPipeline(conn_, {{"ROLLBACK TO SAVEPOINT kv_shape", "RELEASE SAVEPOINT kv_shape"}}, lost);
  }
  if (p.ready) return Preparation::kPrepared;
  // Only what the server says of the text itself (its syntax, its names,
  // its types) holds for every later run of the shape; a lock that timed
  // out or a cancel says nothing of it, but would stop the text as well.
  const char* st = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  if (st && std::strncmp(st, "42", 2) == 0) return Preparation::kRefused;
  if (st && (std::strncmp(st, "55", 2) == 0 || std::strncmp(st, "57", 2) == 0 ||
             std::strncmp(st, "40", 2) == 0)) {
    failed = std::move(r);
    return Preparation::kFailed;
  }
  return Preparation::kNotTried;
}

std::size_t Tables::prepared_shapes() const {
  std::size_t n = 0;
  for (const auto& [text, sh] : shapes_) n += sh.prepared.ready ? 1 : 0;
  return n;
}

int Tables::NextRow(Table t) {
  error_.Clear();
  State& s = S(t);
  if (s.batch && s.next >= PQntuples(s.batch.get())) s.batch.reset();
  if (!s.batch && s.more) {
    if (!Usable()) {
      DropResult(s);
      return 1;
    }
    s.next = 0;
    s.batch = Run(conn_, "FETCH FORWARD " + std::to_string(kBatchRows) + " FROM " + CursorName(t));
    if (!Succeeded(s.batch.get())) {
      // Not the end of the result: the caller reads a failure, never an
      // empty remainder.
      FailResult("next row", s.batch.get());
      DropResult(s);
      return 1;
    }
    s.more = PQntuples(s.batch.get()) == kBatchRows;
  }
  if (!s.batch || s.next >= PQntuples(s.batch.get())) {
    DropResult(s);
    FailPlain(kNoRow, "no result rows left");
    return 1;
  }
  // A row that cannot be used is passed: the next call reads the one
  // after it.
  return ReadRow(t, s.batch.get(), s.next++) ? 0 : 1;
}

bool Tables::ReadRow(Table t, const PGresult* r, int row) {
  const TableDef& d = Dictionary(t);
  void* buf = Buf(t);
  const int n = std::min<int>(PQnfields(r), static_cast<int>(d.columns.size()));
  std::string loss;  // every value the record cannot hold as stored
  for (int i = 0; i < n; ++i) {
    const Column& c = d.columns[static_cast<std::size_t>(i)];
    const bool null = PQgetisnull(r, row, i);
    const char* v = PQgetvalue(r, row, i);
    const Oid type = PQftype(r, i);
    std::string why = null ? KindLoss(c, "NULL") : std::string();
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING:
        if (null || (type == kDateOid && v == kNoDate)) {
          SetText(c, buf, "");
        } else if (type == kFloat8Oid || type == kFloat4Oid) {
          SetText(c, buf, RealForText(v));
        } else {
          const std::string_view text(v, static_cast<std::size_t>(PQgetlength(r, row, i)));
          why = TextLoss(c, text);
          SetText(c, buf, text);
        }
        break;
      case ColType::DATE: {
        Date dn = 0;
        // A date column, or text holding one; 1799-12-31 reads as day 0.
        const bool number = IsNumberType(type);
        if (!null && v != kNoDate && !number) ParseIsoDate(v, dn);
        if (!null && number)
          why = KindLoss(c, std::string("the number ") + v + " where a date belongs");
        if (!null && !number) why = DateLoss(c, v, dn, kNoDate);
        SetInteger(c, buf, dn);
        break;
      }
      case ColType::REAL: {
        double real = 0.0;
        if (!null && IsNumberType(type)) {
          real = std::strtod(v, nullptr);
          why = RealLoss(c, real);
        } else if (!null && !PlainDecimal(v, real)) {
          // Text (a table another program made) counts only as a plain
          // decimal.
          why = KindLoss(c, "the text " + Shown(v) + " where a number belongs");
        }
        SetReal(c, buf, std::isfinite(real) ? real : 0.0);
        break;
      }
      default: {
        int64_t whole = 0;
        if (!null) why = WholeRead(c, v, type, whole);
        SetInteger(c, buf, whole);
        break;
      }
    }
    if (!why.empty()) loss += (loss.empty() ? "" : "; ") + why;
  }
  // The scratch table holds what the close's own aggregates give (NULL for
  // the greatest stamp of an empty journal), never a stored value.
  const bool usable = loss.empty() || t == Table::WDUM;
  if (!usable)
    FailPlain(kBadValue, RowLoss(t, static_cast<std::size_t>(n),
                                 [&](std::size_t at) {
                                   const int i = static_cast<int>(at);
                                   return std::string(PQgetvalue(r, row, i),
                                                      static_cast<std::size_t>(
                                                          PQgetlength(r, row, i)));
                                 },
                                 loss));
  S(t).current.Read(t, buf, static_cast<std::size_t>(n), std::move(loss));
  return usable;
}

bool Tables::Params(Table t, const void* row, bool keys_only, std::vector<std::string>& out) {
  return Params(t, row, keys_only, nullptr, out);
}

bool Tables::Params(Table t, const void* row, bool keys_only, const ColumnPlaces* columns,
                    std::vector<std::string>& out) {
  const TableDef& d = Dictionary(t);
  auto add = [&](const Column& c) {
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING: {
        std::string_view v = TextOf(c, row);
        if (v.find('\0') != std::string_view::npos) {
          FailPlain(kBadValue, "column " + std::string(d.name) + "." + std::string(c.name) +
                                   " holds a NUL character, which the database cannot store");
          return false;
        }
        out.emplace_back(v);
        return true;
      }
      case ColType::DATE:
        out.push_back(DateParam(static_cast<Date>(IntegerOf(c, row))));
        return true;
      case ColType::REAL:
        out.push_back(RealParam(RealOf(c, row)));
        return true;
      default:
        out.push_back(std::to_string(IntegerOf(c, row)));
        return true;
    }
  };
  if (keys_only) {
    for (uint16_t place : d.primary->columns)
      if (!add(d.columns[place])) return false;
  } else if (columns) {
    for (uint16_t place : *columns)
      if (!add(d.columns[place])) return false;
  } else {
    for (const Column& c : d.columns)
      if (!add(c)) return false;
  }
  return true;
}

bool Tables::Prepare(Prepared& p, std::string_view name, const std::function<std::string()>& sql) {
  if (p.ready) return true;
  // A statement is prepared in a round trip of its own, once per
  // connection: the writes sent ahead are answered first.
  if (pipelined_ && !ConfirmAhead()) {
    RefuseAfterFailedWrite();
    return false;
  }
  if (p.name.empty()) p.name = std::string(name);
  if (p.sql.empty()) p.sql = sql();
  Blocked blocked(conn_);
  CountRoundTrip();
  Result r(PQprepare(conn_, p.name.c_str(), p.sql.c_str(), 0, nullptr));
  if (!Succeeded(r.get())) {
    FailResult("prepare", r.get());
    return false;
  }
  p.ready = true;
  return true;
}

Result Tables::Execute(Prepared& p, const std::vector<std::string>& values) {
  if (pipelined_) return ExecuteAhead(p, values);
  std::vector<const char*> v;
  v.reserve(values.size());
  for (const std::string& s : values) v.push_back(s.c_str());
  Blocked blocked(conn_);
  for (int attempt = 0;; ++attempt) {
    CountRoundTrip();
    Result r(PQexecPrepared(conn_, p.name.c_str(), static_cast<int>(v.size()), v.data(), nullptr,
                            nullptr, 0));
    if (Succeeded(r.get()) || attempt > 0 || PQstatus(conn_) != CONNECTION_OK) return r;
    // A statement that no longer exists on the server (someone deallocated
    // it), or whose result changed shape since it was prepared (its table
    // was made again), is prepared afresh and tried once more.
    const char* st = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    const std::string_view state = st ? st : "";
    if (state != "26000" && state != kFeatureNotSupported) return r;
    if (state == kFeatureNotSupported) {
      CountRoundTrip();
      Result gone(PQexec(conn_, ("DEALLOCATE " + p.name).c_str()));
    }
    p.ready = false;
    if (!Prepare(p, p.name, [&] { return p.sql; })) return r;
  }
}

int Tables::Keyed(Table t, Key k, bool lock) {
  error_.Clear();
  const KeyDef& key = KeyOf(k);
  const TableDef& d = Dictionary(t);
  if (key.table != t) {
    FailPlain(kNoKey, std::string(key.name) + " is not a key of " + std::string(d.name));
    return 1;
  }
  // A unit's first read, the loan read locked, carries its BEGIN along.
  defer_begin_ = lock;
  const bool usable = Usable(true);
  defer_begin_ = false;
  if (!usable) return 1;
  Prepared& p = (lock ? S(t).locked : S(t).by_key)[static_cast<std::size_t>(k)];
  if (!Prepare(p, (lock ? "kv_lock_" : "kv_get_") + Lower(key.name), [&] {
        return KeyedSelect(d, key, kDialect) + (lock ? " FOR UPDATE" : "");
      }))
    return 1;
  std::vector<std::string> values;
  const void* buf = Buf(t);
  for (uint16_t place : key.columns) {
    const Column& c = d.columns[place];
    if (c.type == ColType::CSTRING || c.type == ColType::STRING)
      values.emplace_back(TextOf(c, buf));
    else if (c.type == ColType::DATE)
      values.push_back(DateParam(static_cast<Date>(IntegerOf(c, buf))));
    else
      values.push_back(std::to_string(IntegerOf(c, buf)));
    if (values.back().find('\0') != std::string::npos) {
      FailPlain(kBadValue, "a key holding a NUL character cannot be looked up");
      return 1;
    }
  }
  if (DeferredWithKey(t, key, values) && !SendDeferred(&t)) return 1;
  Result r = begin_pending_ ? ExecuteAfterBegin(p, values) : Execute(p, values);
  if (!begin_failed_.empty()) return 1;
  if (!Succeeded(r.get())) {
    FailResult("keyed read", r.get());
    return 1;
  }
  if (PQntuples(r.get()) == 0) {
    FailPlain(kNoRow, "Record not found");
    return 1;
  }
  return ReadRow(t, r.get(), 0) ? 0 : 1;
}

int Tables::FetchByKey(Table t, Key k) {
  return Keyed(t, k);
}

void Tables::InsertRow(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!Usable(true)) return;
  const bool defer = DefersInserts();
  if (!defer && !SendDeferred(&t)) return;
  State& s = S(t);
  // Inside a transaction a refused insert would spoil it, and a journal
  // entry whose stamp is taken is stamped again and inserted once more.
  // Sent ahead, a taken key must spoil the transaction, so that the
  // commit sent after it is refused too: the plain insert.
  const bool held = InTransaction() && !SendsAhead();
  Prepared& p = held ? s.insert_new : s.insert;
  if (!Prepare(p, (held ? "kv_insert_new_" : "kv_insert_") + Lower(d.name), [&] {
        return RowInsert(d, kDialect) + (held ? " ON CONFLICT DO NOTHING" : "");
      }))
    return;
  std::vector<std::string> values;
  if (!Params(t, Buf(t), false, values)) return;
  if (RunStampOf(d)) values.push_back(trace_run_);
  if (defer) {
    deferred_.push_back({t, units_begun_, std::move(values)});
    return;
  }
  unit_wrote_ = true;
  if (SendsAhead()) {
    SendAhead(p, values, "insert", t);
    return;
  }
  Result r = Execute(p, values);
  if (!Succeeded(r.get())) {
    FailResult("insert", r.get());
    return;
  }
  if (held && std::strcmp(PQcmdTuples(r.get()), "0") == 0)
    error_.Set("insert: " + std::string(SqlstateClass(kUniqueViolation)) + " (SQLSTATE " +
                   std::string(kUniqueViolation) + ")",
               SqlstateCode(kUniqueViolation),
               "a row of " + std::string(d.name) + " with the same key is already there", true);
}

bool Tables::InTransaction() const {
  // While writes are sent ahead the connection is busy (PQTRANS_ACTIVE),
  // inside the unit's transaction.
  if (pipelined_) return true;
  return PQtransactionStatus(conn_) == PQTRANS_INTRANS ||
         PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

std::string Tables::BeginUnit() {
  if (unit_ != Unit::kNone) return "a unit of work is already open";
  // A batch that failed between its units is rolled back before the next
  // begins, which then begins the next batch; the run, told so by
  // BatchLost, runs the lost units again first.
  if (batch_open_ && (batch_failed_ || PQtransactionStatus(conn_) == PQTRANS_INERROR)) LoseBatch();
  if (lost_ || PQstatus(conn_) == CONNECTION_BAD) {
    Usable();
    return error_.text;
  }
  unit_wrote_ = false;
  key_taken_ = false;
  ++units_begun_;
  if (batch_open_) {
    // The unit goes on in the batch's transaction; its writes are sent
    // ahead after those of the units before it.
    unit_ = Unit::kOwn;
    begin_pending_ = false;
    StartUnitState(true);
    return {};
  }
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  if (status == PQTRANS_INERROR)
    return "the transaction of this run has failed; no unit of work can begin in it";
  const bool own = status == PQTRANS_IDLE;
  if (!own) {
    Result r = Run(conn_, "SAVEPOINT kv_unit");
    if (!Succeeded(r.get())) {
      Failure f = FailureOf(conn_, r.get());
      if (f.lost && !lost_) {
        lost_ = true;
        lost_failure_ = f;
      }
      return "savepoint: " + f.message;
    }
  }
  unit_ = own ? Unit::kOwn : Unit::kSavepoint;
  begin_pending_ = own;
  if (own) batch_start_ = std::chrono::steady_clock::now();
  StartUnitState(own);
  return {};
}

void Tables::StartUnitState(bool own) {
  // A unit of its own transaction (or of the batch's) sends its writes
  // ahead, unless the last one kept failed on a key taken: that one is run
  // again with every write answered at once, where a taken journal stamp
  // is stamped again.
  unit_ahead_ = own && send_ahead_ && ahead_next_;
  ahead_next_ = true;
  again_ = false;
  ahead_failed_.Clear();
  ahead_what_.clear();
  begin_failed_.clear();
  spoiled_.Clear();
  for (State& s : state_) s.declared_in_unit = s.result_in_unit = false;
}

void Tables::ForgetUnitResults() {
  for (State& s : state_) {
    if (s.result_in_unit || s.declared_in_unit) DropResult(s);
    if (s.declared_in_unit) s.cursor_open = false;
    s.result_in_unit = false;
    s.declared_in_unit = false;
  }
}

bool Tables::SendDeferred(const Table* only) {
  if (deferred_.empty()) return true;
  // The journal's rows first, then the tables in their order.
  std::vector<Table> order;
  for (const Deferred& h : deferred_)
    if ((!only || h.table == *only) &&
        std::find(order.begin(), order.end(), h.table) == order.end())
      order.push_back(h.table);
  std::stable_sort(order.begin(), order.end(), [](Table a, Table b) {
    return (a == Table::PCID ? 0 : 1) < (b == Table::PCID ? 0 : 1);
  });
  for (Table t : order) {
    std::vector<Deferred> rows;
    std::vector<Deferred> rest;
    for (Deferred& h : deferred_) (h.table == t ? rows : rest).push_back(std::move(h));
    deferred_.swap(rest);
    if (rows.size() == 1) {
      // One row goes as the prepared insert it would have been.
      if (unit_ != Unit::kNone && rows.front().unit == units_begun_) unit_wrote_ = true;
      const TableDef& d = Dictionary(t);
      Prepared& p = S(t).insert;
      if (!Prepare(p, "kv_insert_" + Lower(d.name), [&] { return RowInsert(d, kDialect); }) ||
          !SendAhead(p, rows.front().values, "insert", t)) {
        deferred_.clear();
        return false;
      }
      continue;
    }
    const std::string one = RowInsert(Dictionary(t), kDialect);
    const std::string head = one.substr(0, one.find(" VALUES (") + 8);
    const std::size_t width = rows.front().values.size();
    // The server takes at most 65,535 parameters a statement.
    const std::size_t per = std::max<std::size_t>(1, std::min<std::size_t>(1000, 65535 / width));
    for (std::size_t at = 0; at < rows.size(); at += per) {
      std::string sql = head;
      std::vector<const char*> v;
      for (std::size_t i = at; i < rows.size() && i < at + per; ++i) {
        sql += i == at ? "(" : ", (";
        for (std::size_t j = 0; j < width; ++j) {
          v.push_back(rows[i].values[j].c_str());
          sql += (j ? ", " : "") + kDialect.Mark(static_cast<int>(v.size()));
        }
        sql += ")";
        if (unit_ != Unit::kNone && rows[i].unit == units_begun_) unit_wrote_ = true;
      }
      if (!SendTextAhead(sql, v, "insert", t)) {
        deferred_.clear();
        return false;
      }
    }
  }
  return true;
}

bool Tables::SendDeferredNamedIn(std::string_view sql) {
  std::vector<Table> named;
  for (const Deferred& h : deferred_) {
    if (std::find(named.begin(), named.end(), h.table) != named.end()) continue;
    const std::string name = Lower(Dictionary(h.table).name);
    const std::string text = Lower(sql);
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))) {
        named.push_back(h.table);
        break;
      }
    }
  }
  for (Table t : named)
    if (!SendDeferred(&t)) return false;
  return true;
}

bool Tables::DeferredWithKey(Table t, const KeyDef& key,
                             const std::vector<std::string>& values) const {
  auto trimmed = [](std::string_view v) {
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  for (const Deferred& h : deferred_) {
    if (h.table != t) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.columns.size() && same; ++i)
      same = trimmed(h.values[key.columns[i]]) == trimmed(values[i]);
    if (same) return true;
  }
  return false;
}

bool Tables::BatchDue() const {
  return !Batching() || batch_units_ + 1 >= kBatchUnits ||
         std::chrono::steady_clock::now() - batch_start_ >= std::chrono::milliseconds(kBatchMillis);
}

void Tables::BatchFailed() {
  batch_failed_ = true;
  // Which unit of the batch the failure is of is not known: the unit in
  // hand is run again once the batch's kept units have been, one by one.
  if (unit_ != Unit::kNone)
    again_ = !lost_;
  else
    LoseBatch();
}

std::string Tables::LoseBatch() {
  deferred_.clear();
  if (pipelined_) ConfirmAhead();
  if (unit_ == Unit::kNone) ahead_failed_.Clear();
  std::string e;
  if (!lost_ && PQstatus(conn_) != CONNECTION_BAD && InTransaction()) {
    Blocked blocked(conn_);
    CountRoundTrip();
    Result r(PQexec(conn_, "ROLLBACK"));
    if (!Succeeded(r.get())) e = FailureOf(conn_, r.get()).message;
  }
  batch_open_ = false;
  batch_failed_ = false;
  batch_units_ = 0;
  batch_lost_ = true;
  lost_kept_ = true;
  // A cursor declared inside the batch's transaction is gone with it.
  for (State& s : state_) {
    if (!s.declared_in_batch) continue;
    DropResult(s);
    s.cursor_open = false;
    s.declared_in_batch = false;
  }
  return e;
}

void Tables::Committed() {
  if (group_) ++groups_committed_;
  batch_open_ = false;
  batch_failed_ = false;
  batch_units_ = 0;
  for (State& s : state_) s.declared_in_batch = false;
}

bool Tables::SetBatches(bool on) {
  batches_ = on;
  return Batching();
}

bool Tables::TakeBatchAgain() {
  if (!batch_lost_) return false;
  batch_lost_ = false;
  // Run again on a connection that is gone, every unit would only fail.
  if (lost_ || PQstatus(conn_) == CONNECTION_BAD) return false;
  lost_kept_ = false;
  return true;
}

std::string Tables::Flush() {
  if (!batch_open_ || unit_ != Unit::kNone) return {};
  std::string e;
  bool committed = false;
  if (!SendDeferred()) {
    e = error_.text;
  } else if (pipelined_) {
    const bool sent =
        PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    if (sent) ahead_.push_back({"commit", Table::WDUM});
    const ErrorState saved = error_;
    committed = ConfirmAhead() && sent;
    if (!committed)
      e = error_.text.empty() ? std::string("the commit could not be sent") : error_.text;
    error_ = saved;
    // Answered: a failure among them has rolled the batch back already.
    if (committed && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      committed = false;
      e = "the commit left the transaction open";
    }
  } else if (PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
    Blocked blocked(conn_);
    CountRoundTrip();
    Result r(PQexec(conn_, "COMMIT"));
    // A COMMIT of a failed transaction succeeds as a ROLLBACK.
    committed = Succeeded(r.get()) && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0;
    if (!committed)
      e = Succeeded(r.get()) ? "the database rolled the batch back"
                             : FailureOf(conn_, r.get()).message;
  } else {
    e = "the batch's transaction had failed";
  }
  if (committed) {
    Committed();
    return {};
  }
  if (batch_open_) LoseBatch();
  return "the writes of the last units could not be committed (" + e +
         "); nothing of them was kept";
}

std::string Tables::EndUnit(bool keep) {
  if (unit_ == Unit::kNone) return keep ? std::string() : "no unit of work is open";
  // A dropped unit's deferred inserts never reach the server.
  if (!keep) std::erase_if(deferred_, [&](const Deferred& h) { return h.unit == units_begun_; });
  const bool in_batch = batch_open_ && unit_ == Unit::kOwn;
  const bool spoiled = batch_failed_ || ahead_failed_.failed() || !begin_failed_.empty() ||
                       PQtransactionStatus(conn_) == PQTRANS_INERROR;
  if (in_batch && !keep) {
    unit_ = Unit::kNone;
    unit_ahead_ = false;
    ahead_failed_.Clear();
    spoiled_.Clear();
    ForgetUnitResults();
    // A unit that sent no write leaves the batch as it was (the rows it
    // read locked stay so until the batch ends); one that did cannot be
    // taken out of it alone.
    if (!unit_wrote_ && !spoiled) return {};
    std::string e = LoseBatch();
    if (!e.empty()) return "the unit's writes could not be dropped (" + e + ")";
    return {};
  }
  if (keep && unit_ == Unit::kOwn && !begin_pending_ && !spoiled && !lost_ && !BatchDue()) {
    // Kept in the batch, committed with it.
    if (!batch_open_) batch_units_ = 0;
    batch_open_ = true;
    ++batch_units_;
    unit_ = Unit::kNone;
    unit_ahead_ = false;
    for (State& s : state_) s.declared_in_unit = s.result_in_unit = false;
    return {};
  }
  const bool own = unit_ == Unit::kOwn && !begin_pending_;
  // Committed now: the inserts deferred go first.
  if (keep && !SendDeferred() && !ahead_failed_.failed()) {
    ahead_failed_ = error_;
    ahead_what_ = "insert of the rows deferred";
  }
  std::string e = EndUnitNow(keep);
  if (in_batch) {
    if (e.empty() && keep) {
      Committed();
    } else if (!e.empty()) {
      // Rolled back, or not committed: the units kept before it went too.
      const bool certain = batch_open_;
      if (certain) LoseBatch();
      again_ = !lost_;
    }
  } else if (keep && e.empty() && own) {
    Committed();
  }
  return e;
}

std::string Tables::EndUnitNow(bool keep) {
  const Unit unit = unit_;
  // The writes sent ahead are answered before the unit ends either way; a
  // failure among them, or one an earlier operation met, means the unit
  // cannot be kept. Kept, the commit goes with them: each that fails
  // spoils the transaction (a write-back or delete that finds no row
  // included), so that the commit after it is refused.
  bool committed = false;
  if (pipelined_) {
    bool cursors = false;
    for (const State& s : state_) cursors = cursors || (s.declared_in_unit && s.cursor_open);
    const bool commit = keep && unit_ == Unit::kOwn && !ahead_failed_.failed() && !cursors &&
                        PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr,
                                          0) == 1;
    if (commit) ahead_.push_back({"commit", Table::WDUM});
    committed = ConfirmAhead() && commit;
  }
  unit_ = Unit::kNone;
  unit_ahead_ = false;
  const ErrorState ahead_failed = ahead_failed_;
  const std::string ahead_what = ahead_what_;
  ahead_failed_.Clear();
  const ErrorState spoiled_by = spoiled_;
  spoiled_.Clear();
  const std::string begin_failed = begin_failed_;
  begin_failed_.clear();
  if (begin_pending_ || !begin_failed.empty()) {
    // Nothing of the unit reached the database.
    begin_pending_ = false;
    if (keep && !begin_failed.empty())
      return "the unit's transaction could not begin (" + begin_failed + "); nothing of it was "
             "written";
    return {};
  }
  if (committed) {
    for (State& s : state_) s.declared_in_unit = s.result_in_unit = false;
    return {};
  }
  if (lost_ || PQstatus(conn_) == CONNECTION_BAD) {
    ForgetUnitResults();
    // The server rolls back a transaction whose session is gone: dropping
    // the unit is certain, keeping it impossible.
    if (!keep) return {};
    const ErrorState saved = error_;
    Usable();
    std::string e = "the connection was lost before the unit ended; nothing of it was kept (" +
                    error_.text + ")";
    error_ = saved;
    return e;
  }
  // A statement of the unit failed and spoiled its transaction: a COMMIT
  // would only roll it back, so the unit cannot be kept. A write sent
  // ahead that found no row, or whose key was taken, spoils nothing on the
  // server, but the unit is not kept without it.
  const bool spoiled = PQtransactionStatus(conn_) == PQTRANS_INERROR || ahead_failed.failed();
  std::vector<std::string> group;
  if (keep && !spoiled) {
    // Cursors read to their end are closed first: a cursor held past its
    // transaction's commit is run again to the end to be kept.
    for (std::size_t i = 0; i < state_.size(); ++i) {
      State& s = state_[i];
      if (!s.declared_in_unit || !s.cursor_open || s.more) continue;
      group.push_back("CLOSE " + CursorName(static_cast<Table>(i)));
      s.cursor_open = false;
    }
    group.push_back(unit == Unit::kOwn ? "COMMIT" : "RELEASE SAVEPOINT kv_unit");
  } else if (unit == Unit::kOwn) {
    group.push_back("ROLLBACK");
  } else {
    group.push_back("ROLLBACK TO SAVEPOINT kv_unit");
    group.push_back("RELEASE SAVEPOINT kv_unit");
  }
  Failure lost;
  std::vector<Result> results = RunPipeline(conn_, {group}, lost);
  const bool done = !results.empty() && Succeeded(results.back().get());
  if (lost.lost && !lost_) {
    lost_ = true;
    lost_failure_ = lost;
  }
  std::string e;
  if (!done) {
    for (const Result& r : results) {
      if (!r || Succeeded(r.get())) continue;
      e = FailureOf(conn_, r.get()).message;
      break;
    }
    if (e.empty()) e = lost.lost ? lost.message : "no answer from the server";
  }
  if (keep && !spoiled && done) {
    for (State& s : state_) s.declared_in_unit = s.result_in_unit = false;
    return {};
  }
  ForgetUnitResults();
  // A unit not rolled back is not run again on top of itself.
  if (!done) again_ = false;
  if (keep && ahead_failed.failed()) {
    std::string why = "the " + ahead_what + " failed: " + ahead_failed.text;
    if (!ahead_failed.backend.empty() && ahead_failed.text.find(ahead_failed.backend) ==
                                             std::string::npos)
      why += " (" + ahead_failed.backend + ")";
    if (done) return why + "; nothing of the unit was kept";
    return why + ", and its transaction could not be rolled back (" + e + ")";
  }
  if (keep && spoiled) {
    const std::string why = spoiled_by.failed() ? " (" + spoiled_by.text + ")" : std::string();
    if (done) return "an operation of the unit failed" + why + "; nothing of it was kept";
    return "an operation of the unit failed" + why + ", and its transaction could not be rolled "
           "back (" + e + ")";
  }
  if (keep) {
    // A failed COMMIT ends the transaction all the same; a failed RELEASE
    // leaves the host's transaction to roll back what it holds.
    if (unit == Unit::kOwn && InTransaction()) {
      Blocked blocked(conn_);
      CountRoundTrip();
      Result gone(PQexec(conn_, "ROLLBACK"));
    }
    return "the unit's writes could not be committed (" + e + "); nothing of it was kept";
  }
  if (!done) return "the unit's writes could not be dropped (" + e + ")";
  return {};
}

int Tables::LockByKey(Table t, Key k) {
  return Keyed(t, k, true);
}

bool Tables::Begin() {
  begin_pending_ = false;
  Result r = Run(conn_, "BEGIN");
  if (Succeeded(r.get())) return true;
  FailResult("begin", r.get());
  begin_failed_ = error_.text;
  return false;
}

Result Tables::ExecuteAfterBegin(Prepared& p, const std::vector<std::string>& values) {
  begin_pending_ = false;
  std::vector<const char*> v;
  v.reserve(values.size());
  for (const std::string& x : values) v.push_back(x.c_str());
  Result begin, result;
  Blocked blocked(conn_);
  if (PQenterPipelineMode(conn_)) {
    const bool sent =
        PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
        PQsendQueryPrepared(conn_, p.name.c_str(), static_cast<int>(v.size()), v.data(), nullptr,
                            nullptr, 0) &&
        PQpipelineSync(conn_);
    if (sent) {
      CountRoundTrip();
      for (Result* slot : {&begin, &result}) {
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED)
          PQclear(r);
        else
          *slot = Result(r);
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
      }
      if (PGresult* sync = PQgetResult(conn_)) PQclear(sync);
    }
    for (int guard = 0; !PQexitPipelineMode(conn_) && guard < 1000; ++guard) {
      if (PQstatus(conn_) == CONNECTION_BAD) break;
      if (PGresult* r = PQgetResult(conn_)) PQclear(r);
    }
  }
  if (!Succeeded(begin.get())) {
    FailResult("begin", begin.get());
    begin_failed_ = error_.text;
    return begin;
  }
  return result;
}

bool Tables::SendTextAhead(const std::string& sql, const std::vector<const char*>& v,
                           const char* what, Table t) {
  if (!InPipeline(what)) return false;
  return Sent(PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(),
                                nullptr, nullptr, 0),
              what, t);
}

bool Tables::InPipeline(const char* what) {
  if (pipelined_) return true;
  if (!PQenterPipelineMode(conn_)) {
    FailPlain(kBadValue, std::string(what) + ": the connection could not send writes ahead (" +
                             PQerrorMessage(conn_) + ")");
    return false;
  }
  pipelined_ = true;
  return true;
}

bool Tables::Sent(int sent, const char* what, Table t) {
  if (!sent) {
    // Not sent: what went before is answered, and this write fails now.
    const Failure f = FailureOf(conn_, nullptr);
    ConfirmAhead();
    Fail(what, f);
    return false;
  }
  ahead_.push_back({what, t});
  return true;
}

bool Tables::SendAhead(Prepared& p, const std::vector<std::string>& values, const char* what,
                       Table t) {
  if (!InPipeline(what)) return false;
  std::vector<const char*> v;
  v.reserve(values.size());
  for (const std::string& x : values) v.push_back(x.c_str());
  return Sent(PQsendQueryPrepared(conn_, p.name.c_str(), static_cast<int>(v.size()), v.data(),
                                  nullptr, nullptr, 0),
              what, t);
}

Result Tables::ExecuteAhead(Prepared& p, const std::vector<std::string>& values) {
  std::vector<const char*> v;
  v.reserve(values.size());
  for (const std::string& x : values) v.push_back(x.c_str());
  Result answer;
  const bool sent = PQsendQueryPrepared(conn_, p.name.c_str(), static_cast<int>(v.size()),
                                        v.data(), nullptr, nullptr, 0) == 1;
  const bool confirmed = ConfirmAhead(sent ? &answer : nullptr);
  if (!confirmed) {
    RefuseAfterFailedWrite();
    refused_after_write_ = true;
    return Result();
  }
  // Not sent: the connection says why, as a statement not answered does.
  return answer;
}

bool Tables::ConfirmAhead(Result* read) {
  if (!pipelined_) return !ahead_failed_.failed();
  pipelined_ = false;
  std::vector<Ahead> ahead;
  ahead.swap(ahead_);
  // The statement sent after the writes is answered last, to the caller.
  if (read) ahead.push_back({nullptr, Table::WDUM});
  Blocked blocked(conn_);
  const bool synced = PQpipelineSync(conn_) == 1;
  if (synced) CountRoundTrip();
  // The first write that failed, and its answer: told once every answer is
  // read, when the connection's state (a session the server ended) is known.
  const Ahead* failed = nullptr;
  Result answer;
  for (const Ahead& a : ahead) {
    Result r(synced ? PQgetResult(conn_) : nullptr);
    // Each answer ends with a null result of its own.
    if (r)
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    if (!a.what) {
      *read = std::move(r);
      continue;
    }
    if (failed) continue;
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) continue;
    if (r && Succeeded(r.get()) && std::strcmp(PQcmdTuples(r.get()), "0") != 0) continue;
    failed = &a;
    answer = std::move(r);
  }
  if (synced) {
    // The sync's own answer.
    if (PGresult* sync = PQgetResult(conn_)) PQclear(sync);
  }
  for (int guard = 0; !PQexitPipelineMode(conn_) && guard < 1000; ++guard) {
    if (PQstatus(conn_) == CONNECTION_BAD) break;
    if (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }
  if (!failed && !synced && !ahead.empty() && ahead.front().what) failed = &ahead.front();
  if (!failed || ahead_failed_.failed()) return !ahead_failed_.failed();
  const std::string what(failed->what);
  const TableDef& d = Dictionary(failed->table);
  const bool commit = what == "commit";
  ahead_what_ = commit ? "commit of the unit" : what + " of a row of " + std::string(d.name);
  const char* st = answer ? PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE) : nullptr;
  // The failure in the words the write would have had at once.
  if (!commit && what != "insert" && st && st == kNoRowWritten)
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
  else if (!answer || !Succeeded(answer.get()))
    Fail(what, FailureOf(conn_, answer.get()));
  else if (what == "insert")
    error_.Set("insert: " + std::string(SqlstateClass(kUniqueViolation)) + " (SQLSTATE " +
                   std::string(kUniqueViolation) + ")",
               SqlstateCode(kUniqueViolation),
               "a row of " + std::string(d.name) + " with the same key is already there", true);
  else
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
  ahead_failed_ = error_;
  key_taken_ = error_.duplicate;
  // A taken stamp, or a transaction the server rolled back for another
  // writer's (see Fail): run again, with every write answered at once.
  again_ = key_taken_ || (st && !lost_ && RolledBackForAnother(st));
  if (again_) ahead_next_ = false;
  if (batch_open_) BatchFailed();
  return !ahead_failed_.failed();
}

void Tables::WriteCurrent(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!s.current.Allows(t, "write", error_)) return;
  // Only the columns that differ from the row as read are set, so that the
  // server checks only those and a change another writer made to the
  // others since the read stands; a write that changes nothing is not
  // sent at all.
  ColumnPlaces changed = s.current.Changed(t, Buf(t));
  if (changed.empty() || !Usable(true) || !SendDeferred(&t)) return;
  unit_wrote_ = true;
  const bool ahead = SendsAhead();
  Prepared* update = ahead ? &s.update_ahead : &s.update;
  std::map<ColumnPlaces, Prepared>& sets = ahead ? s.updates_ahead : s.updates;
  std::string name = (ahead ? "kv_update_ahead_" : "kv_update_") + Lower(d.name);
  if (changed.size() == d.columns.size() ||
      (!sets.count(changed) && sets.size() >= kMaxUpdateShapes)) {
    changed = AllColumns(d);
  } else {
    auto [at, made] = sets.try_emplace(changed);
    update = &at->second;
    // Named when the set is first met, by a number no other set of the
    // table ever gets: a set whose first preparation stopped early (a
    // write sent ahead failed before it) keeps its name for the next try,
    // and no set met in between can take it.
    if (made) update->name = name + "_" + std::to_string(++s.sets_named);
  }
  if (!Prepare(*update, name, [&] {
        const std::string text = RowUpdate(d, kDialect, changed);
        return ahead ? OneRowOrFailing(text) : text;
      }))
    return;
  std::vector<std::string> values;
  if (!Params(t, Buf(t), false, &changed, values) || !Params(t, s.current.data(), true, values))
    return;
  if (ahead) {
    if (SendAhead(*update, values, "update", t)) s.current.Written(t, Buf(t));
    return;
  }
  Result r = Execute(*update, values);
  if (!Succeeded(r.get())) {
    FailResult("update", r.get());
    return;
  }
  if (std::strcmp(PQcmdTuples(r.get()), "0") == 0) {
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
    return;
  }
  s.current.Written(t, Buf(t));
}

void Tables::PutRow(Table t) {
  WriteCurrent(t);
}

void Tables::DeleteRow(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!s.current.Allows(t, "delete", error_) || !Usable(true) || !SendDeferred(&t)) return;
  unit_wrote_ = true;
  const bool ahead = SendsAhead();
  Prepared& remove = ahead ? s.remove_ahead : s.remove;
  if (!Prepare(remove, (ahead ? "kv_delete_ahead_" : "kv_delete_") + Lower(d.name), [&] {
        return ahead ? OneRowOrFailing(RowDelete(d, kDialect)) : RowDelete(d, kDialect);
      }))
    return;
  std::vector<std::string> values;
  if (!Params(t, s.current.data(), true, values)) return;
  if (ahead) {
    if (SendAhead(remove, values, "delete", t)) s.current.Deleted();
    return;
  }
  Result r = Execute(s.remove, values);
  if (!Succeeded(r.get())) {
    FailResult("delete", r.get());
    return;
  }
  s.current.Deleted();
  if (std::strcmp(PQcmdTuples(r.get()), "0") == 0)
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
}

int32_t Tables::RowCount(Table t) {
  error_.Clear();
  if (!Usable(true) || !SendDeferred(&t)) return 0;
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (!Prepare(s.count, "kv_count_" + Lower(d.name),
               [&] { return RowCountSelect(d); }))
    return 0;
  Result r = Execute(s.count, {});
  if (!Succeeded(r.get()) || PQntuples(r.get()) != 1) {
    FailResult("row count", r.get());
    return 0;
  }
  return static_cast<int32_t>(std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10));
}

std::string Tables::FNSQLFMT(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    bad_literal_ = "a value holding a NUL character cannot be written into a statement";
    return "''";
  }
  // The quoting below is right only while backslashes are ordinary
  // characters in literals; a session that turned that off since it was
  // opened gets no literal at all.
  const char* scs = PQparameterStatus(conn_, "standard_conforming_strings");
  if (!scs || std::strcmp(scs, "on") != 0) {
    bad_literal_ =
        "standard_conforming_strings is off on this connection, so no value can be quoted safely";
    return "''";
  }
  // PQescapeStringConn doubles the quotes and knows the connection's
  // encoding, in which a quote byte may be the tail of a wider character.
  std::string out(value.size() * 2 + 3, '\0');
  int err = 0;
  out[0] = '\'';
  std::size_t n = PQescapeStringConn(conn_, out.data() + 1, value.data(), value.size(), &err);
  if (err) {
    bad_literal_ =
        "a value that is not valid text in the connection's encoding cannot be "
        "written into a statement";
    return "''";
  }
  out.resize(n + 1);
  out += '\'';
  issued_.Issue(out);
  return out;
}

}  // namespace kvalt::postgres
