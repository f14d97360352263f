// A report's file: written beside its path and put in place once complete,
// and the checks of a report's path made before the database is opened
// (a folder, a missing folder, one of the database's own files).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kvalt {

// A report being written: into a temporary file beside its path, put in
// its place only once complete, so that a run refused or failed before it
// ends never empties the report an earlier run left there.
class ReportFile {
 public:
  explicit ReportFile(std::FILE* standard_output) : stdout_(standard_output) {}
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  // Error text, or empty once the temporary file is open. "-" is standard
  // output, written as it comes.
  std::string Open(const std::string& path);
  std::FILE* get() { return file_; }
  // Closes the file and puts it in its place. Error text or empty.
  std::string Commit();

 private:
  std::FILE* stdout_;
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
};

// Whether `path` names one of the database's own files: a report written
// there would destroy the database.
bool IsDatabaseFile(const std::string& path, const std::vector<std::string>& files);

// Why the report cannot be written to `path`, found before the database is
// opened: a run that could only fail at its end to put its report in place
// would have closed the period unreported. Empty when it can be tried.
std::string UnwritableReport(const std::string& path);

// Whether the report's path asks for JSON (".json", in any case).
bool EndsWithJson(const std::string& path);

}  // namespace kvalt
