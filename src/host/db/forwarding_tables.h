// The base of every table layer that wraps another (the fault hook, the dry
// run's transaction, the tests' and the benchmark's recorders): it hands each
// operation to the wrapped layer, so that a wrapper overrides only what it changes.
#pragma once

#include <string>
#include <string_view>

#include "kvalt/host.h"

namespace kvalt {

// Contract:
// - Every virtual of TableLayer is passed to the target as it came, and its
//   result returned as the target gave it.
// - After each operation that replaces the error state, the target's error
//   state is copied into this layer's, so that the caller reads from the
//   wrapper what the target said. FNSQLFMT, Flush, BeginUnit and EndUnit
//   answer in their result and leave this layer's error state alone, as a
//   failure set by the wrapper itself must outlive the dropping of its unit.
// - An override that goes on to the target calls the base's method
//   (`ForwardingTables::NextRow(t)`) to keep that copy; one that answers by
//   itself sets `error_` itself. `target()` reaches the target without the
//   copy, for work of the wrapper's own that the caller must not see.
class ForwardingTables : public TableLayer {
 public:
  explicit ForwardingTables(TableLayer& target) : target_(target) {}

  void RunStatement(Table t, std::string_view sql) override {
    target_.RunStatement(t, sql);
    Sync();
  }
  int NextRow(Table t) override { return Synced(target_.NextRow(t)); }
  int FetchByKey(Table t, Key k) override { return Synced(target_.FetchByKey(t, k)); }
  void InsertRow(Table t) override {
    target_.InsertRow(t);
    Sync();
  }
  void PutRow(Table t) override {
    target_.PutRow(t);
    Sync();
  }
  void DeleteRow(Table t) override {
    target_.DeleteRow(t);
    Sync();
  }
  int32_t RowCount(Table t) override { return Synced(target_.RowCount(t)); }
  std::string FNSQLFMT(std::string_view value) override { return target_.FNSQLFMT(value); }
  std::string Flush() override { return target_.Flush(); }
  std::string BeginUnit() override { return target_.BeginUnit(); }
  std::string EndUnit(bool keep) override { return target_.EndUnit(keep); }
  int LockByKey(Table t, Key k) override { return Synced(target_.LockByKey(t, k)); }
  bool RunUnitAgain() const override { return target_.RunUnitAgain(); }
  uint64_t GroupsCommitted() const override { return target_.GroupsCommitted(); }
  bool LostKept() const override { return target_.LostKept(); }
  bool SetBatches(bool on) override { return target_.SetBatches(on); }
  bool BatchLost() const override { return target_.BatchLost(); }
  bool TakeBatchAgain() override { return target_.TakeBatchAgain(); }
  bool KeyTaken() const override { return target_.KeyTaken(); }

 protected:
  TableLayer& target() { return target_; }

 private:
  void Sync() { error_ = target_.Error(); }
  template <class T>
  T Synced(T result) {
    Sync();
    return result;
  }

  TableLayer& target_;
};

}  // namespace kvalt
