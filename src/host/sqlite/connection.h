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
// took a mutex at every allocation and free, some 4% of a close, and
// nothing of kvalt asks for it (sqlite3_memory_used, a soft heap limit).
// A statement journal (the copy of each page a savepoint or a statement
// first changes, kept so that it can be rolled back) stays in memory up to
// kStatementJournalInMemory bytes before it spills to a temporary file.
// SQLite's own bound is 64 KiB, which a loan's unit of work passes, so that
// every unit wrote its pages' copies through the file system. A loan's
// unit stays within 2 MiB (a close runs as fast as with 16 MiB), while one
// statement over a large result (filling its snapshot) may take the whole
// bound in memory before it spills, so the bound stays small. Once per
// process, before the first connection; when the host has already started
// SQLite, its settings stay and nothing else changes.
inline constexpr int kStatementJournalInMemory = 2 << 20;
void ConfigureLibrary();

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
