// Preparing and running statements on a SQLite connection.
#include "host/sqlite/connection.h"

#include <cctype>
#include <mutex>

namespace kvalt::sqlite {

void ConfigureLibrary() {
  static std::once_flag once;
  // SQLITE_MISUSE when SQLite was started already: its defaults then stay.
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

Stmt Prepare(sqlite3* db, std::string_view sql, int& rc) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return Stmt();
  const char* end = sql.data() + sql.size();
  for (const char* p = tail; p && p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      rc = SQLITE_MISUSE;
      return Stmt();
    }
  }
  if (!stmt) rc = SQLITE_MISUSE;  // empty text
  return stmt;
}

int ExecAll(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kvalt::sqlite
