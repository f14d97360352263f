// The per-period run lock: the hash of its key, and the file lock that SQLite databases
// use for it (a PostgreSQL session takes an advisory lock on the same hash).
#include "host/db/run_lock.h"

#include <fcntl.h>
#include <pwd.h>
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

namespace {

// Closing the descriptor lets go of the lock on it, and of no other.
class FileRunLock final : public RunLock {
 public:
  explicit FileRunLock(int fd) : fd_(fd) {}
  ~FileRunLock() override { ::close(fd_); }

 private:
  int fd_;
};

// A word the shell takes back as it is.
std::string Quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the existing lock file cannot be opened for writing, and the command
// that mends it: a file left read-only stops every later run of every
// period, however the database itself is mended.
std::string UnopenedText(const std::string& lock_file, int err) {
  std::string text = "cannot open the run lock " + lock_file + ": " + std::strerror(err);
  if (err != EACCES && err != EPERM) return text;
  text +=
      ". Every run of this database takes its lock in that file, which it must be able "
      "to write; nothing was written. ";
  struct stat st = {};
  if (::stat(lock_file.c_str(), &st) != 0) return text;
  if (st.st_uid == ::geteuid())
    return text + "Make it writable with:\n  chmod u+w " + Quoted(lock_file);
  const auto name = [](uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) : std::to_string(uid);
  };
  return text + "It belongs to user " + name(st.st_uid) +
         "; its owner or root can give it to you with:\n  chown " + name(::geteuid()) + " " +
         Quoted(lock_file);
}

}  // namespace

std::string TakeFileRunLock(const std::string& lock_file, const std::string& like,
                            const std::string& key, std::unique_ptr<RunLock>& held) {
  held.reset();
  const std::string where = "the run lock " + lock_file;
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Made here: as the database is, and writable by its owner, so that a
    // database read-only for now (a run refused on it) leaves no lock file
    // that stops the runs once it is writable again.
    struct stat db = {};
    const mode_t mode = ::stat(like.c_str(), &db) == 0 ? (db.st_mode & 0666) | 0600 : 0600;
    (void)::fchmod(fd, mode);
  } else if (errno == EEXIST) {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return UnopenedText(lock_file, errno);
  std::unique_ptr<RunLock> lock = std::make_unique<FileRunLock>(fd);
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  // One byte per key, within the first gigabyte of an empty file.
  range.l_start = static_cast<off_t>(RunKeyHash(key) % (int64_t{1} << 30));
  range.l_len = 1;
  range.l_pid = 0;  // as open file description locks need
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) {
    held = std::move(lock);
    return {};
  }
  const int err = errno;
  if (err != EACCES && err != EAGAIN) return "cannot take " + where + ": " + std::strerror(err);
  return "another kvalt run of this payroll period is in progress on this database; the run "
         "is refused, nothing was written. Run it again once the other has ended.";
}

}  // namespace kvalt
