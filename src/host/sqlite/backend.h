// Opening a SQLite database for the host. The target is the database file's
// path.
#pragma once

#include <memory>
#include <string>

#include "host/db/backend.h"
#include "host/db/dialect.h"

namespace kvalt::sqlite {

// SQLite's marks, lexemes, write order (the rowid) and column spelling.
extern const Dialect kDialect;

// Opens (with OpenMode::kCreate, creates) the database file `target`. On
// failure returns null and sets `error`.
std::unique_ptr<Backend> Open(const std::string& target, Records& records, OpenMode mode,
                              std::string& error);

// Whether the existing file `target` holds kvalt's tables, as CheckSchema
// sees them, read through a read-only connection that writes nothing to the
// file. Error text, or empty when it does.
std::string CheckUnwritten(const std::string& target, Records& records);

}  // namespace kvalt::sqlite
