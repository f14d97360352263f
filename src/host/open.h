// Opening a database by the target the user names (--db): which backend it
// is, or why it is refused, and the check every command but init makes of an
// existing one. Here, beside the backends, since it picks one of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_api.h"
#include "host/db/backend.h"

namespace kvalt {

// What a database target (--db) names. A target that looks like a server
// address kvalt cannot take is refused rather than opened as a file, where
// its password would be repeated in messages and a file made under its
// name. In order:
//   - an explicit path (/..., ./..., ../...) is a SQLite file, refused only
//     when it holds "://";
//   - a postgresql:// or postgres:// URI, or key-value pairs libpq reads, is
//     a PostgreSQL database;
//   - anything else holding "://" (another scheme, or those in another
//     case), or a postgres or postgresql prefix followed by ':' or "//" (a
//     mistyped scheme), is refused;
//   - pairs libpq cannot read that hold its usual keywords are a PostgreSQL
//     database (postgres::IsKeyValueTarget), so that libpq tells what is
//     wrong with them;
//   - anything else holding an '@' (user:password@host without its scheme)
//     is refused, and the rest is a SQLite file path.
enum class TargetKind { kSqlite, kPostgres, kRefused };
struct TargetClass {
  TargetKind kind;
  std::string refusal;  // when refused: why, and how to write it; never the target itself
};
TargetClass ClassifyTarget(std::string_view target);

// Opens the database named by `target` (ClassifyTarget): a PostgreSQL
// connection string or else a SQLite file path. On failure, a refused target
// included, returns null and sets `error`, which never holds a password.
std::unique_ptr<Backend> OpenDatabase(const std::string& target, Records& records,
                                                        OpenMode mode, std::string& error);

// Opens an existing kvalt database and checks every table's columns and
// key, as each command but init does before it reads or writes anything.
// On failure returns null and sets `error`.
KVALT_COMMAND_API std::unique_ptr<Backend> OpenChecked(const std::string& target, Records& records,
                                                       std::string& error);

// Whether `target` already holds every table kvalt needs, as OpenChecked
// would accept it, found without writing anything: the database as
// Describe() names it, or empty when init has something to create (or the
// database cannot be opened, which init then reports).
std::string InitializedAlready(const std::string& target, Records& records);

// Makes the database `target` names a kvalt database, as `kvalt init`
// does: the tables of a new one, and what a database made by an earlier
// kvalt lacks. `done` says which: every table there already (nothing
// changed) or the tables made. Error text, or empty.
KVALT_COMMAND_API std::string InitDatabase(const std::string& target, std::string& done);

// The note beside a printed --db that left out `secrets` (keywords of a
// connection string, Backend::TargetSecretsLeftOut): "(the password of
// --db is left out: ...)" and the like; empty when none was.
KVALT_COMMAND_API std::string SecretsLeftOutNote(const std::vector<std::string>& secrets);

// The versions of the SQLite library and of libpq this program runs with, as
// `kvalt --version` shows them: "SQLite 3.40.1, libpq 15.4". Here, so that
// the command never includes a backend's headers.
KVALT_COMMAND_API std::string DatabaseLibraryVersions();

}  // namespace kvalt
