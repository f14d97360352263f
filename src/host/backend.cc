// Which backend a database target names: a PostgreSQL connection string, or
// else a SQLite file; and the check every command makes of an existing one.
#include "host/backend.h"

#include <filesystem>

#include "host/postgres/backend.h"
#include "host/postgres/connection.h"
#include "host/sqlite/backend.h"

namespace kvalt {

std::unique_ptr<Backend> OpenDatabase(const std::string& target, Records& records, OpenMode mode,
                                      std::string& error) {
  if (postgres::IsPostgresTarget(target)) return postgres::Open(target, records, mode, error);
  return sqlite::Open(target, records, mode, error);
}

std::string InitializedAlready(const std::string& target, Records& records) {
  if (postgres::IsPostgresTarget(target)) {
    std::string error;
    auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
    if (!backend || !backend->CheckSchema().empty()) return {};
    return backend->Describe();
  }
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) return {};
  if (!sqlite::CheckUnwritten(target, records).empty()) return {};
  return "SQLite database " + target;
}

std::unique_ptr<Backend> OpenChecked(const std::string& target, Records& records,
                                     std::string& error) {
  // Opening a SQLite file for work switches it to WAL: a file that is not
  // a kvalt database is refused before that, and left as it was.
  if (!postgres::IsPostgresTarget(target)) {
    error = sqlite::CheckUnwritten(target, records);
    if (!error.empty()) return nullptr;
  }
  auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
  if (!backend) return nullptr;
  error = backend->CheckSchema();
  if (!error.empty()) return nullptr;
  return backend;
}

}  // namespace kvalt
