// The row a table layer read last from each table: the key a write-back or a
// delete names it by, and whether it may be written at all. Both database
// layers keep one per table, so that they refuse the same things in the same
// words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/row_statements.h"
#include "kvalt/host.h"
#include "kvalt/records.h"

namespace kvalt {

class CurrentRow {
 public:
  // The buffer `buf` of table `t` now holds the row just read; `brought` is
  // how many of its columns the result gave, and the fields after them are
  // cleared, as a row of fewer columns has nothing for them. `loss` is why
  // the row cannot be written back without losing a stored value, or empty.
  void Read(Table t, void* buf, std::size_t brought, std::string loss);
  // The row was written from `buf` and now stands under the key it holds.
  void Written(Table t, const void* buf);
  // The row was deleted: there is no current row any more.
  void Deleted() { present_ = false; }

  // Whether the current row may be written back (`op` "write") or deleted
  // (`op` "delete"); when not, `error` says why.
  bool Allows(Table t, std::string_view op, ErrorState& error) const;

  // The row as read, under the key the database holds it by.
  const void* data() const { return bytes_.data(); }

  // The columns whose value in `buf` differs from the row as read, the
  // ones a write-back must set: the others stand in the database as read.
  // A column the read did not bring was cleared, not read, so it counts as
  // changed: the write-back sets it, as one of the whole row would.
  ColumnPlaces Changed(Table t, const void* buf) const;

 private:
  std::vector<char> bytes_;
  std::size_t brought_ = 0;  // the columns the read gave, from the first
  bool present_ = false;
  std::string loss_;  // host/db/lossless.h
};

}  // namespace kvalt
