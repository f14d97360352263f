// A table layer that forwards to another and remembers every statement it
// was asked to run, so tests can check statement texts piece by piece.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/db/forwarding_tables.h"

namespace kvalt::testing {

class RecordingTables final : public ForwardingTables {
 public:
  explicit RecordingTables(TableLayer& inner) : ForwardingTables(inner) {}

  struct Statement {
    Table table;
    std::string text;
  };
  std::vector<Statement> statements;
  // When set and true for a statement, the statement is refused as a
  // database would refuse it, without reaching the database.
  std::function<bool(Table, std::string_view)> refuse;
  std::function<bool(Table)> fail_insert;  // the insert is refused
  bool refuse_as_duplicate = false;        // ... as if its key were taken
  std::function<bool(Table)> fail_fetch;   // a keyed read reports the row absent
  // When set and true, a keyed read (FetchByKey, GetByKey, LockByKey) or
  // the next row of a result fails as a read does when the database is
  // locked past the wait: not the row's absence.
  std::function<bool(Table)> fail_read;
  std::function<void(Table)> before_insert;  // called before each insert
  std::function<void(Table)> before_lock;    // called before each locking read
  // Writes of the current row (PutRow and UpdateRow), by table.
  std::map<Table, int> puts;
  // When set, writes of the current row of this table are refused.
  std::optional<Table> refuse_put;

  // The texts run on one table, in order.
  std::vector<std::string> On(Table t) const {
    std::vector<std::string> out;
    for (const auto& s : statements)
      if (s.table == t) out.push_back(s.text);
    return out;
  }

  void RunStatement(Table t, std::string_view sql) override {
    statements.push_back({t, std::string(sql)});
    if (refuse && refuse(t, sql)) {
      ForwardingTables::RunStatement(t, "SELECT * FROM kv_injected_failure");
      return;
    }
    ForwardingTables::RunStatement(t, sql);
  }
  int NextRow(Table t) override {
    if (ReadFails(t)) return 1;
    return ForwardingTables::NextRow(t);
  }
  int LockByKey(Table t, Key k) override {
    if (before_lock) before_lock(t);
    if (FetchFails(t)) return 1;
    return ForwardingTables::LockByKey(t, k);
  }
  int FetchByKey(Table t, Key k) override {
    if (FetchFails(t)) return 1;
    return ForwardingTables::FetchByKey(t, k);
  }
  void InsertRow(Table t) override {
    if (before_insert) before_insert(t);
    if (fail_insert && fail_insert(t)) {
      error_.Set("insert refused", 19, "injected: the row was not inserted", refuse_as_duplicate);
      return;
    }
    ForwardingTables::InsertRow(t);
  }
  void PutRow(Table t) override {
    puts[t] += 1;
    if (refuse_put == t) {
      error_.Set("write refused", 1, "write refused by the test");
      return;
    }
    ForwardingTables::PutRow(t);
  }

 private:
  bool ReadFails(Table t) {
    if (!fail_read || !fail_read(t)) return false;
    error_.Set("database is locked", 5, "injected: the read could not get the lock");
    return true;
  }
  // A keyed read refused by `fail_fetch` (the row absent) or `fail_read`.
  bool FetchFails(Table t) {
    if (fail_fetch && fail_fetch(t)) {
      error_.Set("Record not found", kNoRow, "injected: no such row");
      return true;
    }
    return ReadFails(t);
  }
};

}  // namespace kvalt::testing
