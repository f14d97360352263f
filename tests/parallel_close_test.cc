// A close split by employee: --jobs N and --partition K/N leave the tables a
// close by one worker leaves, the reversal undoes them, the empty-run marker
// is written once, the guard knows partitions, a killed parallel run leaves
// whole loans, and the stamps and the hash that split the work.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "admin_helpers.h"
#include "child_process.h"
#include "data/text.h"
#include "data/entry_kinds.h"
#include "journal/stamp.h"
#include "lock_holder.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

class ParallelCloseTest : public SweepScenario {
 protected:
  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    LoadDemoTraceOff(300, 11);
    if (HasFailure()) return;
    Save("PRE");
  }

  ChildEnd Kvalt(const std::string& verb, const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> a = {verb,       "--db",    target_, "--process", "CIERRE01",
                                  "--payroll-type", "01", "--payroll-class", "01",
                                  "--year",   "2026",    "--month", "12",       "--period",
                                  "1",        "--user",  "ana",   "--on-error", "stop",
                                  "--quiet"};
    for (std::size_t i = 0; i < extra.size(); ++i) {
      if (extra[i] == "--on-error" && i + 1 < extra.size())
        *(std::find(a.begin(), a.end(), "--on-error") + 1) = extra[++i];
      else
        a.push_back(extra[i]);
    }
    // "--shown" asks for the progress display, on a terminal of 80
    // columns: without it the run is quiet.
    if (const auto shown = std::find(a.begin(), a.end(), "--shown"); shown != a.end()) {
      a.erase(shown);
      a.erase(std::find(a.begin(), a.end(), "--quiet"));
      return RunInTerminal(a, env, 80);
    }
    return RunCommand(a, env, dir_ / ("out-" + std::to_string(runs_++) + ".txt"));
  }
  static bool Says(const ChildEnd& e, const std::string& text) {
    return e.output.find(text) != std::string::npos;
  }
  void ExpectRan(const ChildEnd& e, int status = 0) {
    EXPECT_TRUE(e.exited) << e.output;
    EXPECT_EQ(e.status, status) << e.output;
  }

  // Every table as a close leaves it: the journal and the kept rows by
  // content, the rest typed, row by row.
  struct Tables {
    Snapshot rows;
    std::multiset<std::string> journal, kept;
  };
  Tables Closed() {
    Residue r = JournalResidueColumns();
    r.tables.erase("HIP");
    r.columns.erase("PCD.SLD_INI");
    r.tables.insert({"PCID", "KVMSP"});
    return {Typed(r), Unstamped("PCID"), Unstamped("KVMSP")};
  }
  void ExpectSame(const Tables& want, const Tables& got) {
    EXPECT_EQ(Differences(want.rows, got.rows), "");
    EXPECT_EQ(Apart(want.journal, got.journal), "");
    EXPECT_EQ(Apart(got.journal, want.journal), "");
    EXPECT_TRUE(want.journal == got.journal) << want.journal.size() << " entries against "
                                             << got.journal.size();
    EXPECT_TRUE(want.kept == got.kept) << want.kept.size() << " kept rows against "
                                       << got.kept.size();
  }
  int64_t Markers() {
    return Count("PCID", "UPPER(RTRIM(CIERREDE)) = " +
                             std::string(CodeLiteral(EntryKind::EmptyRun)));
  }

  // The lines of CSV reports, their headings left out, sorted: the loans
  // a run touched whatever order its workers took them in.
  std::vector<std::string> ReportLines(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      std::istringstream in(ReadFile(dir_ / name));
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One worker's close of the payroll, then the tables put back.
  Tables OneWorker() {
    ExpectRan(Kvalt("close", {"--report", (dir_ / "one.csv").string()}));
    Tables t = Closed();
    Restore("PRE");
    return t;
  }

  // Every loan as before the close or as the close leaves it, never
  // between: the loans closed and the loans left as they were.
  std::pair<int, int> ExpectWholeLoans(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& closed) {
    int done = 0, untouched = 0;
    std::set<std::string> loans;
    for (const auto& [loan, _] : before) loans.insert(loan);
    for (const auto& [loan, _] : closed) loans.insert(loan);
    const auto now = RowsByLoan(Typed());
    for (const std::string& loan : loans) {
      const auto at = now.find(loan);
      const auto was = before.find(loan);
      const auto end = closed.find(loan);
      const bool as_before =
          at != now.end() ? was != before.end() && was->second == at->second : was == before.end();
      const bool as_closed =
          at != now.end() ? end != closed.end() && end->second == at->second : end == closed.end();
      EXPECT_TRUE(as_before || as_closed) << "loan " << loan << " is half closed";
      done += as_closed && !as_before;
      untouched += as_before && !as_closed;
    }
    return {done, untouched};
  }

  TestFolder dir_{"parallel"};
  int runs_ = 0;
};

// Three workers at once, and three partitions one after another, each leave
// every table as one worker does; the reversal of either gives every table
// back as the journal holds it.
TEST_P(ParallelCloseTest, SplitClosesEqualOneWorkerAndAreReversedExactly) {
  const Snapshot before = Typed();
  const Tables one = OneWorker();
  ASSERT_GT(one.journal.size(), 300u);

  const ChildEnd jobs = Kvalt("close", {"--jobs", "3", "--report", (dir_ / "jobs.csv").string()});
  ExpectRan(jobs);
  EXPECT_EQ(Says(jobs, "runs as one worker on a SQLite database"), !Db().server) << jobs.output;
  EXPECT_EQ(Says(jobs, "the whole payroll, closed by 3 workers at once"), Db().server)
      << jobs.output;
  ExpectSame(one, Closed());
  EXPECT_EQ(Markers(), 0);
  const std::vector<std::string> lines = ReportLines({"one.csv"});
  ASSERT_GT(lines.size(), 100u);
  EXPECT_TRUE(ReportLines({"jobs.csv"}) == lines) << "the workers' report differs";
  ExpectRan(Kvalt("reverse"));
  EXPECT_EQ(Differences(before, Typed()), "");

  for (const char* share : {"0/3", "1/3", "2/3"}) {
    const std::string csv = (dir_ / ("part-" + std::string(1, share[0]) + ".csv")).string();
    const ChildEnd part =
        Kvalt("close", {"--partition", share, "--jobs", "2", "--report", csv});
    ExpectRan(part);
    EXPECT_TRUE(Says(part, "the employees of partition " + std::string(1, share[0]) + " of 3"))
        << part.output;
  }
  ExpectSame(one, Closed());
  EXPECT_EQ(Markers(), 0);
  // Each partition reports its own employees' loans: together, the whole.
  EXPECT_TRUE(ReportLines({"part-0.csv", "part-1.csv", "part-2.csv"}) == lines)
      << "the partitions' reports differ from the whole";
  const auto recorded = Rows("SELECT MESSAGE, OUTCOME FROM KVRUN ORDER BY STARTED");
  // The one worker's record went with the tables put back: the workers'
  // close, its reversal, then the three partitions.
  ASSERT_EQ(recorded.size(), 5u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(std::string(Clip(recorded[2 + k][0])), "partition " + std::to_string(k) + " of 3");
    EXPECT_EQ(std::string(Clip(recorded[2 + k][1])), "finished");
  }
  ExpectRan(Kvalt("reverse"));
  EXPECT_EQ(Differences(before, Typed()), "");
}

// While a partition's close runs (held at a write), the other partitions
// of the period run beside it on a server, and a whole close or a
// reversal is refused as a second run of the period; on SQLite every
// other run of the period is refused until it ends. Once it ends the
// partitions still to run close, and the tables are one worker's.
TEST_P(ParallelCloseTest, RunningPartitionLetsOthersRunAndHoldsOffWholeRuns) {
  const Tables one = OneWorker();
  std::vector<std::string> a = {"close", "--db", target_, "--process", "CIERRE01",
                                "--payroll-type", "01", "--payroll-class", "01", "--year",
                                "2026", "--month", "12", "--period", "1", "--user", "ana",
                                "--on-error", "stop", "--quiet", "--partition", "0/3"};
  Child held = StartCommand(a, {"KVALT_FAULT=pause-after:10"}, dir_ / "held.txt");
  ASSERT_TRUE(WaitUntilStopped(held, std::chrono::seconds(60)));
  const ChildEnd beside = Kvalt("close", {"--partition", "1/3"});
  if (Db().server) {
    ExpectRan(beside);
  } else {
    ExpectRan(beside, 2);
    EXPECT_TRUE(Says(beside, "another kvalt run of this payroll period is in progress"))
        << beside.output;
  }
  for (const char* verb : {"close", "reverse"}) {
    const ChildEnd whole = Kvalt(verb);
    ExpectRan(whole, 2);
    EXPECT_TRUE(Says(whole, "another kvalt run of this payroll period is in progress"))
        << whole.output;
  }
  kill(held.pid, SIGCONT);
  ExpectRan(WaitCommand(held));
  if (!Db().server) ExpectRan(Kvalt("close", {"--partition", "1/3"}));
  ExpectRan(Kvalt("close", {"--partition", "2/3"}));
  ExpectSame(one, Closed());
}

// The workers' progress is one display: the loans of the selection gone
// through against its total, ending at 100% with the count at the total,
// the loans the summary says were selected, and left so on the terminal
// (the call that decides the empty-run marker after the workers draws no
// line of its own). Also when one worker is held up in its marking
// (another connection holds a loan it marks) while the others remove
// paid-off loans: it counts the selection only once they have all counted
// and selected it; its lock-wait line stands on a line of its own.
TEST_P(ParallelCloseTest, ProgressOfTheWorkersEndsAtTheTotal) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a marked loan held by another connection" : "no other connection");
    // SQLite runs one worker, which no other worker can get ahead of.
    if (held && !Db().server) continue;
    Restore("PRE");
    std::optional<LockHolder> other;
    if (held) {
      std::string error;
      const auto marked = backend->Query(
          "SELECT MSP.N_PRESTAMO FROM MSP, EMP, FPF WHERE MSP.EMPLEADO = EMP.EMPLEADO AND "
          "EMP.TIPO_NOM <> '01' AND EMP.CLASE_NOM <> '01' AND MSP.IND_PAG = '1' AND "
          "FPF.COD_FPF = MSP.COD_FPF AND FPF.FORM_PAG <> 'N' ORDER BY MSP.N_PRESTAMO",
          error);
      ASSERT_TRUE(error.empty()) << error;
      ASSERT_FALSE(marked.empty());
      other.emplace(true, target_, dir_, 2,
                    "SELECT 1 FROM MSP WHERE N_PRESTAMO = '" + std::string(Clip(marked[0][0])) +
                        "' FOR UPDATE");
      ASSERT_TRUE(other->held());
    }
    const ChildEnd e = Kvalt("close", {"--jobs", "3", "--shown"});
    other.reset();
    ExpectRan(e);
    // The lines as the terminal shows them in turn: each "\r" draws one
    // again; the last drawn before the summary is where the display ends.
    std::vector<std::string> lines;
    std::string cur;
    for (char c : e.output) {
      if (c == '\r' || c == '\n') {
        for (std::size_t at; (at = cur.find("\x1b[K")) != std::string::npos;) cur.erase(at, 3);
        if (!cur.empty()) lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    std::string last, selected;
    for (const std::string& line : lines) {
      if (line.rfind("close of process ", 0) == 0) break;
      last = line;
    }
    for (const std::string& line : lines)
      if (line.rfind("loans: ", 0) == 0) selected = line.substr(7, line.find(' ', 7) - 7);
    ASSERT_FALSE(selected.empty()) << e.output;
    EXPECT_EQ(last.rfind("100.0% " + selected + " of " + selected, 0), 0u) << e.output;
    if (held) {
      // At the start of a line: after a newline, or after the progress
      // line was taken away.
      const std::size_t at = e.output.find("kvalt: waiting for a lock");
      ASSERT_NE(at, std::string::npos) << e.output;
      EXPECT_TRUE(e.output.rfind("\n", at) == at - 1 || e.output.rfind("\r\x1b[K", at) == at - 4)
          << e.output;
    }
  }
}

// Partitions run at once from three processes, as three machines would
// share one close: the tables end as one worker leaves them. SQLite takes
// one partition at a time: a partition started while another runs is
// refused, nothing written, and closes when run again.
TEST_P(ParallelCloseTest, PartitionsFromProcessesAtOnceEqualOneWorker) {
  const Tables one = OneWorker();
  std::vector<Child> children;
  for (const char* share : {"0/3", "1/3", "2/3"}) {
    std::vector<std::string> a = {"close", "--db", target_, "--process", "CIERRE01",
                                  "--payroll-type", "01", "--payroll-class", "01", "--year",
                                  "2026", "--month", "12", "--period", "1", "--user", "ana", "--on-error", "stop",
                                  "--quiet", "--partition", share};
    children.push_back(StartCommand(a, {}, dir_ / ("at-once-" + std::string(1, share[0]))));
  }
  std::vector<std::string> again;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const ChildEnd e = WaitCommand(children[i], std::chrono::seconds(120));
    if (!Db().server && e.exited && e.status == 2 &&
        Says(e, "another kvalt run of this payroll period is in progress")) {
      again.push_back(std::to_string(i) + "/3");
      continue;
    }
    ExpectRan(e);
  }
  for (const std::string& share : again) ExpectRan(Kvalt("close", {"--partition", share}));
  ExpectSame(one, Closed());
}

// A payroll with nothing to close gets one empty-run marker, however the
// close is split: decided once, by the workers' run after all of them, or
// by the partition that finishes last.
TEST_P(ParallelCloseTest, EmptyRunMarkerIsWrittenOnce) {
  Exec("DELETE FROM LIB");
  Exec("DELETE FROM MSP");
  Save("EMPTY");
  ExpectRan(Kvalt("close", {"--jobs", "3"}));
  EXPECT_EQ(Markers(), 1);
  EXPECT_EQ(Count("PCID"), 1);

  Restore("EMPTY");
  ExpectRan(Kvalt("close", {"--partition", "1/3"}));
  ExpectRan(Kvalt("close", {"--partition", "0/3"}));
  EXPECT_EQ(Count("PCID"), 0) << "a partition that is not the last decided the marker";
  ExpectRan(Kvalt("close", {"--partition", "2/3"}));
  EXPECT_EQ(Markers(), 1);
  EXPECT_EQ(Count("PCID"), 1);
}

// The guard: a partition closed is refused again, a whole close after
// partitions is refused with or without --again, partitions of another
// count are refused, the other partitions of the same count run; after a
// whole close every partition is refused; the reversal lets all run again.
TEST_P(ParallelCloseTest, GuardKnowsWhichPartitionsClosed) {
  ExpectRan(Kvalt("close", {"--partition", "0/3"}));
  const Snapshot held = Everything();
  struct Refused {
    std::vector<std::string> extra;
    std::string says;
  };
  const Refused refusals[] = {
      {{"--partition", "0/3"}, "partition 0/3 has already been closed"},
      {{}, "is being closed in 3 partitions (--partition K/3): finished 0/3"},
      {{"--again"}, "A whole close, with or without --again, would post the loans"},
      {{"--partition", "1/2"}, "is being closed in 3 partitions"},
      {{"--jobs", "2"}, "finished 0/3"},
  };
  for (const Refused& r : refusals) {
    const ChildEnd e = Kvalt("close", r.extra);
    ExpectRan(e, 2);
    EXPECT_TRUE(Says(e, r.says)) << r.says << "\n" << e.output;
    EXPECT_TRUE(Says(e, "Nothing was written")) << e.output;
  }
  EXPECT_EQ(Differences(held, Everything()), "");

  ExpectRan(Kvalt("close", {"--partition", "2/3"}));
  ExpectRan(Kvalt("close", {"--partition", "1/3"}));
  const ChildEnd all = Kvalt("close");
  ExpectRan(all, 2);
  EXPECT_TRUE(Says(all, "has been closed in 3 partitions")) << all.output;

  ExpectRan(Kvalt("reverse"));
  ExpectRan(Kvalt("close"));
  const ChildEnd after_whole = Kvalt("close", {"--partition", "1/2"});
  ExpectRan(after_whole, 2);
  EXPECT_TRUE(Says(after_whole, "has already been closed")) << after_whole.output;
  ExpectRan(Kvalt("reverse"));
  ExpectRan(Kvalt("close", {"--partition", "1/2"}));
}

// What is typed wrong is refused before anything is opened, each slip in
// plain words.
TEST_P(ParallelCloseTest, SlipsInTheSplitAreRefusedInPlainWords) {
  const Snapshot held = Everything();
  struct Slip {
    std::vector<std::string> extra;
    std::string says;
  };
  std::vector<Slip> slips = {
      {{"--jobs", "0"}, "--jobs: 0 is not a number of workers (1 to 64)"},
      {{"--jobs", "x"}, "--jobs: x is not a number"},
      {{"--jobs", "65"}, "65 is not a number of workers"},
      {{"--jobs", "-2"}, "-2 is not a number of workers"},
      {{"--jobs", "99999999999999999999"}, "99999999999999999999 is not a number of workers"},
      {{"--partition", "3/2"}, "--partition: 3/2 is not a partition: K counts from 0"},
      {{"--partition", "2/2"}, "the partitions of 2 are 0/2 to 1/2"},
      {{"--partition", "x"}, "--partition: x is not a partition: give K/N"},
      {{"--partition", "1/"}, "1/ is not a partition: give K/N"},
      {{"--partition", "0/1"}, "N is the number of partitions, 2 or more"},
      {{"--partition", "0/2", "--again"}, "--again does not go with --partition"},
  };
  if (Db().server)
    slips.push_back({{"--jobs", "2", "--dry-run"}, "--jobs does not go with --dry-run"});
  for (const Slip& s : slips) {
    const ChildEnd e = Kvalt("close", s.extra);
    ExpectRan(e, 2);
    EXPECT_TRUE(Says(e, s.says)) << s.says << "\n" << e.output;
  }
  const ChildEnd reverse = Kvalt("reverse", {"--jobs", "2"});
  EXPECT_NE(reverse.status, 0) << "the reversal takes no --jobs\n" << reverse.output;
  EXPECT_EQ(Differences(held, Everything()), "");
}

// A parallel run killed at a write leaves every loan whole, as before the
// close or as the close leaves it, and its reversal gives the tables back.
TEST_P(ParallelCloseTest, KilledParallelRunLeavesWholeLoans) {
  const Snapshot before = Typed();
  ExpectRan(Kvalt("close"));
  const auto closed = RowsByLoan(Typed());
  Restore("PRE");
  const auto loans_before = RowsByLoan(Typed());

  const ChildEnd killed = Kvalt("close", {"--jobs", "3"}, {"KVALT_FAULT=kill-after:100"});
  EXPECT_TRUE(!killed.exited || killed.status != 0) << killed.output;
  const auto [done, untouched] = ExpectWholeLoans(loans_before, closed);
  EXPECT_GT(done, 0);
  EXPECT_GT(untouched, 0);
  ExpectRan(Kvalt("reverse"));
  EXPECT_EQ(Differences(before, Typed()), "");
}

// A failed step in each worker (the fault hook's 42nd write of each: a
// write of a loan it marks or closes that is no journal insert, which
// would be stamped again and pass; SQLite's one worker runs on the
// command's layer, whose first write is the run's record): "stop" ends every worker at its next
// loan, status 1, every loan whole; "continue" goes on, status 3, and only the loan of each failed
// step (one a worker) is left as it was.
TEST_P(ParallelCloseTest, FailedStepStopsAllWorkersOrIsPassedOver) {
  ExpectRan(Kvalt("close"));
  const auto closed = RowsByLoan(Typed());
  Restore("PRE");
  const auto before = RowsByLoan(Typed());
  const int workers = Db().server ? 3 : 1;
  struct Case {
    std::string policy;
    int status;
    std::string outcome;
  };
  for (const Case& c : {Case{"stop", 1, "stopped"}, Case{"continue", 3, "failed steps"}}) {
    Restore("PRE");
    const ChildEnd e =
        Kvalt("close", {"--jobs", "3", "--on-error", c.policy}, {"KVALT_FAULT=fail-once:42"});
    ExpectRan(e, c.status);
    const auto [done, untouched] = ExpectWholeLoans(before, closed);
    EXPECT_GT(done, 0) << c.policy;
    const auto runs = Rows("SELECT OUTCOME, LOANS_NOT_CLOSED FROM KVRUN ORDER BY STARTED");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(std::string(Clip(runs.back()[0])), c.outcome);
    if (c.policy == "continue") {
      EXPECT_EQ(untouched, workers) << e.output;
      EXPECT_EQ(std::string(Clip(runs.back()[1])), std::to_string(workers));
    } else {
      EXPECT_GT(untouched, workers) << e.output;
    }
  }
}

// A split close that ended early is resumed the way it ran: the workers'
// close (killed) with --jobs, a partition's (interrupted) with its
// --partition. Either way the
// tables end as one worker's uninterrupted close leaves them, and the
// reversal gives every table back; a whole resume of a period closed in
// partitions, and a partition's of a whole close, are refused.
TEST_P(ParallelCloseTest, SplitCloseEndedEarlyIsResumedAsItRan) {
  const Snapshot before = Typed();
  const Tables one = OneWorker();
  const std::string cut = "KVALT_FAULT=interrupt-after:400";

  // Killed: an interrupt from each worker's hook would be a second signal,
  // which kills as well, but not always.
  const ChildEnd jobs = Kvalt("close", {"--jobs", "3"}, {"KVALT_FAULT=kill-after:400"});
  EXPECT_TRUE(jobs.Killed()) << jobs.output;
  const ChildEnd split = Kvalt("close", {"--partition", "1/2", "--resume"});
  ExpectRan(split, 2);
  EXPECT_TRUE(Says(split, "was closed as a whole")) << split.output;
  const ChildEnd resumed = Kvalt("close", {"--jobs", "3", "--resume"});
  ExpectRan(resumed);
  EXPECT_TRUE(Says(resumed, "loans closed before by the run resumed, passed: ")) << resumed.output;
  ExpectSame(one, Closed());
  EXPECT_EQ(Count("KVDONE"), 0);
  ExpectRan(Kvalt("reverse"));
  EXPECT_EQ(Differences(before, Typed()), "");

  ExpectRan(Kvalt("close", {"--partition", "0/2"}));
  ExpectRan(Kvalt("close", {"--partition", "1/2"}, {cut}), 130);
  const ChildEnd whole = Kvalt("close", {"--resume"});
  ExpectRan(whole, 2);
  EXPECT_TRUE(Says(whole, "--partition K/2 --resume")) << whole.output;
  const ChildEnd refused = Kvalt("close", {"--partition", "1/2"});
  ExpectRan(refused, 2);
  EXPECT_TRUE(Says(refused, "kvalt close --partition 1/2 --resume")) << refused.output;
  ExpectRan(Kvalt("close", {"--partition", "0/2", "--resume"}), 2);
  ExpectRan(Kvalt("close", {"--partition", "1/2", "--resume"}));
  ExpectSame(one, Closed());
  const ChildEnd done = Kvalt("close", {"--partition", "1/2"});
  ExpectRan(done, 2);
  EXPECT_TRUE(Says(done, "partition 1/2 has already been closed")) << done.output;
  const ChildEnd over = Kvalt("close", {"--again"});
  ExpectRan(over, 2);
  EXPECT_TRUE(
      Says(over, "has been closed in 2 partitions (--partition K/2): finished 0/2 and 1/2."))
      << over.output;
  ExpectRan(Kvalt("reverse"));
  EXPECT_EQ(Differences(before, Typed()), "");
}

KVALT_SCENARIOS(ParallelCloseTest);

// Partition K of N stamps only hundredths that are K modulo N, still each
// after the last, across the end of a day; so partitions closing at once
// from other processes never issue one another's stamps.
TEST(PartitionStamps, StampsOfAPartitionKeepTheirResidue) {
  struct Case {
    uint32_t residue, modulus;
    Moment now;
  };
  const Case cases[] = {
      {0, 1, {1000, 500}},
      {2, 3, {1000, 500}},
      {0, 4, {1000, 8639999}},
      {3, 4, {1000, 8639998}},
      {6, 7, {1000, 8639990}},
  };
  for (const Case& c : cases) {
    ResetStamps();
    Moment last{};
    for (int i = 0; i < 50; ++i) {
      const Moment m = NextStamp(c.now, false, false, {}, c.residue, c.modulus);
      EXPECT_EQ(static_cast<uint32_t>(m.hundredths) % c.modulus, c.residue % c.modulus)
          << StampText(m);
      if (i > 0) {
        EXPECT_GT(StampText(m), StampText(last));
      }
      EXPECT_LT(m.hundredths, 24 * 60 * 60 * 100);
      last = m;
    }
  }
  ResetStamps();
}

// The hash that splits the employees: trailing blanks do not count, it is
// FNV-1a (the same on every machine), and it spreads codes over partitions.
TEST(PartitionStamps, EmployeeHashIsFixedAndIgnoresTrailingBlanks) {
  EXPECT_EQ(EmployeeHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(EmployeeHash("E-E17   "), EmployeeHash("E-E17"));
  EXPECT_NE(EmployeeHash("E-E17"), EmployeeHash("E-E71"));
  int counts[4] = {};
  for (int i = 0; i < 4000; ++i) counts[EmployeeHash("E" + std::to_string(i)) % 4] += 1;
  for (int n : counts) EXPECT_GT(n, 800);
}

}  // namespace
}  // namespace kvalt::testing
