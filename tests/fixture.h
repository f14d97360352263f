// The scenario fixture: a fresh database per test, the host's buffers and
// globals, a recording console, a settable clock and settings, and helpers
// to run KVALT through the attached context and read tables back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/open.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"

namespace kvalt::testing {

// Remembers everything shown to the user; answers stops as the test says.
class RecordingConsole final : public Console {
 public:
  struct Progress {
    std::string text;
    int32_t per_mille;
  };
  void Refresh(const Globals& glo) override {
    progress.push_back({glo.NMBEMP.str(), glo.TREG});
  }
  bool StopWithMessage(std::string_view text) override {
    stops.emplace_back(text);
    return end_program ? end_program(text) : false;
  }
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  void CopyToClipboard(std::string_view text) override { clipboard.emplace_back(text); }

  std::vector<Progress> progress;
  std::vector<std::string> stops;
  std::vector<std::string> messages;
  std::vector<std::string> clipboard;
  // Returns true to end the program at a stop; by default the run goes on.
  std::function<bool(std::string_view)> end_program;
};

// A clock that stands still unless moved, or moves by `step` per reading.
class FakeClock final : public Clock {
 public:
  Moment Now() override {
    Moment m = now;
    now.hundredths += step;
    return m;
  }
  Moment now{};
  int32_t step = 0;
};

// What a case may depend on in the database it runs on, named for the
// property, so that a test asks for what it needs rather than for a
// backend by name. The name is the suffix of the test's name alone.
struct BackendTraits {
  std::string_view name;  // "sqlite" or "postgresql"
  // A server reached through a connection string, each test in a schema
  // of its own: sessions with their settings (lock_timeout, read-only
  // transactions, standard_conforming_strings), other sessions' locks
  // that time out, the server's catalog and PL/pgSQL for triggers.
  bool server;
  // A database file of the test's own: the files beside it, its
  // permissions, the file system shim, WAL read snapshots, rowid as the
  // write order, PRAGMA, sqlite_master and marks such as #name.
  bool file;
  // Type affinity: a column of any type keeps any text, bytes that are not
  // UTF-8 and NUL included ('12,50' in a number, '2024-02-30' in a date).
  bool keeps_any_text;
  // A column keeps only values of its type: a date column refuses what is
  // no date but keeps infinity, a number column keeps NaN and refuses text,
  // text refuses a NUL and bytes that are not UTF-8. A case that needs such
  // text in a number column makes the column text first, as another
  // program may have made it.
  bool typed_columns;
  // No date is the empty text, so 1799-12-31 is a day a client stored.
  bool empty_no_date;
  // The literal of "no date" in a DATE column ('' on SQLite; PostgreSQL has
  // no empty date and stores no date as 1799-12-31). Results show no date
  // as the empty text on every backend.
  std::string_view no_date;
};

// Shown as the name alone, as test listings (and the names ctest gives
// the cases) have always shown the backend.
void PrintTo(const BackendTraits& db, std::ostream* os);

// The backends the scenarios run on: SQLite always; PostgreSQL when the
// environment variable KVALT_TEST_PG holds a libpq connection string.
std::vector<BackendTraits> TestBackends();
// PostgreSQL's alone, when KVALT_TEST_PG is set; else none.
std::vector<BackendTraits> ServerBackends();

// For a case that brings its own client (the command, a shell): the
// connection string of a new, empty schema of the server KVALT_TEST_PG
// names, reached through the search path; empty with `error` set when
// the server cannot be reached. DropServerSchema removes it, returning
// the server's error or nothing.
std::string FreshServerTarget(std::string& schema, std::string& error);
std::string DropServerSchema(const std::string& schema);

class Scenario : public ::testing::TestWithParam<BackendTraits> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The database this case runs on.
  const BackendTraits& Db() const { return GetParam(); }
  // For fixture SQL: see BackendTraits::no_date.
  std::string NoDate() const { return std::string(Db().no_date); }

  // Runs host SQL (fixtures); fails the test on error.
  void Exec(const std::string& sql);
  // Runs host SQL that stores what a field cannot hold, as into a database
  // made before the tables refused such values (or tables another program
  // made): SQLite sets the checks aside for this statement; PostgreSQL
  // drops the checks of kvalt's making from every table of the test's
  // database first, for the rest of the test. Fails the test on error.
  void ExecUnchecked(const std::string& sql);
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  std::string Value(const std::string& sql);  // first column of the first row
  int64_t Count(const std::string& table, const std::string& where = "");

  // Creates the calendar row of the default period, a control row and the
  // close-process row of the request's process.
  void SeedPeriod();
  // Loads the host rows for `request` (the default period unless changed)
  // and calls KVALT with the attached context.
  void RunKvalt();
  void RunReverse();

  // The trace lines in the order they were written, clipped.
  std::vector<std::string> TraceLines();

  void SetSetting(const std::string& name, const std::string& value);

  // The table layer KVALT runs on: the backend's own, or a decorator over it.
  TableLayer& Layer() { return layer ? *layer : backend->tables(); }
  HostContext Context();

  std::string target_;  // database name for OpenDatabase
  std::string schema_;  // PostgreSQL: the test's own schema, dropped after it
  TableLayer* layer = nullptr;
  Records records{};
  Globals glo{};
  std::unique_ptr<Backend> backend;
  RecordingConsole console;
  FakeClock clock;
  RunReport report;
  CloseRequest request;
};

// A case's name ends in the backend's name: /sqlite, /postgresql.
inline std::string BackendName(const ::testing::TestParamInfo<BackendTraits>& info) {
  return std::string(info.param.name);
}

#define KVALT_SCENARIOS(Suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                        \
                           ::testing::ValuesIn(::kvalt::testing::TestBackends()),  \
                           ::kvalt::testing::BackendName)

}  // namespace kvalt::testing
