// Two writers on one database: a second process holding SQLite's write
// lock for a while (the close waits for it within its busy wait, and past
// that wait is refused in words, having written nothing); another
// connection committing before every write of a close (no write fails for
// a read snapshot gone stale); two closes of different payrolls at once,
// each ending with exactly the tables, journal entries and stamps it gives
// when it runs alone, so that no write is silently lost; and the one line
// that tells a wait of more than a second for another's lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"
#include "lock_holder.h"
#include "host/db/forwarding_tables.h"
#include "host/db/run_lock.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class TwoWritersTest : public SweepScenario {
 protected:
  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    Parameters("S", "G");
    Concepts("C1", "K01", "I01");
    for (const SharedPayroll* p : {&kPayrollA, &kPayrollB}) SeedShared(*p, 150);
    SetSetting("TOLVA:Debug", "0");
    Save("PRE");
  }

  // The tables with the journal's entries told apart by what they say, not
  // by when they were written: stamps, dates and times of day set aside;
  // and the run records, whose ids and moments are each run's own.
  // `any_order` also sets aside the paid indicator an "MSP" entry saved:
  // a loan marked by the other payroll's close before its own close posted
  // it saved "2", after it "1", so that column alone depends on which close
  // reached the loan first; every table and every other column does not.
  Snapshot Content(bool any_order = false) {
    Snapshot s = Typed(Residue{{"RRU", "KVRUN"}, {}});
    std::map<std::string, std::map<std::string, std::string>> entries;
    int n = 0;
    std::vector<std::string> rows;
    // The md5 of the whole journal holds the stamps: the entries stand for it.
    for (auto& [key, row] : s["PCID"]) {
      if (!row.count("CNSPCID")) continue;
      std::string line;
      const bool loan_entry =
          row.count("CIERREDE") && row.at("CIERREDE").find("'MSP'") != std::string::npos;
      for (auto& [col, v] : row)
        if (col != "CNSPCID" && col != "FECHA" && col != "HORA" &&
            !(any_order && loan_entry && col == "IND_PAG"))
          line += col + "=" + v + " ";
      rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
    for (const std::string& r : rows) entries["entry " + std::to_string(n++)]["columns"] = r;
    s["PCID"] = entries;
    return s;
  }

  TestFolder dir_{"writers"};
};

TEST_P(TwoWritersTest, CloseWaitsForALongWriteOfAnotherProcessWithinItsWait) {
  backend.reset();
  {
    LockHolder other(Db().server, target_, dir_, 0.5);
    ASSERT_TRUE(other.held());
    ChildEnd end = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "a.txt");
    EXPECT_TRUE(end.exited && end.status == 0) << end.output;
    EXPECT_NE(end.output.find(" finished in "), std::string::npos) << end.output;
    // A wait of less than a second is not told.
    EXPECT_EQ(end.output.find("kvalt: waiting for"), std::string::npos) << end.output;
  }
  std::string error;
  backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
  ASSERT_TRUE(backend) << error;
  EXPECT_GT(Count("PCID", "PROCESO = 'CIERRE-A'"), 150);
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Every loan row locked by another connection for about two and a half
// seconds (SQLite: the whole database): the close, on one connection or
// on two workers, says once for each connection that waits what it waits
// for and for how long at most, then finishes as it would have.
TEST_P(TwoWritersTest, CloseHeldUpByAnotherConnectionsLockSaysSoOnceForEachWaitAndFinishes) {
  const bool server = Db().server;
  backend.reset();
  for (int jobs : {1, 2}) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs));
    std::vector<std::string> args = SharedArgs("close", kPayrollA);
    args.push_back("--jobs");
    args.push_back(std::to_string(jobs));
    ChildEnd end;
    {
      LockHolder other(server, target_, dir_, 2.5, "SELECT 1 FROM MSP FOR UPDATE");
      ASSERT_TRUE(other.held());
      end = RunCommand(args, {}, dir_ / "a.txt");
    }
    EXPECT_TRUE(end.exited && end.status == 0) << end.output;
    EXPECT_NE(end.output.find(" finished in "), std::string::npos) << end.output;
    // SQLite runs one worker whatever --jobs asks.
    const std::size_t waits = server ? static_cast<std::size_t>(jobs) : 1;
    EXPECT_EQ(Occurrences(end.output, "kvalt: waiting for"), waits) << end.output;
    if (server) {
      static const std::regex kLine(
          "kvalt: waiting for a lock another connection \\(server process [0-9]+, psql\\) holds "
          "on table MSP \\(for about 10 s at most\\)\n");
      EXPECT_EQ(static_cast<std::size_t>(std::distance(
                    std::sregex_iterator(end.output.begin(), end.output.end(), kLine),
                    std::sregex_iterator())),
                waits)
          << end.output;
    } else {
      EXPECT_NE(end.output.find("kvalt: waiting for the database lock another run or connection "
                                "holds (for about 10 s at most)\n"),
                std::string::npos)
          << end.output;
    }
    std::string error;
    backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    EXPECT_EQ(Count("PCID", "PROCESO = 'CIERRE-A' AND CIERREDE = 'MSP'"), 150);
    Restore("PRE");
    backend.reset();
  }
}

// A statement of the layer held up by another connection's lock is told
// with the bound its own session sets (a connection string may set its
// own), on a server naming the table; one that takes long without waiting
// for any lock is not told at all.
TEST_P(TwoWritersTest, StatementHeldUpByALockIsToldWithItsBoundAndALongOneWithoutIsNot) {
  const bool server = Db().server;
  struct Case {
    const char* pg_option;  // added to the target's options
    const char* sqlite_ms;  // KVALT_SQLITE_BUSY_MS
    const char* bound;
  };
  const Case cases[] = {
      {"", nullptr, "(for about 10 s at most)"},
      {"-c lock_timeout=4s ", "4000", "(for about 4 s at most)"},
      {"-c lock_timeout=1min ", "60000", "(for about 60 s at most)"},
      {"-c lock_timeout=0 ", nullptr, "(with no time limit: lock_timeout is 0)"},
  };
  const std::string plain_target = target_;
  for (const Case& c : cases) {
    if (!server && !c.sqlite_ms && *c.pg_option) continue;  // SQLite always has a bound
    SCOPED_TRACE(server ? c.pg_option : c.sqlite_ms ? c.sqlite_ms : "default");
    backend.reset();
    std::string target = plain_target;
    if (server)
      target.insert(target.find("options='") + 9, c.pg_option);
    else if (c.sqlite_ms)
      setenv("KVALT_SQLITE_BUSY_MS", c.sqlite_ms, 1);
    std::string error;
    backend = OpenDatabase(target, records, OpenMode::kExisting, error);
    unsetenv("KVALT_SQLITE_BUSY_MS");
    ASSERT_TRUE(backend) << error;
    std::string told;
    {
      LockHolder other(server, plain_target, dir_, 2.5, "LOCK TABLE MSP IN ACCESS EXCLUSIVE MODE");
      ASSERT_TRUE(other.held());
      ::testing::internal::CaptureStderr();
      const std::string e = backend->Exec("DELETE FROM MSP WHERE N_PRESTAMO = 'none'");
      told = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(e, "");
    }
    const std::string line =
        server ? "kvalt: waiting for a lock another connection \\(server process [0-9]+, psql\\) "
                 "holds on table MSP "
               : "kvalt: waiting for the database lock another run or connection holds ";
    EXPECT_TRUE(std::regex_match(told, std::regex(line + std::regex_replace(
                                                             c.bound, std::regex("[()]"), "\\$&") +
                                                  "\n")))
        << told;
  }

  backend.reset();
  std::string error;
  backend = OpenDatabase(plain_target, records, OpenMode::kExisting, error);
  ASSERT_TRUE(backend) << error;
  ::testing::internal::CaptureStderr();
  // About a second and a half of work that waits for nothing.
  const std::string e = backend->Exec(
      server ? "SELECT pg_sleep(1.5)"
             : "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 8000000) "
               "SELECT count(*) FROM n");
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, "");
  EXPECT_EQ(told, "");
}

TEST_P(TwoWritersTest, CloseThatCannotGetTheLockWithinItsWaitSaysSoAndWritesNothing) {
  const bool server = Db().server;
  const Snapshot before = Typed();
  backend.reset();
  {
    LockHolder other(server, target_, dir_, 3);
    ASSERT_TRUE(other.held());
    // A wait of 300 ms, set for this run.
    std::vector<std::string> args = SharedArgs("close", kPayrollA);
    std::vector<std::string> env;
    if (server)
      args[2].insert(args[2].find("options='") + 9, "-c lock_timeout=300 ");
    else
      env.push_back("KVALT_SQLITE_BUSY_MS=300");
    ChildEnd end = RunCommand(args, env, dir_ / "a.txt");
    EXPECT_TRUE(end.exited) << end.output;
    EXPECT_NE(end.status, 0) << end.output;
    EXPECT_NE(end.output.find(server ? "lock timeout" : "database is locked"), std::string::npos)
        << end.output;
  }
  std::string error;
  backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
  ASSERT_TRUE(backend) << error;
  EXPECT_EQ(Differences(before, Typed()), "");
}

// Another connection commits just before every loan's unit of work of the
// close (and every write outside one; inside a unit the close holds the
// write lock): the close's reads never leave a snapshot open that would
// make its next write fail at once (SQLITE_BUSY_SNAPSHOT), with units
// committed one by one and in groups.
TEST_P(TwoWritersTest, ACommitOfAnotherConnectionBeforeEveryWriteFailsNone) {
  if (!Db().file) GTEST_SKIP() << "read snapshots of WAL are SQLite's";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(target_.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE KV_OTHER (X)", nullptr, nullptr, nullptr), SQLITE_OK);
  Save("PRE");
  const Snapshot before = Typed();
  for (bool grouped : {false, true}) {
    Restore("PRE");
    backend->SetGroupCommit(grouped);
    int64_t commits = 0;
    // Forwards every operation, and runs `before` ahead of each write.
    class Interleave final : public ForwardingTables {
     public:
      Interleave(TableLayer& inner, std::function<void()> before)
          : ForwardingTables(inner), before_(std::move(before)) {}
      void InsertRow(Table t) override { Before(), ForwardingTables::InsertRow(t); }
      void PutRow(Table t) override { Before(), ForwardingTables::PutRow(t); }
      void DeleteRow(Table t) override { Before(), ForwardingTables::DeleteRow(t); }
      std::string BeginUnit() override {
        before_();
        in_unit_ = true;
        return ForwardingTables::BeginUnit();
      }
      std::string EndUnit(bool keep) override {
        in_unit_ = false;
        return ForwardingTables::EndUnit(keep);
      }

     private:
      void Before() {
        if (!in_unit_) before_();
      }
      std::function<void()> before_;
      bool in_unit_ = false;
    };
    Interleave interleave(backend->tables(), [&] {
      // Between two groups, as the layer leaves the lock free for a moment.
      backend->tables().Flush();
      if (sqlite3_exec(other, "INSERT INTO KV_OTHER VALUES (1)", nullptr, nullptr, nullptr) ==
          SQLITE_OK)
        ++commits;
    });
    layer = &interleave;
    console.stops.clear();
    RunKvalt();
    layer = nullptr;
    EXPECT_EQ(console.stops, std::vector<std::string>{}) << (grouped ? "grouped" : "one by one");
    EXPECT_GE(commits, 150);  // one before each of the payroll's loans at least
    RunReverse();
    EXPECT_EQ(console.stops, std::vector<std::string>{});
    EXPECT_EQ(Differences(before, Typed()), "");
  }
  sqlite3_close(other);
}

TEST_P(TwoWritersTest, TwoClosesAtOnceEndAsEachAloneWouldAndLoseNoWrite) {
  // Each alone, one after the other.
  backend.reset();
  for (const SharedPayroll* p : {&kPayrollA, &kPayrollB}) {
    ChildEnd end = RunCommand(SharedArgs("close", *p), {}, dir_ / "alone.txt");
    ASSERT_TRUE(end.exited && end.status == 0) << end.output;
  }
  std::string error;
  backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
  ASSERT_TRUE(backend) << error;
  const Snapshot alone = Content();
  const std::string stamps_alone = Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID");

  // Both at once, three times over.
  for (int round = 0; round < 3; ++round) {
    Restore("PRE");
    backend.reset();
    ChildEnd a, b;
    std::thread ta([&] { a = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "a.txt"); });
    std::thread tb([&] { b = RunCommand(SharedArgs("close", kPayrollB), {}, dir_ / "b.txt"); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.exited && a.status == 0) << a.output;
    EXPECT_TRUE(b.exited && b.status == 0) << b.output;
    backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    // Every entry stored under a stamp of its own, and every table, entry
    // for entry, as the two closes leave it one after the other.
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID"), std::to_string(Count("PCID")));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM PCID"), stamps_alone);
    EXPECT_EQ(Differences(alone, Content()), "") << "round " << round;
  }
}

// Two closes of different payrolls, each marking the other's loans as paid
// by another payroll (the default kind) while it posts its own: started at
// once or one a little or well after the other, they end with every table
// as the two closes leave it one after the other, in either order. Each
// loan is read again and locked in its unit, so neither close writes back
// a row older than the other's change to it.
TEST_P(TwoWritersTest, ClosesMarkingEachOthersLoansEndAsOneAfterTheOther) {
  Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('EF', 'C')");
  Exec("UPDATE MSP SET IND_PAG = '1', COD_FPF = 'EF'");
  Save("MARKABLE");
  backend.reset();
  auto close = [&](const SharedPayroll& p, const std::string& out) {
    ChildEnd end = RunCommand(SharedArgs("close", p), {}, dir_ / out);
    EXPECT_TRUE(end.exited && end.status == 0) << end.output;
    return end;
  };
  auto reopen = [&] {
    std::string error;
    backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
  };
  // One after the other, in both orders.
  std::vector<Snapshot> alone;
  for (bool a_first : {true, false}) {
    reopen();
    Restore("MARKABLE");
    backend.reset();
    close(a_first ? kPayrollA : kPayrollB, "first.txt");
    close(a_first ? kPayrollB : kPayrollA, "second.txt");
    reopen();
    alone.push_back(Content(true));
    // Every loan of both payrolls was marked, and posted by its own close.
    EXPECT_EQ(Count("MSP", "IND_PAG = '2'"), 300);
    EXPECT_EQ(Count("PCID", "CIERREDE = 'OTROPAG'"), 300);
    EXPECT_EQ(Count("PCID", "CIERREDE = 'MSP'"), 300);
    EXPECT_EQ(Count("HIP", "IND_PAG = '2'"), 300);
    backend.reset();
  }
  ASSERT_EQ(Differences(alone[0], alone[1]).substr(0, 3000), "");

  for (int offset_ms : {0, 15, 120}) {
    SCOPED_TRACE("second close started " + std::to_string(offset_ms) + " ms after the first");
    reopen();
    Restore("MARKABLE");
    backend.reset();
    ChildEnd a, b;
    std::thread ta([&] { a = close(kPayrollA, "a.txt"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
    std::thread tb([&] { b = close(kPayrollB, "b.txt"); });
    ta.join();
    tb.join();
    for (const ChildEnd* c : {&a, &b})
      EXPECT_NE(c->output.find(" finished in "), std::string::npos) << c->output;
    reopen();
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID"), std::to_string(Count("PCID")));
    EXPECT_EQ(Differences(alone[0], Content(true)).substr(0, 3000), "");
    backend.reset();
  }
  reopen();
}

// One period, two runs: while one run holds the period (here the test's own
// session, or file lock, takes it) a second is refused before it reads the
// journal; and two closes of one period started at once close it once.
TEST_P(TwoWritersTest, TwoRunsOfOnePeriodNeverBothRun) {
  const Snapshot before = Typed();
  CloseRequest period;
  period.process = kPayrollA.process;
  period.payroll_type = kPayrollA.type;
  period.payroll_class = kPayrollA.klass;
  period.year = "2026";
  period.month = "12";
  period.period = "1";
  std::unique_ptr<RunLock> held;
  ASSERT_EQ(backend->LockRun(RunKey(period), held), "");
  for (const char* verb : {"close", "reverse"}) {
    ChildEnd refused = RunCommand(SharedArgs(verb, kPayrollA), {}, dir_ / "refused.txt");
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_NE(refused.output.find("another kvalt run of this payroll period"), std::string::npos)
        << refused.output;
  }
  EXPECT_EQ(Differences(before, Typed()), "");
  // The other payroll's period is not held.
  ChildEnd other = RunCommand(SharedArgs("close", kPayrollB), {}, dir_ / "other.txt");
  EXPECT_TRUE(other.exited && other.status == 0) << other.output;
  Restore("PRE");

  // The lock goes with the run that held it.
  held.reset();
  backend.reset();
  ChildEnd alone = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "alone.txt");
  ASSERT_TRUE(alone.exited && alone.status == 0) << alone.output;
  std::string error;
  backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
  ASSERT_TRUE(backend) << error;
  const Snapshot once = Content();

  for (int round = 0; round < 3; ++round) {
    Restore("PRE");
    backend.reset();
    ChildEnd a, b;
    std::thread ta([&] { a = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "a.txt"); });
    std::thread tb([&] { b = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "b.txt"); });
    ta.join();
    tb.join();
    // One closes the period; the other is refused, by the lock or, had it
    // come after the first had ended, by the journal's entries.
    EXPECT_TRUE(a.exited && b.exited) << a.output << b.output;
    EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.output << "\n" << b.output;
    EXPECT_EQ((a.status == 2) + (b.status == 2), 1) << a.output << "\n" << b.output;
    backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    EXPECT_EQ(Differences(once, Content()), "") << "round " << round;
  }
}

KVALT_SCENARIOS(TwoWritersTest);

}  // namespace
}  // namespace kvalt::testing
