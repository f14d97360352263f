// Whether the tables a database holds are the ones kvalt reads and writes:
// every column of each record in record order (statements read rows by
// position) and a unique key on each table's key (writes find their row by
// it, and the journal's stamp retry needs its refusal). Each backend reads
// its catalog; the comparison is shared.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/dialect.h"

namespace kvalt {

// One table as a database's catalog describes it.
struct StoredTable {
  std::vector<std::string> columns;                 // in the table's order
  std::vector<std::vector<std::string>> unique_keys;  // primary key, unique indexes
  bool rowid = false;  // SQLite: the table has its rowid (no WITHOUT ROWID)
};

// The first way the tables differ, as an error text naming the table and
// the column, with `hint` appended; empty when they serve. `read` gives a
// table by name, or an error text in `error`. A table's write order is its
// rowid on SQLite and a column of its own on PostgreSQL, which only
// statements name: there it is looked for by name, wherever it stands.
std::string CheckStoredTables(
    const std::function<StoredTable(std::string_view table, std::string& error)>& read,
    std::string_view where, std::string_view hint, const Dialect& dialect);

}  // namespace kvalt
