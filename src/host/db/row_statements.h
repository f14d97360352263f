// The statements by which both table layers read and write one row of a
// table, built from the dictionary in one place and differing between the
// databases only in the marks of their parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/db/dialect.h"
#include "kvalt/records.h"

namespace kvalt {

// Every record column of the table, in record order: "EMPLEADO, N_PRESTAMO, ...".
std::string ColumnList(const TableDef& d);

// The row of `k`: SELECT the record's columns WHERE each key column equals
// its parameter, from 1, LIMIT 1.
std::string KeyedSelect(const TableDef& d, const KeyDef& k, const Dialect& sql);

// A new row: every record column named, one parameter each, in record order,
// so that the database fills the columns it numbers itself; then the run
// stamp of a table that has one (RunStampOf), as the last parameter.
std::string RowInsert(const TableDef& d, const Dialect& sql);

// The write-back of the current row: every record column set from
// parameters 1 to n, the row found by its primary key as read, from n + 1.
std::string RowUpdate(const TableDef& d, const Dialect& sql);

// The places in the record of the columns a write-back sets, in record order.
using ColumnPlaces = std::vector<uint16_t>;
// The column sets per table a layer keeps a write-back statement for; the
// sets a close writes are a handful per table, and past the bound a
// write-back sets every column, so that the statements kept stay few.
inline constexpr std::size_t kMaxUpdateShapes = 16;
// The write-back setting only `columns` from parameters 1 to n, the row
// found by its primary key as read, from n + 1.
std::string RowUpdate(const TableDef& d, const Dialect& sql, const ColumnPlaces& columns);
// Every column of the table, as the write-back that sets them all names them.
ColumnPlaces AllColumns(const TableDef& d);

// The delete of the current row by its primary key as read, from 1.
std::string RowDelete(const TableDef& d, const Dialect& sql);

// Why the table's rows cannot be written from its record, or empty: a
// column whose value no field holds (TEXT) would be written as nothing.
std::string UnwritableFromRecord(const TableDef& d);

// The count of the table's rows.
std::string RowCountSelect(const TableDef& d);

}  // namespace kvalt
