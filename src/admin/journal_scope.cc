// Conditions on the journal's process and period columns, and statement
// text whose values go through the table layer's literals.
#include "admin/journal_scope.h"

#include "data/text.h"

#include "host/db/schema.h"

namespace kvalt {

std::string JournalScope::Describe() const {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (!process.empty()) add("process " + process);
  if (!payroll_type.empty() || !payroll_class.empty())
    add("payroll " + (payroll_type.empty() ? "*" : payroll_type) + "/" +
        (payroll_class.empty() ? "*" : payroll_class));
  if (!year.empty() || !month.empty() || !period.empty())
    add("period " + (year.empty() ? "*" : year) + "/" + (month.empty() ? "*" : month) + "/" +
        (period.empty() ? "*" : period));
  return out.empty() ? "every process and period" : out;
}

// On a NUL character nothing is appended, so the text is left incomplete and must not be run. The
// first error is kept, and callers test error() once, after building the whole statement.
SqlText& SqlText::Value(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) {
    if (error_.empty()) error_ = "a value holding a NUL character cannot be written into a statement";
    return *this;
  }
  text_ += db_.FNSQLFMT(v);
  return *this;
}

// Each condition opens with AND, so the statement must already have its WHERE clause. Empty fields
// are skipped, and a wholly empty scope adds nothing, leaving the statement to cover every process
// and period.
void AddJournalConditions(SqlText& sql, const JournalScope& s) {
  const std::pair<const char*, const std::string*> parts[] = {
      {"PCID.PROCESO", &s.process}, {"PCID.TIPO_NOM", &s.payroll_type},
      {"PCID.CLASE_NOM", &s.payroll_class}, {"PCID.ANO", &s.year},
      {"PCID.MES", &s.month}, {"PCID.PERIODO", &s.period}};
  for (const auto& [column, value] : parts)
    if (!value->empty()) {
      sql << " AND " << column << " = ";
      sql.Value(*value);
    }
}

std::string PeriodText(const CloseRequest& q) {
  return "period " + q.year + "/" + q.month + "/" + q.period + " of payroll " + q.payroll_type +
         "/" + q.payroll_class;
}

std::string ClippedText(std::string_view s) {
  return std::string(Clip(s));
}

// Falls back to rowid also when the dictionary names no write order column for the table.
std::string WriteOrderColumn(const Backend& backend, Table t, std::string_view as) {
  const Column* order = WriteOrderOf(Dictionary(t));
  const bool rowid = backend.dialect().write_order == Dialect::WriteOrder::kRowid;
  return std::string(as) + "." +
         (rowid || !order ? std::string("rowid") : std::string(order->name));
}

namespace {

std::string ReadFailure(TableLayer& db, std::string_view what) {
  return "cannot read " + std::string(what) + ": " +
         WithBackendWords(db.ErrorText(), db.BackendMessage());
}

}  // namespace

std::string ReadRows(TableLayer& db, Table t, const SqlText& sql, std::string_view what,
                     const std::function<void()>& each,
                     const std::function<void(const std::string&)>& unfit) {
  auto failure = [&] { return ReadFailure(db, what); };
  if (!sql.error().empty()) return "cannot read " + std::string(what) + ": " + sql.error();
  db.RunStatement(t, sql.str());
  if (db.Error().failed()) return failure();
  for (;;) {
    if (db.NextRow(t) == 0) {
      // The callback takes the row from the layer's record for the table, which the next fetch
      // reuses, so it must copy what it keeps.
      each();
    } else if (unfit && db.ErrorCode() == kBadValue) {
      // The row is passed over and reading goes on; without `unfit`, the same code ends the read
      // as a failure.
      unfit(db.ErrorText());
    } else {
      break;
    }
  }
  // Any other code ends the loop too, so only kNoRow proves that the rows were read to the end.
  if (db.ErrorCode() != kNoRow) return failure();
  return {};
}

// When `each` returns false the read stops with success and the remaining rows are left unfetched.
// A row with a bad value is an error here.
std::string ReadRowsWhile(TableLayer& db, Table t, const SqlText& sql, std::string_view what,
                          const std::function<bool()>& each) {
  if (!sql.error().empty()) return "cannot read " + std::string(what) + ": " + sql.error();
  db.RunStatement(t, sql.str());
  if (db.Error().failed()) return ReadFailure(db, what);
  while (db.NextRow(t) == 0)
    if (!each()) return {};
  if (db.ErrorCode() != kNoRow) return ReadFailure(db, what);
  return {};
}

}  // namespace kvalt
