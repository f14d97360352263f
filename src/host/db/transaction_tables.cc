// A run's table operations inside one transaction: savepoints around the
// operations that can fail where a failure would spoil the transaction, and
// a refusal of everything once the transaction is gone.
#include "host/db/transaction_tables.h"

namespace kvalt {

using State = Backend::TransactionState;

TransactionTables::TransactionTables(Backend& backend)
    : ForwardingTables(backend.tables()),
      backend_(backend),
      savepoints_(backend.FailureSpoilsTransaction()) {}

void TransactionTables::End(const std::string& why) {
  if (ended_.empty())
    ended_ = "the run's transaction has ended (" + why +
             "); to keep every table as it was, nothing more is read or written in this run";
}

bool TransactionTables::Refused() {
  // Looked at before every operation too: one run outside the transaction
  // would be committed at once.
  if (ended_.empty() && backend_.Transaction() == State::kNone) End("it is no longer open");
  if (ended_.empty()) return false;
  error_.Set(ended_, kTransactionEnded, ended_);
  return true;
}

template <class F>
bool TransactionTables::Step(bool protect, F op) {
  error_.Clear();
  if (Refused()) return false;
  protect = protect && savepoints_;
  if (protect) {
    // The savepoint of the step before is released in the same round trip,
    // so that savepoints never pile up over a run.
    std::string e = backend_.Exec(savepoint_set_ ? "RELEASE SAVEPOINT kv_step; SAVEPOINT kv_step"
                                                 : "SAVEPOINT kv_step");
    if (!e.empty()) {
      End("a savepoint could not be set: " + e);
      Refused();
      return false;
    }
    savepoint_set_ = true;
  }
  op();
  switch (backend_.Transaction()) {
    case State::kOpen: return true;
    case State::kFailed:
      if (!protect) {
        // The savepoint in place, if any, also holds the steps since it was
        // set: rolling back to it would undo them unseen.
        End("a step that had worked before failed and spoiled it: " + error_.text);
      } else if (std::string e = backend_.Exec("ROLLBACK TO SAVEPOINT kv_step"); !e.empty()) {
        End("a failed step could not be undone: " + e);
      }
      return true;
    case State::kNone:
      End("the database ended it after this step: " + error_.text);
      return true;
  }
  return true;
}

bool TransactionTables::Unproven(int what, Table t, int key) {
  return !proven_.count({what, static_cast<int>(t), key});
}

void TransactionTables::Proven(int what, Table t, int key) {
  if (!error_.failed() || error_.code == kNoRow) proven_.insert({what, static_cast<int>(t), key});
}

void TransactionTables::RunStatement(Table t, std::string_view sql) {
  Step(true, [&] { ForwardingTables::RunStatement(t, sql); });
}
void TransactionTables::InsertRow(Table t) {
  Step(true, [&] { ForwardingTables::InsertRow(t); });
}
void TransactionTables::PutRow(Table t) {
  Step(true, [&] { ForwardingTables::PutRow(t); });
}
void TransactionTables::DeleteRow(Table t) {
  Step(true, [&] { ForwardingTables::DeleteRow(t); });
}

// A read's statement is prepared on its first use, where a table without
// the columns it names makes it fail; once it has worked, a read fails only
// as every operation can (the connection lost), and goes unprotected, which
// saves a round trip per read.
enum Reads { kKeyed, kCount };

int TransactionTables::NextRow(Table t) {
  int r = 1;
  Step(false, [&] { r = ForwardingTables::NextRow(t); });
  return r;
}
int TransactionTables::FetchByKey(Table t, Key k) {
  int r = 1;
  if (Step(Unproven(kKeyed, t, static_cast<int>(k)),
           [&] { r = ForwardingTables::FetchByKey(t, k); }))
    Proven(kKeyed, t, static_cast<int>(k));
  return r;
}
int32_t TransactionTables::RowCount(Table t) {
  int32_t n = 0;
  if (Step(Unproven(kCount, t, 0), [&] { n = ForwardingTables::RowCount(t); })) Proven(kCount, t, 0);
  return n;
}
std::string TransactionTables::BeginUnit() {
  if (Refused()) return error_.text;
  if (savepoint_set_) {
    // Releasing the step's savepoint later would release the unit's too,
    // which was set after it.
    if (std::string e = backend_.Exec("RELEASE SAVEPOINT kv_step"); !e.empty()) {
      End("a savepoint could not be released: " + e);
      return ended_;
    }
    savepoint_set_ = false;
  }
  return ForwardingTables::BeginUnit();
}

std::string TransactionTables::EndUnit(bool keep) {
  // The unit's end takes the step savepoints set inside it away with it.
  savepoint_set_ = false;
  if (!ended_.empty()) {
    // Nothing reaches the tables once the transaction is gone; the unit
    // goes with it.
    return keep ? ended_ : std::string();
  }
  std::string e = ForwardingTables::EndUnit(keep);
  if (backend_.Transaction() != State::kOpen)
    End(e.empty() ? std::string("the unit's end left it failed") : "the unit's end failed: " + e);
  return e;
}

int TransactionTables::LockByKey(Table t, Key k) {
  int r = 1;
  if (Step(Unproven(kKeyed + 2, t, static_cast<int>(k)), [&] { r = ForwardingTables::LockByKey(t, k); }))
    Proven(kKeyed + 2, t, static_cast<int>(k));
  return r;
}

}  // namespace kvalt
