// The bulk load of a SQLite database (Backend::StartBulkLoad): many new rows
// written through prepared inserts in one transaction, for the demo payroll.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "host/db/backend.h"

namespace kvalt::sqlite {

// Begins a bulk load on the backend's connection `db` to the file `path`
// (named in messages). Null with `error` set when it cannot begin.
std::unique_ptr<BulkLoad> StartBulkLoad(sqlite3* db, const std::string& path,
                                        std::string& error);

}  // namespace kvalt::sqlite
