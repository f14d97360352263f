// What the SQL of each database kvalt runs on differs in, as one value per
// backend (sqlite::kDialect, postgres::kDialect): the code that builds or
// reads statements for both takes it instead of asking which database it is.
#pragma once

#include <cstdint>
#include <string>

#include "kvalt/records.h"

namespace kvalt {

struct Dialect {
  // How a statement marks its parameters: '?' each, or '$1', '$2', ...
  enum class Marks : uint8_t { kQuestion, kNumbered };
  // The lexemes besides the standard ones: SQLite's blobs X'..' and
  // identifiers [..] and `..`; PostgreSQL's E'..', B'..', X'..', U&'..',
  // $tag$..$tag$ and words holding '$'.
  enum class Lexis : uint8_t { kSqlite, kPostgres };
  // Where a table keeps the order its rows were written in: the rowid, or
  // the write-order column of the dictionary, which the schema then makes.
  enum class WriteOrder : uint8_t { kRowid, kColumn };

  Marks marks;
  Lexis lexis;
  WriteOrder write_order;
  // Full definition of one column, e.g. "EMPLEADO TEXT NOT NULL DEFAULT ''",
  // with the check of what its field holds (FitCheckName); empty for a
  // column the backend does not store (it keeps it otherwise).
  std::string (*column)(const Column& c);
  // Whether ALTER TABLE can ADD COLUMN IF NOT EXISTS (PostgreSQL; SQLite
  // cannot, and its backend looks first).
  bool add_column_if_missing = false;

  // The mark of parameter `n`, counted from 1.
  std::string Mark(int n) const {
    return marks == Marks::kQuestion ? std::string("?") : "$" + std::to_string(n);
  }
};

}  // namespace kvalt
