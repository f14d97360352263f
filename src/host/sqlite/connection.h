// Small owning wrappers over the sqlite3 C API: a connection and a prepared
// statement that finalize themselves.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace kvalt::sqlite {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The settings of every working connection. WAL lets readers of other
// processes go on while the close writes; NORMAL synchronisation is durable
// at every checkpoint. A bulk load sets them again when it is done.
inline constexpr const char* kWorkingPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = FILE;"
    "PRAGMA foreign_keys = OFF;";

// Sets what SQLite lets be set only before its first connection. SQLite
// keeps no count of its memory (SQLITE_CONFIG_MEMSTATUS off): the count
// takes a mutex at every allocation and free, and nothing of kvalt asks
// for it (sqlite3_memory_used, a soft heap limit).
// A statement journal (the copy of each page a savepoint or a statement
// first changes, kept so that it can be rolled back; a temporary table's
// rollback journal too) stays in memory up to kStatementJournalInMemory
// bytes before it moves to a temporary file. SQLite's own 64 KiB sent most
// loans' page copies through the file system, and once a unit's copies
// have left memory, every later unit of the transaction writes them to the
// file as well (docs/performance.md has the measurements of both bounds).
// Once per process, before the first connection; when the host has
// already started SQLite, its settings stay and nothing else changes.
inline constexpr int kStatementJournalInMemory = 2 << 20;
void ConfigureLibrary();

// The longest write a connection opened by OpenConnection hands the file
// system. A journal that leaves memory is written out in pieces of its
// bound's size, and SQLite's unix layer writes at most 128 KiB at a time
// and takes a piece it cut short for a full disk: with a bound past that,
// every such move failed as "database or disk is full".
inline constexpr int kLongestWrite = 64 << 10;

// Opens `name` as sqlite3_open_v2 does, through a file system that passes
// every call on to the process's default file system of the moment (the
// host's or a test's too), except that a write longer than kLongestWrite
// goes on in pieces of at most that size. `*db` is set as
// sqlite3_open_v2 sets it, also when the open fails.
int OpenConnection(const std::string& name, int flags, sqlite3** db);

// Prepares one statement; `rc` receives the result code. A text that holds
// more than one statement is refused (SQLITE_MISUSE) so that nothing beyond
// the first statement can run unseen.
Stmt Prepare(sqlite3* db, std::string_view sql, int& rc);

// Runs statements that return no rows. Returns the result code.
int ExecAll(sqlite3* db, const std::string& sql);

inline std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

}  // namespace kvalt::sqlite
