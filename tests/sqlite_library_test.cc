// SQLite as kvalt starts and opens it: a journal that outgrows the part
// kept in memory moves to its file and the work goes on, for a savepoint's
// page copies and for a temporary table's rollback journal alike, and the
// file system that is the default when a connection opens sees every write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "forwarding_vfs.h"
#include "host/sqlite/connection.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

// Each journal below holds about three times the bound in page copies, so
// that it must leave memory once; written out in pieces the library could
// not take in one write, the move failed as "database or disk is full" and
// took the transaction with it.
void OutgrowTheJournals(const TestFolder& dir) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite::OpenConnection((dir / "spill.db").string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &raw),
            SQLITE_OK);
  sqlite::Db db(raw);
  auto exec = [&](const std::string& sql) {
    EXPECT_EQ(sqlite::ExecAll(raw, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(raw);
  };
  exec(sqlite::kWorkingPragmas);
  const int rows = 3 * sqlite::kStatementJournalInMemory / 3000;
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") SELECT randomblob(3000) FROM n";
  exec("CREATE TABLE t (x BLOB)");
  exec("CREATE TEMP TABLE s (x BLOB)");
  exec("INSERT INTO t " + fill);
  exec("INSERT INTO s " + fill);

  // A unit's savepoint over every page of t, then released and committed.
  exec("BEGIN IMMEDIATE");
  exec("SAVEPOINT unit");
  exec("UPDATE t SET x = randomblob(3000)");
  exec("RELEASE unit");
  exec("COMMIT");

  // The temporary table's rows, committed before, changed in a later
  // transaction: its rollback journal holds every page of s.
  exec("BEGIN IMMEDIATE");
  exec("UPDATE s SET x = randomblob(3000)");
  exec("DELETE FROM s");
  exec("COMMIT");

  // And a savepoint rolled back past the bound puts every row back.
  exec("BEGIN IMMEDIATE");
  exec("SAVEPOINT unit");
  exec("UPDATE t SET x = zeroblob(3000)");
  exec("ROLLBACK TO unit");
  exec("RELEASE unit");
  exec("COMMIT");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM t WHERE x = zeroblob(3000)", -1, &st, nullptr),
      SQLITE_OK);
  sqlite::Stmt count(st);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
}

TEST(SqliteLibrary, AJournalPastItsMemoryBoundMovesToItsFile) {
  TestFolder dir("sqlite-library");
  OutgrowTheJournals(dir);
}

// Counts what reaches the journals' files, as a host's or a test's own
// default file system would see it.
class JournalWrites : public ForwardingVfs {
 public:
  JournalWrites() : ForwardingVfs("kvalt-test-journal-writes") {}
  std::atomic<long long> bytes{0};
  std::atomic<int> longest{0};

 protected:
  int Write(File& f, const void* b, int n, sqlite3_int64 o) override {
    if (f.flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL)) {
      bytes += n;
      int seen = longest.load();
      while (n > seen && !longest.compare_exchange_weak(seen, n)) {
      }
    }
    return ForwardingVfs::Write(f, b, n, o);
  }
};

TEST(SqliteLibrary, TheDefaultFileSystemSeesTheJournalsMoveInPieces) {
  JournalWrites& writes = Installed<JournalWrites>();
  TestFolder dir("sqlite-library-pieces");
  OutgrowTheJournals(dir);
  // Three journals of about three bounds each left memory through it.
  EXPECT_GE(writes.bytes.load(), 3LL * sqlite::kStatementJournalInMemory);
  EXPECT_GT(writes.longest.load(), 0);
  EXPECT_LE(writes.longest.load(), sqlite::kLongestWrite);
}

}  // namespace
}  // namespace kvalt::testing
