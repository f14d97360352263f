// The database schema derived from the record dictionary: one table per
// record (record columns first, then the statement-only columns), the named
// keys as primary keys, and the indexes the close's statements filter on.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/dialect.h"
#include "kvalt/records.h"

namespace kvalt {

// Secondary index over columns of a table, by column name.
struct IndexDef {
  std::string_view name;
  Table table;
  std::vector<std::string_view> columns;
};
std::span<const IndexDef> Indexes();

// The bytes a text column's field holds: a CSTRING keeps one for its
// terminator, a STRING none.
constexpr std::size_t TextCapacity(const Column& c) {
  return c.type == ColType::CSTRING ? c.width - 1u : c.width;
}

// The name of the check by which a column refuses what its field cannot
// hold ("KVFIT_" and the column), the same on every backend, so that a
// refusal names the column and the checks of kvalt's making can be told
// from any others a table carries.
inline constexpr std::string_view kFitCheckPrefix = "KVFIT_";
std::string FitCheckName(const Column& c);

// CREATE TABLE / CREATE INDEX statements for every table, idempotent, and
// the write-order column added to a table made before it had one (and the
// run stamp, where the dialect adds a column only if it is missing).
std::vector<std::string> SchemaStatements(const Dialect& d);
// Of those, the CREATE INDEX statements alone, the same on every backend:
// a bulk load builds the indexes with them once its rows are in.
std::vector<std::string> IndexStatements();

// The table's write-order column (see columns.inc), or nullptr.
const Column* WriteOrderOf(const TableDef& t);

// The table's run stamp (RRU's KVRUN_ID): the run id the table layer writes
// into every row it inserts, as its caller set it; or nullptr.
const Column* RunStampOf(const TableDef& t);

}  // namespace kvalt
