// A run's table operations inside one transaction: savepoints around writes
// where a failure would spoil the transaction, and a refusal of everything
// once the transaction is gone.
#include "host/transaction_tables.h"

namespace kvalt {

using State = Backend::TransactionState;

TransactionTables::TransactionTables(Backend& backend)
    : backend_(backend),
      inner_(backend.tables()),
      savepoints_(backend.FailureSpoilsTransaction()) {}

// Only the first reason is kept: a later call finds `ended_` filled and changes nothing, so every
// refusal names the original cause.
void TransactionTables::End(const std::string& why) {
  if (ended_.empty())
    ended_ = "the run's transaction has ended (" + why +
             "); to keep every table as it was, nothing more is read or written in this run";
}

bool TransactionTables::Refused() {
  if (ended_.empty()) return false;
  error_.Set(ended_, kTransactionEnded, ended_);
  return true;
}

// Runs `op` only while the transaction stands, then asks the backend what state it left. A failed
// `op` that leaves the transaction open is just reported through `error_`, and the run may go on.
template <class F>
void TransactionTables::Write(F op) {
  error_.Clear();
  if (Refused()) return;
  if (savepoints_) {
    // The savepoint of the write before is released in the same round trip,
    // so that savepoints never pile up over a run.
    std::string e = backend_.Exec(savepoint_set_ ? "RELEASE SAVEPOINT kv_step; SAVEPOINT kv_step"
                                                 : "SAVEPOINT kv_step");
    // Without its savepoint the write could not be undone alone, so `op` is not run and the caller
    // gets the refusal at once.
    if (!e.empty()) {
      End("a savepoint could not be set: " + e);
      Refused();
      return;
    }
    savepoint_set_ = true;
  }
  op();
  // Taken before any rollback, so that the caller sees the failure of the step itself.
  error_ = inner_.Error();
  switch (backend_.Transaction()) {
    case State::kOpen: return;
    case State::kFailed:
      if (savepoints_) {
        // Rolling back to a savepoint leaves it set, so `savepoint_set_` stays true and the next
        // write can release it.
        if (std::string e = backend_.Exec("ROLLBACK TO SAVEPOINT kv_step"); !e.empty())
          End("a failed step could not be undone: " + e);
        return;
      }
      End("a step failed and spoiled it: " + error_.text);
      return;
    case State::kNone:
      End("the database ended it after this step: " + error_.text);
      return;
  }
}

// Reads set no savepoint: one that spoils the transaction ends it, even where a failed write would
// be rolled back. The result of `op` is still returned; refusals begin with the next call.
template <class R, class F>
R TransactionTables::Read(F op, R refused) {
  error_.Clear();
  if (Refused()) return refused;
  R r = op();
  error_ = inner_.Error();
  switch (backend_.Transaction()) {
    case State::kOpen: break;
    case State::kFailed: End("a read failed and spoiled it: " + error_.text); break;
    case State::kNone: End("the database ended it after a read: " + error_.text); break;
  }
  return r;
}

void TransactionTables::RunStatement(Table t, std::string_view sql) {
  // Queries take this path too, so a failing SELECT is also rolled back to its savepoint.
  Write([&] { inner_.RunStatement(t, sql); });
}
void TransactionTables::UpdateRow(Table t) {
  Write([&] { inner_.UpdateRow(t); });
}
void TransactionTables::InsertRow(Table t) {
  Write([&] { inner_.InsertRow(t); });
}
void TransactionTables::PutRow(Table t) {
  Write([&] { inner_.PutRow(t); });
}
void TransactionTables::DeleteRow(Table t) {
  Write([&] { inner_.DeleteRow(t); });
}
int TransactionTables::NextRow(Table t) {
  // A refusal returns 1, not 0, so a loop reading while the result is 0 stops.
  return Read([&] { return inner_.NextRow(t); }, 1);
}
int TransactionTables::FetchByKey(Table t, Key k) {
  return Read([&] { return inner_.FetchByKey(t, k); }, 1);
}
void TransactionTables::GetByKey(Table t, Key k) {
  Read(
      [&] {
        inner_.GetByKey(t, k);
        return 0;
      },
      0);
}
int32_t TransactionTables::RowCount(Table t) {
  return Read([&] { return inner_.RowCount(t); }, int32_t{0});
}
std::string TransactionTables::FNSQLFMT(std::string_view value) { return inner_.FNSQLFMT(value); }

}  // namespace kvalt
