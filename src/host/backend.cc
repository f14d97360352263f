// Which backend a database target names: a PostgreSQL connection string, or
// else a SQLite file.
#include "host/backend.h"

#include "host/postgres/backend.h"
#include "host/postgres/connection.h"
#include "host/sqlite/backend.h"

namespace kvalt {

std::unique_ptr<Backend> OpenDatabase(const std::string& target, Records& records,
                                      OpenMode mode, std::string& error) {
  if (postgres::IsPostgresTarget(target)) return postgres::Open(target, records, mode, error);
  return sqlite::Open(target, records, mode, error);
}

}  // namespace kvalt
