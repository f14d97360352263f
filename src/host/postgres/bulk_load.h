// The bulk load of a PostgreSQL database (Backend::StartBulkLoad): many new
// rows sent with COPY in one transaction, for the demo payroll.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "host/db/backend.h"

namespace kvalt::postgres {

// Begins a bulk load on the backend's connection `conn`, named in messages
// as `where` (Describe()). Null with `error` set when it cannot begin.
std::unique_ptr<BulkLoad> StartBulkLoad(PGconn* conn, const std::string& where,
                                        std::string& error);

}  // namespace kvalt::postgres
