// One run at a time per payroll period: the lock a close or reversal takes
// before it looks at the journal, so that a second run of the same period
// started meanwhile (a double-clicked job, overlapping schedules, another
// thread of a host) is refused instead of posting every deduction again.
// Held exactly as long as the run holds the lock object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvalt {

// A 63-bit hash of `key`, the same on every platform and in every run.
int64_t RunKeyHash(const std::string& key);

// A run lock held (Backend::LockRun); let go of when it is destroyed. A
// server's lock goes as well with the session of the backend that took it,
// and every lock with the process, however it ends.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  virtual ~RunLock() = default;
};

// Takes the lock of `key` on one byte of `lock_file` chosen by the key's
// hash, as an open file description lock on a descriptor of the lock's
// own: it belongs to that descriptor alone, so that another thread's run
// opening or closing the same file never lets it go, and a second run of
// the period in the same process is refused as one from another process
// is. The file is created when missing with the permissions of `like`
// (the database file: whoever may write the one may lock the other),
// always writable by its owner. Error text, or empty with `held` set.
std::string TakeFileRunLock(const std::string& lock_file, const std::string& like,
                            const std::string& key, std::unique_ptr<RunLock>& held);

}  // namespace kvalt
