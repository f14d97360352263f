// The table layer of a run held inside one transaction (the dry run): it
// forwards to the backend's layer, keeps a failed operation from spoiling the
// transaction where the database would (a savepoint before each operation
// that can fail), and refuses everything once the transaction has ended, so
// that nothing of the run can reach the tables outside it.
#pragma once

#include <set>
#include <string>
#include <tuple>

#include "host/db/backend.h"
#include "host/db/forwarding_tables.h"

namespace kvalt {

// Error code of an operation refused because the transaction has ended.
inline constexpr int32_t kTransactionEnded = 49;

class TransactionTables final : public ForwardingTables {
 public:
  // The backend's transaction must be open.
  explicit TransactionTables(Backend& backend);

  // Why the transaction can no longer be used, or empty while it can.
  const std::string& ended() const { return ended_; }

  // Each operation on a table is a step (see Step). FNSQLFMT and Flush go
  // to the backend's layer as they came: a literal touches no table, and
  // inside the host's transaction that layer holds no group of its own, so
  // its Flush commits nothing.
  void RunStatement(Table t, std::string_view sql) override;
  int NextRow(Table t) override;
  int FetchByKey(Table t, Key k) override;
  void InsertRow(Table t) override;
  void PutRow(Table t) override;
  void DeleteRow(Table t) override;
  int32_t RowCount(Table t) override;
  // Units are savepoints of the backend's layer inside the transaction; a
  // step's savepoint never spans a unit's bound.
  std::string BeginUnit() override;
  std::string EndUnit(bool keep) override;
  int LockByKey(Table t, Key k) override;

 private:
  // Runs one operation. A protected one runs after a savepoint and, should
  // it fail and spoil the transaction, is rolled back to it alone. Returns
  // false when the operation was refused.
  template <class F>
  bool Step(bool protect, F op);
  // Reads are protected until each kind has worked once (see the .cc).
  bool Unproven(int what, Table t, int key);
  void Proven(int what, Table t, int key);
  bool Refused();
  void End(const std::string& why);

  Backend& backend_;
  const bool savepoints_;
  bool savepoint_set_ = false;
  std::set<std::tuple<int, int, int>> proven_;
  std::string ended_;
};

}  // namespace kvalt
