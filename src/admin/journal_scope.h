// Which journal entries and loans a host feature looks at: a close process
// and payroll period, each part optional, turned into SQL conditions whose
// values are all literals of the table layer; and the streaming read of a
// host statement's rows through the layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/db/backend.h"
#include "host/host_rows.h"
#include "kvalt/host.h"

namespace kvalt {

// Empty parts match every value.
struct JournalScope {
  std::string process;
  std::string payroll_type;
  std::string payroll_class;
  std::string year;
  std::string month;
  std::string period;

  static JournalScope Of(const CloseRequest& q) {
    return {q.process, q.payroll_type, q.payroll_class, q.year, q.month, q.period};
  }
  bool payroll() const { return !payroll_type.empty() && !payroll_class.empty(); }
  // "process CIERRE01, payroll 01/01, period 2026/12/1", naming only the
  // parts given.
  std::string Describe() const;
};

// Builds statement text from literal pieces and values. A value that cannot
// be a literal (it holds a NUL) spoils the text, and `error` says why; the
// caller then runs nothing.
class SqlText {
 public:
  explicit SqlText(TableLayer& db) : db_(db) {}
  SqlText& operator<<(std::string_view piece) {
    text_ += piece;
    return *this;
  }
  // Appends the value as a literal.
  SqlText& Value(std::string_view v);
  const std::string& str() const { return text_; }
  const std::string& error() const { return error_; }

 private:
  TableLayer& db_;
  std::string text_;
  std::string error_;
};

// Appends the conditions of `scope` on the journal's columns, each as
// " AND PCID.X = 'v'", so that it follows a WHERE that holds something.
void AddJournalConditions(SqlText& sql, const JournalScope& scope);

// "period Y/M/P of payroll T/C", as the refusals name the period asked for.
std::string PeriodText(const CloseRequest& q);

// A text as read from the database, its trailing blanks left out.
std::string ClippedText(std::string_view s);

// The column that holds the order table `t`'s rows were written in on this
// database, qualified by `as` ("rowid" on SQLite, KVSEC on PostgreSQL): an
// order the database hands out, which no writer's clock can change.
std::string WriteOrderColumn(const Backend& backend, Table t, std::string_view as);

// Runs `sql` on table `t` and calls `each` with every row read into the
// table's buffer, one at a time, so that a large result costs no memory.
// Returns an error text naming `what` was being read, or empty. A row
// holding a value its field cannot hold fails the reading, unless `unfit`
// is given: it is then called with the words naming the row and the value,
// and the reading goes on.
std::string ReadRows(TableLayer& db, Table t, const SqlText& sql, std::string_view what,
                     const std::function<void()>& each,
                     const std::function<void(const std::string&)>& unfit = nullptr);

// The same, stopping once `each` returns false (the reader of a view went
// away): the rest of the rows are never read.
std::string ReadRowsWhile(TableLayer& db, Table t, const SqlText& sql, std::string_view what,
                          const std::function<bool()>& each);

}  // namespace kvalt
