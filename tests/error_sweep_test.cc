// Errors instead of kills: at every write of a close (and of a reversal) the
// database starts refusing writes for a real reason — the disk is full, the
// database is locked by another connection past the busy timeout, the
// server ended the session, the session became read-only. The run says so
// in clear words, the console's policy decides whether it goes on, and once
// the cause is gone a reversal gives every table back as before the close.
// The same for each read failing once, as a read fails when the database is
// locked: it is told, never taken for a row that is absent.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>

#include "data/text.h"
#include "forwarding_vfs.h"
#include "host/db/fault_tables.h"
#include "host/sqlite/tables.h"
#include "sweep.h"

namespace kvalt::testing {
namespace {

// A full disk for SQLite: a file system shim, installed as the process's
// default, that refuses every write to the database, its write-ahead log
// and its journals with SQLITE_FULL while `full` is set, as the kernel does
// when the disk has no room left; and every read with SQLITE_IOERR_READ
// while `unreadable` is set, as a failing disk does.
class FullDisk : public ForwardingVfs {
 public:
  FullDisk() : ForwardingVfs("kvalt-full-disk") {}
  static FullDisk& Get() { return Installed<FullDisk>(); }
  bool full = false;
  bool unreadable = false;

 private:
  int Read(File& f, void* b, int n, sqlite3_int64 o) override {
    if (unreadable) return SQLITE_IOERR_READ;
    return ForwardingVfs::Read(f, b, n, o);
  }
  int Write(File& f, const void* b, int n, sqlite3_int64 o) override {
    if (full) return SQLITE_FULL;
    return ForwardingVfs::Write(f, b, n, o);
  }
};

// One way for the database to start refusing writes, and its undoing.
struct Cause {
  std::string name;
  std::string words;            // what every stop it brings must say
  std::function<void()> arm;    // before the run
  std::function<void()> bring;  // at the chosen write
  std::function<void()> lift;   // after the run
  bool close_only = false;      // the reversal writes no entries to refuse
};

class ErrorSweepTest : public SweepScenario {
 protected:
  void SetUp() override {
    FullDisk::Get();  // the default file system of every connection from here on
    SweepScenario::SetUp();
    if (HasFailure()) return;
    SeedPeriod();
    EveryKindPayroll();
    Save("PRE");
    RunKvalt();
    ASSERT_EQ(console.stops, std::vector<std::string>{});
    Save("CLOSED");
    Restore("PRE");
    before_ = Typed();
  }
  // The blocker's BEGIN IMMEDIATE, once the run's own write lock is free.
  void TakeLock() {
    if (!lock_pending_) return;
    if (!backend->tables().Flush().empty()) return;
    sqlite3_busy_timeout(blocker_, 0);
    if (sqlite3_exec(blocker_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
      lock_pending_ = false;
  }

  void TearDown() override {
    if (blocker_) sqlite3_close(blocker_);
    if (admin_) PQfinish(admin_);
    SweepScenario::TearDown();
  }

  std::vector<Cause> Causes() {
    std::vector<Cause> out;
    // The journal alone refuses entries, every other table still takes
    // writes: a change must then not be made without its entry.
    // PL/pgSQL on a server, a trigger of statements on SQLite.
    const bool server = Db().server;
    out.push_back(
        {"journal refusing entries", "the journal takes no more entries", [] {},
         [this, server] {
           Exec(server ? "CREATE OR REPLACE FUNCTION kv_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN RAISE EXCEPTION 'the journal takes no more entries'; END $$; "
                     "CREATE TRIGGER kv_refuse BEFORE INSERT ON PCID FOR EACH ROW EXECUTE "
                     "FUNCTION kv_refuse()"
                   : "CREATE TRIGGER kv_refuse BEFORE INSERT ON PCID BEGIN SELECT "
                     "RAISE(ABORT, 'the journal takes no more entries'); END");
         },
         // A trigger made inside a loan's unit goes with the unit's rollback.
         [this, server] {
           Exec(server ? "DROP TRIGGER IF EXISTS kv_refuse ON PCID"
                       : "DROP TRIGGER IF EXISTS kv_refuse");
         },
         true});
    if (Db().file) {
      out.push_back({"disk full", "database or disk is full", [] {},
                     [] { FullDisk::Get().full = true; }, [] { FullDisk::Get().full = false; }});
      out.push_back(
          {"database locked", "database is locked", [this] { Exec("PRAGMA busy_timeout = 2"); },
           [this] {
             // Another connection takes the write lock between two
             // of the run's commits and keeps it past the busy
             // timeout: at once when the run holds no unit open (a
             // write outside any loan), else before the next unit.
             ASSERT_EQ(sqlite3_open(target_.c_str(), &blocker_), SQLITE_OK);
             lock_pending_ = true;
             TakeLock();
           },
           [this] {
             sqlite3_exec(blocker_, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(blocker_);
             blocker_ = nullptr;
             lock_pending_ = false;
           }});
    } else {
      out.push_back(
          {"session ended by the server", "the connection to the database server was lost",
           [this] {
             if (!admin_) admin_ = PQconnectdb(std::getenv("KVALT_TEST_PG"));
             ASSERT_EQ(PQstatus(admin_), CONNECTION_OK);
             pid_ = Value("SELECT pg_backend_pid()");
           },
           [this] {
             PGresult* r =
                 PQexec(admin_, ("SELECT pg_terminate_backend(" + pid_ + ", 5000)").c_str());
             ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(admin_);
             PQclear(r);
           },
           [] {}});
      out.push_back({"session made read-only", "read-only transaction", [] {},
                     [this] { Exec("SET default_transaction_read_only = on"); },
                     [this] { Exec("SET default_transaction_read_only = off"); }});
    }
    return out;
  }

  // Runs the close (or the reversal) with `cause` brought at write `k`;
  // returns whether the run met a failure (a failed write, or a commit of
  // grouped writes that failed at a stop or at the run's end).
  bool RunFailing(const Cause& cause, int64_t k, bool reverse, bool go_on, bool grouped,
                  const std::string& where) {
    console.stops.clear();
    console.messages.clear();
    console.end_program = [go_on](std::string_view) { return !go_on; };
    report = RunReport{};
    backend->SetGroupCommit(grouped);
    cause.arm();
    FaultTables faults(backend->tables(), FaultPlan{FaultPlan::Mode::kFail, k});
    faults.at_fault = [&](int64_t, Table, std::string_view) { cause.bring(); };
    faults.before_unit = [&] { TakeLock(); };
    layer = &faults;
    if (reverse)
      RunReverse();
    else
      RunKvalt();
    layer = nullptr;
    console.end_program = nullptr;
    cause.lift();
    Reopen();
    // The report counts what the database kept, whatever it rolled back: a
    // close's entries by kind are the journal's, and the loans whose kept
    // writes went with a group not yet committed are counted as not closed.
    if (!reverse) {
      std::map<std::string, int64_t> journal;
      for (const auto& row : Rows("SELECT CIERREDE, COUNT(*) FROM PCID GROUP BY CIERREDE"))
        journal[std::string(Clip(row[0]))] = std::stoll(row[1]);
      EXPECT_EQ(report.journal_entries, journal) << where;
      if (journal.empty()) {
        EXPECT_EQ(report.first_stamp, "") << where;
      } else {
        EXPECT_EQ(report.first_stamp, Value("SELECT MIN(CNSPCID) FROM PCID")) << where;
        EXPECT_EQ(report.last_stamp, Value("SELECT MAX(CNSPCID) FROM PCID")) << where;
      }
      EXPECT_EQ(report.loans_changed, Count("PCID", "CIERREDE = 'MSP'")) << where;
    }
    // A loan rolled back met a failure too, though it may have been a read
    // (a locking read refused by a read-only session).
    const bool failed = faults.failed_writes() > 0 || !report.failure.empty() ||
                        report.loans_not_closed + report.loans_not_marked > 0;
    std::vector<std::string> told = console.stops;
    told.insert(told.end(), console.messages.begin(), console.messages.end());
    if (failed) {
      ++error_points_;
      // The failure is told, every stop says why in words, and the policy
      // decides whether the run went on.
      bool worded = false;
      for (const std::string& t : told) worded = worded || t.find(cause.words) != std::string::npos;
      EXPECT_TRUE(worded) << where << ": " << faults.first_failure() << report.failure;
      for (const std::string& stop : console.stops)
        EXPECT_NE(stop.find(cause.words), std::string::npos) << where << ": " << stop;
      EXPECT_EQ(report.ended_by_user, !go_on && !console.stops.empty()) << where;
    } else {
      EXPECT_EQ(told, std::vector<std::string>{}) << where;
    }
    return failed;
  }

  // A run that met a failure may leave its layer unusable (its session
  // gone, a group of writes the database rolled back): the next run, as the
  // command's next process would, opens the database afresh.
  void Reopen() {
    backend.reset();
    std::string error;
    backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    backend->SetGroupCommit(true);
  }

  void ExpectRestored(const std::string& where) {
    console.stops.clear();
    RunReverse();
    EXPECT_EQ(console.stops, std::vector<std::string>{}) << where;
    EXPECT_EQ(Differences(before_, Typed()), "") << where;
  }

  void Sweep(bool reverse) {
    Restore(reverse ? "CLOSED" : "PRE");
    FaultTables counter(backend->tables(), FaultPlan{});
    counter.ReportTo([](int64_t) {});
    layer = &counter;
    reverse ? RunReverse() : RunKvalt();
    layer = nullptr;
    const int64_t n = counter.writes();
    ASSERT_GT(n, 10);
    for (const Cause& cause : Causes()) {
      if (reverse && cause.close_only) continue;
      int64_t failing = 0;
      for (int64_t k = 1; k <= n; ++k) {
        // Writes committed one by one, and (SQLite) in groups.
        for (int mode = 0; mode < (Db().file ? 4 : 2); ++mode) {
          const bool go_on = mode % 2, grouped = mode / 2;
          const std::string where = std::string(reverse ? "reversal" : "close") + ", " +
                                    cause.name + " at write " + std::to_string(k) +
                                    (go_on ? ", going on" : ", stopping") +
                                    (grouped ? ", writes committed in groups" : "");
          Restore(reverse ? "CLOSED" : "PRE");
          if (RunFailing(cause, k, reverse, go_on, grouped, where)) ++failing;
          ExpectRestored(where);
          ++tried_;
          if (HasFailure()) return;
        }
      }
      // Most points must have met a failing write, or the sweep proves little.
      EXPECT_GT(failing, n) << cause.name;
    }
    std::printf("[ figures  ] %s on %s: %lld error points tried, %lld met a failing write\n",
                reverse ? "reversal" : "close", std::string(Db().name).c_str(),
                static_cast<long long>(tried_),
                static_cast<long long>(error_points_));
  }

  // Every read of the close (or of the reversal) failing once in turn.
  void SweepReads(bool reverse) {
    Restore(reverse ? "CLOSED" : "PRE");
    // Every run starts with fresh buffers, as each run of the command does:
    // buffers kept from an earlier run would spare it some reads.
    ClearAll(records);
    FaultTables counter(backend->tables(), FaultPlan{});
    counter.ReportTo([](int64_t) {});
    layer = &counter;
    reverse ? RunReverse() : RunKvalt();
    layer = nullptr;
    const int64_t n = counter.reads();
    ASSERT_GT(n, 10);
    int64_t met = 0;
    for (int64_t k = 1; k <= n; ++k) {
      for (bool go_on : {false, true}) {
        const std::string where = std::string(reverse ? "reversal" : "close") + ", read " +
                                  std::to_string(k) + " failing" +
                                  (go_on ? ", going on" : ", stopping");
        Restore(reverse ? "CLOSED" : "PRE");
        console.stops.clear();
        console.messages.clear();
        console.end_program = [go_on](std::string_view) { return !go_on; };
        report = RunReport{};
        ClearAll(records);
        FaultTables faults(backend->tables(), FaultPlan{FaultPlan::Mode::kFailReadOnce, k});
        layer = &faults;
        reverse ? RunReverse() : RunKvalt();
        layer = nullptr;
        console.end_program = nullptr;
        if (faults.met()) {
          ++met;
          std::vector<std::string> told = console.stops;
          told.insert(told.end(), console.messages.begin(), console.messages.end());
          bool worded = false;
          for (const std::string& t : told)
            worded = worded || t.find("the database could not be read") != std::string::npos;
          EXPECT_TRUE(worded) << where;
        }
        ExpectRestored(where);
        ++tried_;
        if (HasFailure()) return;
      }
    }
    EXPECT_EQ(met, 2 * n);
    std::printf("[ figures  ] %s on %s: %lld read failure points tried, %lld met\n",
                reverse ? "reversal" : "close", std::string(Db().name).c_str(),
                static_cast<long long>(tried_),
                static_cast<long long>(met));
  }

  Snapshot before_;
  sqlite3* blocker_ = nullptr;
  bool lock_pending_ = false;
  PGconn* admin_ = nullptr;
  std::string pid_;
  int64_t tried_ = 0, error_points_ = 0;
};

TEST_P(ErrorSweepTest, CloseMeetingAFailingWriteAnywhereIsToldAndUndone) {
  Sweep(false);
}
TEST_P(ErrorSweepTest, ReversalMeetingAFailingWriteAnywhereIsToldAndFinishedLater) {
  Sweep(true);
}

TEST_P(ErrorSweepTest, CloseMeetingAFailingReadAnywhereTellsItAndIsUndone) {
  SweepReads(false);
}
TEST_P(ErrorSweepTest, ReversalMeetingAFailingReadAnywhereTellsItAndIsFinishedLater) {
  SweepReads(true);
}

KVALT_SCENARIOS(ErrorSweepTest);

// A read that fails with an I/O error ends SQLite's transaction too, and
// with it the writes of the open group: the layer must know it, as it does
// after a failing write, and neither read nor write more in this run.
class FailingReadInAGroupTest : public Scenario {
 protected:
  void SetUp() override {
    FullDisk::Get();  // the default file system of every connection from here on
    Scenario::SetUp();
  }
  void TearDown() override {
    FullDisk::Get().unreadable = false;
    Scenario::TearDown();
  }
};

TEST_P(FailingReadInAGroupTest, RolledBackGroupIsKnownAfterTheRead) {
  if (!Db().file) GTEST_SKIP() << "the file system shim is SQLite's";
  const struct {
    const char* read;
    std::function<bool(TableLayer&)> fails;  // whether the read failed
  } reads[] = {
      {"next row",
       [](TableLayer& db) {
         db.RunStatement(Table::MSP, "SELECT * FROM MSP");
         FullDisk::Get().unreadable = true;
         int rc = 0;
         for (int i = 0; i < 10000 && rc == 0; ++i) rc = db.NextRow(Table::MSP);
         return db.Error().failed() && db.Error().code != kNoRow;  // not the end
       }},
      {"row count",
       [](TableLayer& db) {
         FullDisk::Get().unreadable = true;
         db.RowCount(Table::MSP);
         return db.Error().failed();
       }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    Scenario::TearDown();
    Scenario::SetUp();
    // Rows enough that a read must go to a file past the few pages the
    // connection keeps of the database and of the temporary one, where a
    // statement's rows are copied to be read.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, OBSERVACION) SELECT 'P' || i, 'E1', "
        "printf('%080d', i) FROM n");
    Exec("PRAGMA cache_size = 10");
    Exec("PRAGMA temp.cache_size = 10");
    auto* lite = dynamic_cast<sqlite::Tables*>(&backend->tables());
    ASSERT_NE(lite, nullptr);
    lite->SetGroupCommit(true);
    TableLayer& db = backend->tables();
    // One write opens the group.
    db.RunStatement(Table::MSP, "SELECT * FROM MSP WHERE N_PRESTAMO = 'P1'");
    ASSERT_EQ(db.NextRow(Table::MSP), 0);
    db.UpdateRow(Table::MSP);
    ASSERT_EQ(db.ErrorText(), "");
    ASSERT_TRUE(r.fails(db)) << db.ErrorText();
    FullDisk::Get().unreadable = false;
    EXPECT_NE(lite->broken(), "") << db.ErrorText();
    EXPECT_NE(db.ErrorText().find("rolled back the writes of this run"), std::string::npos)
        << db.ErrorText();
  }
}

KVALT_SCENARIOS(FailingReadInAGroupTest);

}  // namespace
}  // namespace kvalt::testing
