// Row statements from the dictionary, for the table layers of both
// databases; the texts are the ones each layer prepares and keeps.
#include "host/db/row_statements.h"

#include "host/db/schema.h"

namespace kvalt {
namespace {

// "A = ? AND B = ?" over the key's columns, marks counted from `first`.
std::string KeyWhere(const TableDef& d, const KeyDef& k, int first, const Dialect& sql) {
  std::string s;
  // The key holds places in d.columns, not names, so the marks follow the key's own column order,
  // and callers must bind the key values in that order.
  for (std::size_t i = 0; i < k.columns.size(); ++i) {
    if (i) s += " AND ";
    s += std::string(d.columns[k.columns[i]].name) + " = " +
         sql.Mark(first + static_cast<int>(i));
  }
  return s;
}

}  // namespace

// KeyedSelect and RowInsert both name their columns through this list, so results and parameters
// follow the same record order; statement-only columns are left out.
std::string ColumnList(const TableDef& d) {
  std::string s;
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    if (i) s += ", ";
    s += d.columns[i].name;
  }
  return s;
}

std::string KeyedSelect(const TableDef& d, const KeyDef& k, const Dialect& sql) {
  return "SELECT " + ColumnList(d) + " FROM " + std::string(d.name) + " WHERE " +
         KeyWhere(d, k, 1, sql) + " LIMIT 1";
}

std::string RowInsert(const TableDef& d, const Dialect& sql) {
  std::string marks;
  for (std::size_t i = 0; i < d.columns.size(); ++i)
    marks += (i ? ", " : "") + sql.Mark(static_cast<int>(i) + 1);
  std::string columns = ColumnList(d);
  // The stamp is a statement-only column, so ColumnList has not named it; with 5 record columns
  // its mark is number 6, and the caller must bind that one value more.
  if (const Column* stamp = RunStampOf(d)) {
    columns += ", " + std::string(stamp->name);
    marks += ", " + sql.Mark(static_cast<int>(d.columns.size()) + 1);
  }
  return "INSERT INTO " + std::string(d.name) + " (" + columns + ") VALUES (" + marks + ")";
}

std::string RowUpdate(const TableDef& d, const Dialect& sql) {
  return RowUpdate(d, sql, AllColumns(d));
}

std::string RowUpdate(const TableDef& d, const Dialect& sql, const ColumnPlaces& columns) {
  // `columns` must not be empty, since SET needs at least one assignment.
  std::string set;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) set += ", ";
    set += std::string(d.columns[columns[i]].name) + " = " + sql.Mark(static_cast<int>(i) + 1);
  }
  // With 3 columns set and a key of 2, SET takes marks 1 to 3 and WHERE 4 and 5. The key has
  // parameters of its own, so a write that changes a key column still finds the row by its old
  // value. The table must have a primary key, as d.primary is dereferenced unchecked.
  return "UPDATE " + std::string(d.name) + " SET " + set + " WHERE " +
         KeyWhere(d, *d.primary, static_cast<int>(columns.size()) + 1, sql);
}

ColumnPlaces AllColumns(const TableDef& d) {
  ColumnPlaces all(d.columns.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  return all;
}

std::string RowDelete(const TableDef& d, const Dialect& sql) {
  return "DELETE FROM " + std::string(d.name) + " WHERE " + KeyWhere(d, *d.primary, 1, sql);
}

std::string UnwritableFromRecord(const TableDef& d) {
  // The first TEXT column in record order decides the answer; statement-only columns are not
  // looked at.
  for (const Column& c : d.columns)
    if (c.type == ColType::TEXT)
      return "table " + std::string(d.name) + " cannot be written from its record: no field holds " +
             "its column " + std::string(c.name);
  return {};
}

std::string RowCountSelect(const TableDef& d) { return "SELECT COUNT(*) FROM " + std::string(d.name); }

}  // namespace kvalt
