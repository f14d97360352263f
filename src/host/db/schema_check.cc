// The comparison of a database's tables with the record dictionary, before
// any run: a column missing or out of place would shift every value that a
// SELECT * delivers into the buffers, and a key that is not unique would let
// a write of one row change its twins.
#include "host/db/schema_check.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "data/text.h"
#include "host/db/schema.h"
#include "kvalt/records.h"

namespace kvalt {

std::string CheckStoredTables(
    const std::function<StoredTable(std::string_view table, std::string& error)>& read,
    std::string_view where, std::string_view hint, const Dialect& dialect) {
  for (const TableDef& t : AllTables()) {
    std::string error;
    const StoredTable stored = read(t.name, error);
    if (!error.empty()) return "cannot read the columns of table " + std::string(t.name) + ": " + error;
    const std::string table = "table " + std::string(t.name) + " of " + std::string(where);
    std::vector<std::string_view> wanted;
    for (const Column& c : t.columns) wanted.push_back(c.name);
    for (const Column& c : t.statement_only)
      if (c.type != ColType::WRITE_ORDER) wanted.push_back(c.name);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const std::string want = Upper(wanted[i]);
      if (i >= stored.columns.size() || Upper(stored.columns[i]) != want) {
        const bool elsewhere = std::any_of(stored.columns.begin(), stored.columns.end(),
                                           [&](const std::string& c) { return Upper(c) == want; });
        // A trace table made before its lines named their run: were it
        // taken as it is, the layer's inserts naming the column would fail
        // and, a trace line's insert being unexamined, lose every line.
        if (const Column* r = RunStampOf(t); r && !elsewhere && want == Upper(r->name))
          return table + " has no column " + want + ", the run that wrote each trace line" +
                 CommandAdvice(
                     ": run kvalt init with the same --db to add it (the lines it "
                     "holds are then of no run)");
        return table + (elsewhere ? " holds column " + want + " out of its place (it must be column " +
                                        std::to_string(i + 1) + ")"
                                  : " has no column " + want) +
               ": its rows cannot be read as kvalt's records" + std::string(hint);
      }
    }
    if (const Column* w = WriteOrderOf(t)) {
      const std::string want = Upper(w->name);
      if (dialect.write_order == Dialect::WriteOrder::kRowid && !stored.rowid)
        return table + " is a table WITHOUT ROWID: kvalt reads its rows in the order they were "
                       "written, which SQLite keeps in the rowid alone; make it again as an "
                       "ordinary table";
      if (dialect.write_order == Dialect::WriteOrder::kColumn &&
          std::none_of(stored.columns.begin(), stored.columns.end(),
                       [&](const std::string& c) { return Upper(c) == want; }))
        return table + " has no column " + want +
               ", the order its rows were written in, which settles the order of rows that "
               "kvalt's statements would otherwise deliver in any order" +
               CommandAdvice(
                   ": run kvalt init with the same --db to add it (the rows it holds "
                   "are numbered as they lie)");
    }
    if (!t.primary) continue;
    std::set<std::string> key;
    for (uint16_t place : t.primary->columns) key.insert(Upper(t.columns[place].name));
    const bool unique = std::any_of(stored.unique_keys.begin(), stored.unique_keys.end(),
                                    [&](const std::vector<std::string>& k) {
                                      std::set<std::string> s;
                                      for (const std::string& c : k) s.insert(Upper(c));
                                      return s == key;
                                    });
    if (!unique) {
      std::string names;
      for (uint16_t place : t.primary->columns)
        names += (names.empty() ? "" : ", ") + std::string(t.columns[place].name);
      return table + " has no unique key on (" + names +
             "): a write of one of its rows could change others with the same key" +
             std::string(hint);
    }
  }
  return {};
}

}  // namespace kvalt
