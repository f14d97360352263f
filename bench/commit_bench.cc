// What a committed write costs: journal inserts, one commit each, as the
// close writes them, on SQLite and (with KVALT_BENCH_PG or KVALT_TEST_PG set
// to a connection string) on PostgreSQL with and without waiting for each
// commit to reach the disk. The connection string must be in key-value form
// (host=... dbname=...), as options are added to it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/dates.h"
#include "host/open.h"
#include "journal/stamp.h"

namespace {

using namespace kvalt;

const char* ServerTarget() {
  for (const char* name : {"KVALT_BENCH_PG", "KVALT_TEST_PG"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return nullptr;
}

// Inserts journal entries with consecutive stamps into a fresh PCID table;
// each insert is a statement of its own and so a commit of its own.
void JournalInserts(benchmark::State& state, const std::string& target) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto db = OpenDatabase(target, records, OpenMode::kCreate, error);
  if (!db) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (std::string e = db->CreateSchema(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  TableLayer& t = db->tables();
  Clear(records.PCID);
  records.PCID.PROCESO = "BENCH";
  records.PCID.CIERREDE = "PUTLIB";
  Moment m{DayNumber(2026, 12, 22), 0};
  for (auto _ : state) {
    records.PCID.CNSPCID = StampText(m);
    ++m.hundredths;
    t.InsertRow(Table::PCID);
    if (t.Error().failed()) {
      state.SkipWithError(t.ErrorText().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteJournalInsert(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() /
              ("kvalt-bench-" + std::to_string(getpid()) + ".db");
  JournalInserts(state, path.string());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}
BENCHMARK(BM_SqliteJournalInsert)->Unit(benchmark::kMicrosecond);

// Arg 1: every commit waits for its WAL to be flushed (the server's default);
// arg 0: the session's commits are not waited for (what kvalt sets).
void BM_PostgresJournalInsert(benchmark::State& state) {
  const char* server = ServerTarget();
  if (!server) {
    state.SkipWithError("set KVALT_BENCH_PG to a libpq connection string");
    return;
  }
  // The tables go into a schema of their own, dropped afterwards, so that
  // no table of the database named is touched.
  Records records{};
  std::string error;
  auto admin = OpenDatabase(server, records, OpenMode::kExisting, error);
  if (!admin || !(error = admin->Exec("DROP SCHEMA IF EXISTS kvalt_bench CASCADE; "
                                      "CREATE SCHEMA kvalt_bench")).empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string target = std::string(server) + " options='-c search_path=kvalt_bench " +
                       "-c synchronous_commit=" + (state.range(0) ? "on" : "off") + "'";
  JournalInserts(state, target);
  admin->Exec("DROP SCHEMA kvalt_bench CASCADE");
}
BENCHMARK(BM_PostgresJournalInsert)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
