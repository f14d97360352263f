// The per-period run lock: the hash of its key, and the file lock that SQLite databases
// use for it (a PostgreSQL session takes an advisory lock on the same hash).
#include "host/db/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvalt {

int64_t RunKeyHash(const std::string& key) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h >> 1);
}

FileRunLock::~FileRunLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileRunLock::Take(const std::string& lock_file, const std::string& like,
                              const std::string& key) {
  const std::string where = "the run lock " + lock_file;
  if (fd_ < 0) {
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return "cannot open " + where + ": " + std::strerror(errno);
    struct stat db = {};
    struct stat own = {};
    if (::stat(like.c_str(), &db) == 0 && ::fstat(fd_, &own) == 0 && own.st_size == 0 &&
        own.st_uid == ::geteuid())
      (void)::fchmod(fd_, db.st_mode & 0666);
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // One byte per key, within the first gigabyte of an empty file.
  lock.l_start = static_cast<off_t>(RunKeyHash(key) % (int64_t{1} << 30));
  lock.l_len = 1;
  if (::fcntl(fd_, F_SETLK, &lock) == 0) return {};
  const int err = errno;
  if (err != EACCES && err != EAGAIN) return "cannot take " + where + ": " + std::strerror(err);
  struct flock holder = lock;
  std::string who;
  if (::fcntl(fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
    who = " (process " + std::to_string(holder.l_pid) + ")";
  return "another kvalt run of this payroll period is in progress on this database" + who +
         "; the run is refused, nothing was written. Run it again once the "
         "other has ended.";
}

}  // namespace kvalt
