// One run at a time per payroll period: the lock a close or reversal takes
// before it looks at the journal, so that a second run of the same period
// started meanwhile (a double-clicked job, overlapping schedules) is refused
// instead of posting every deduction again. Held until the process ends.
#pragma once

#include <cstdint>
#include <string>

namespace kvalt {

// A 63-bit hash of `key`, the same on every platform and in every run.
int64_t RunKeyHash(const std::string& key);

// A lock on one byte of `lock_file` chosen by the key's hash (fcntl record
// locks: released by the system when the process ends, however it ends).
class FileRunLock {
 public:
  FileRunLock() = default;
  FileRunLock(const FileRunLock&) = delete;
  FileRunLock& operator=(const FileRunLock&) = delete;
  ~FileRunLock();

  // Takes the lock of `key` in `lock_file`, created when missing with the
  // permissions of `like` (the database file: whoever may write the one may
  // lock the other). Error text, or empty once the lock is held.
  std::string Take(const std::string& lock_file, const std::string& like, const std::string& key);

 private:
  int fd_ = -1;
};

}  // namespace kvalt
