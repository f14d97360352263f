// Opening a PostgreSQL database for the host. The target is any libpq
// connection string: a postgresql:// URI or key-value pairs.
#pragma once

#include <memory>
#include <string>

#include "host/db/backend.h"
#include "host/db/dialect.h"

namespace kvalt::postgres {

// PostgreSQL's marks, lexemes, write order (a column) and column spelling.
extern const Dialect kDialect;

// Connects to the database named by `target`. With OpenMode::kCreate a
// database that does not exist yet is created on the server first (which
// needs the CREATEDB privilege). On failure returns null and sets `error`,
// which never holds the target's password.
std::unique_ptr<Backend> Open(const std::string& target, Records& records, OpenMode mode,
                              std::string& error);

}  // namespace kvalt::postgres
