// The shape of a statement: its text with the literals that our own
// FNSQLFMT produced replaced by parameter marks, and their values, so that a
// table layer can prepare one statement per shape and bind the values; and
// the write order a table layer adds to the selections it sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/db/dialect.h"

namespace kvalt {

// The literals FNSQLFMT handed out since the last statement ran, exactly as
// handed out. Only these may become parameters: a literal written into the
// statement text by the code stays part of the shape.
class IssuedLiterals {
 public:
  void Issue(const std::string& literal);
  // Takes one issue of `literal`; false when none is left.
  bool Take(std::string_view literal);
  void Clear() { counts_.clear(); }
  bool empty() const { return counts_.empty(); }

 private:
  std::unordered_map<std::string, int> counts_;
};

struct StatementShape {
  std::string text;                 // the statement with its marks
  std::vector<std::string> values;  // one per mark, in order, unquoted
};

// The statement's shape, taking from `issued` each literal that becomes a
// parameter. Returns nothing when the text cannot be read with certainty
// (an unterminated literal, identifier or comment, or a mark of its own):
// the statement is then run as its text.
std::optional<StatementShape> ShapeOf(std::string_view sql, IssuedLiterals& issued,
                                      const Dialect& dialect);

// The statement as the table layers send it: a selection of the rows of one
// table, or of a join, whose first table has a write order (see
// columns.inc) breaks the ties of its ORDER BY by that order, and one
// without an ORDER BY is read in it; SQLite's write order is the rowid of
// the table, PostgreSQL's its write-order column, either qualified as the
// FROM names the table. Anything else comes back as written: a text that
// cannot be read with certainty, a statement that selects no rows of a
// table (groups, aggregates, distinct rows, a union, a write), or whose
// first table is quoted, qualified by a schema or a subquery. Literals,
// quoted identifiers and comments are never touched, and the same text
// always gives the same statement (the SQLite layer's cache key).
std::string WithWriteOrder(std::string_view sql, const Dialect& dialect);

}  // namespace kvalt
