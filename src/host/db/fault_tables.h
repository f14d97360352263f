// The fault hook of the reliability tests: a table layer that forwards to
// another, counts the writes, and at a chosen one ends the process with
// SIGKILL (just before or just after it) or makes it fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/db/forwarding_tables.h"

namespace kvalt {

struct FaultPlan {
  enum class Mode {
    kCount,  // only count, and say how many on destruction
    // SIGKILL just before write `at` reaches the database, or just after it
    // returned; writes grouped into commits are committed first.
    kKillBefore,
    kKillAfter,
    kFail,      // write `at` and every later one fail (a database that stopped taking writes)
    kFailOnce,  // only write `at` fails
    // Only read `at` fails, as a read fails when the database is locked past
    // the wait; every write goes through.
    kFailReadOnce,
    // Just after write `at`: the process sends itself SIGINT (an interrupt
    // at a known point), or SIGSTOP (it halts there until a test sends it
    // SIGCONT, and what the test sends meanwhile comes as from outside).
    kInterruptAfter,
    kPauseAfter,
  };
  Mode mode = Mode::kCount;
  int64_t at = 0;  // 1 for the first write (or read)

  // "count", "kill-before:K", "kill-after:K", "fail:K", "fail-once:K",
  // "fail-read-once:K", "interrupt-after:K" or "pause-after:K".
  static std::optional<FaultPlan> Parse(std::string_view text, std::string& error);
};

// What counts as a write: InsertRow, PutRow (and UpdateRow, the same write),
// DeleteRow, and a statement that is not a query (the reversal's delete of
// its entries). What counts as a read: a query statement, NextRow,
// FetchByKey (and GetByKey), LockByKey and RowCount. Everything else, and
// every operation the plan leaves alone, goes to the inner layer as it came.
class FaultTables final : public ForwardingTables {
 public:
  FaultTables(TableLayer& inner, FaultPlan plan);
  ~FaultTables() override;

  void RunStatement(Table t, std::string_view sql) override;
  int NextRow(Table t) override;
  int FetchByKey(Table t, Key k) override;
  void InsertRow(Table t) override;
  void PutRow(Table t) override;
  void DeleteRow(Table t) override;
  int32_t RowCount(Table t) override;
  // A commit of what was written is not a write of its own, and a unit's
  // bounds are none either: not counted. The unit's locking read counts as
  // a read. A unit that could not begin, or whose writes could not be
  // kept, counts as a failed write.
  std::string BeginUnit() override;
  std::string EndUnit(bool keep) override;
  int LockByKey(Table t, Key k) override;

  int64_t writes() const { return writes_; }
  int64_t reads() const { return reads_; }
  // Whether the planned fault has been met (always false when counting).
  bool met() const { return met_; }
  // Writes that failed, other than on a duplicate key, and the first one's
  // error text.
  int64_t failed_writes() const { return failed_writes_; }
  const std::string& first_failure() const { return first_failure_; }

  // Called with the write's number, table and operation when the planned
  // write is reached, before it is forwarded; in kFail and kFailOnce modes
  // the write is then forwarded (so that a real failure the callback brought
  // about, a full disk or a dropped connection, is what the run sees) rather
  // than refused here. Tests set it; the command never does.
  std::function<void(int64_t, Table, std::string_view)> at_fault;
  // Called before each unit begins, where a cause that cannot be brought
  // inside a unit (another connection taking the write lock) is brought.
  // Tests set it; the command never does.
  std::function<void()> before_unit;

  // Where the count goes on destruction in kCount mode; stderr by default.
  void ReportTo(std::function<void(int64_t)> sink) { report_ = std::move(sink); }

 private:
  // Runs one write: counts it, applies the plan, forwards it (or calls
  // `refused` and fails it).
  template <class F, class R>
  void Write(Table t, std::string_view op, F&& forward, R&& refused);
  // Counts a read; true (with the error set) when the plan fails this one,
  // which then does not reach the database.
  bool ReadFails(Table t, std::string_view op);
  void Failed(const std::string& text) {
    if (++failed_writes_ == 1) first_failure_ = text;
  }

  FaultPlan plan_;
  int64_t writes_ = 0;
  int64_t reads_ = 0;
  bool met_ = false;
  int64_t failed_writes_ = 0;
  std::string first_failure_;
  std::function<void(int64_t)> report_;
};

// The hook for the command: a FaultTables over `inner` when the environment
// variable KVALT_FAULT holds a plan, null when it is unset or empty (and
// always null in builds made without the hook). A plan that cannot be read
// sets `error`.
std::unique_ptr<FaultTables> FaultsFromEnvironment(TableLayer& inner, std::string& error);

// Whether statement text changes the database (it is not a query).
bool IsWritingStatement(std::string_view sql);

}  // namespace kvalt
