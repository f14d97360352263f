// A report's file put in place only once complete, and the checks of its
// path (see report_file.h).
#include "admin/report_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kvalt {

// Writes a report to a temporary file and renames it over the real path in Commit, and tests
// beforehand whether a path can take a report. Open comes first, then writing through get(), then
// Commit. The object owns the temporary file until the rename succeeds: `temp_` stays set until
// then, so destroying it earlier, or after a failed Commit, removes the partial file. Standard
// output is never closed here.
ReportFile::~ReportFile() {
  if (file_ && file_ != stdout_) std::fclose(file_);
  if (!temp_.empty()) std::remove(temp_.c_str());
}

std::string ReportFile::Open(const std::string& path) {
  path_ = path;
  if (path == "-") {
    file_ = stdout_;
    return {};
  }
  // The temporary name extends the full path, so both files sit in one folder and the rename need
  // not cross file systems.
  std::string name = path + ".XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::strerror(errno);
  temp_ = name;
  // As any file the user makes: mkstemp keeps it to its owner.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  file_ = ::fdopen(fd, "w");
  if (!file_) {
    ::close(fd);
    return std::strerror(errno);
  }
  return {};
}

std::string ReportFile::Commit() {
  std::FILE* f = file_;
  // Cleared before closing, so that the destructor does not close the same stream again, even when
  // fclose fails.
  file_ = nullptr;
  if (f == stdout_) return std::fflush(f) != 0 || std::ferror(f) ? std::strerror(errno) : "";
  // Buffered text may reach the disk only here, so a failed close must keep the old report from
  // being replaced.
  if (std::fclose(f) != 0) return std::strerror(errno);
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) return std::strerror(errno);
  temp_.clear();
  return {};
}

bool IsDatabaseFile(const std::string& path, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path report = fs::weakly_canonical(path, ec);
  for (const std::string& f : files) {
    std::error_code fe;
    // Comparing resolved paths also catches a database file that does not exist yet; the next test
    // catches a hard link, whose path differs.
    if (!ec && fs::weakly_canonical(f, fe) == report && !fe) return true;
    if (fs::exists(path, fe) && fs::exists(f, fe) && fs::equivalent(path, f, fe)) return true;
  }
  return false;
}

std::string UnwritableReport(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return "cannot write the report to " + path + ": it is a folder. Nothing was written.";
  fs::path folder = fs::path(path).parent_path();
  // A bare file name such as "run.json" has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  if (!fs::exists(folder, ec))
    return "cannot write the report to " + path + ": folder " + folder.string() +
           " does not exist. Nothing was written.";
  if (!fs::is_directory(folder, ec))
    return "cannot write the report to " + path + ": " + folder.string() +
           " is not a folder. Nothing was written.";
  // The temporary file and its renaming both need to write in the folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write the report to " + path + ": no permission to write in folder " +
           folder.string() + " (" + std::strerror(errno) + "). Nothing was written.";
  return {};
}

bool EndsWithJson(const std::string& path) {
  // Keeps the unsigned subtraction below from wrapping on a short path.
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".json";
}

}  // namespace kvalt
