// Rolls a dry run's transaction back on every way out of the run that
// began it.
#pragma once

#include <string>

#include "host/db/backend.h"

namespace kvalt {

// Rolls the transaction back on every way out, so that an early return
// cannot leave a dry run's changes to be committed by anyone.
class RollbackOnExit {
 public:
  RollbackOnExit() = default;
  RollbackOnExit(const RollbackOnExit&) = delete;
  RollbackOnExit& operator=(const RollbackOnExit&) = delete;
  void Arm(Backend* b) { backend_ = b; }
  ~RollbackOnExit() {
    if (backend_) backend_->Rollback();
  }
  std::string Now() {
    Backend* b = backend_;
    backend_ = nullptr;
    return b ? b->Rollback() : std::string();
  }

 private:
  Backend* backend_ = nullptr;
};

}  // namespace kvalt
