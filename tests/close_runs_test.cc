// Runs of the kvalt command around one payroll period: the guard and the run
// lock by period whatever the process code, the run records in KVRUN, runs
// interrupted by a signal or killed outright and the reversal that undoes
// them, and the exit status of a run that passed over failed steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "admin_helpers.h"
#include "child_process.h"
#include "host/db/run_lock.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

using Row = std::map<std::string, std::string>;

// The words of a command line as a POSIX shell splits them (blanks, single
// quotes, backslashes outside quotes): how the user's shell reads a command
// the run prints.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        w += c;
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      w += line[++i];
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(w);
      w.clear();
      in_word = false;
    } else {
      w += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(w);
  return words;
}

class CloseRunsTest : public SweepScenario {
 protected:
  static constexpr int kLoans = 12;
  const SharedPayroll kPayroll{"CIERRE01", "01", "01", "E-"};

  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    Parameters("S", "G");
    Concepts("C1", "K01", "I01");
    SeedShared(kPayroll, kLoans);
    SetSetting("TOLVA:Debug", "0");
    Save("PRE");
  }

  std::vector<std::string> Args(const std::string& verb, const std::vector<std::string>& extra = {},
                                const std::string& process = "CIERRE01") const {
    std::vector<std::string> a = SharedArgs(verb, kPayroll);
    *(std::find(a.begin(), a.end(), "--process") + 1) = process;
    for (std::size_t i = 0; i < extra.size(); ++i) {
      auto at = std::find(a.begin(), a.end(), extra[i]);
      if (extra[i] == "--on-error" && at != a.end() && i + 1 < extra.size())
        *(at + 1) = extra[++i];
      else
        a.push_back(extra[i]);
    }
    return a;
  }
  ChildEnd Kvalt(const std::string& verb, const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& env = {}) {
    return RunCommand(Args(verb, extra), env, dir_ / ("out-" + std::to_string(runs_++) + ".txt"));
  }
  static bool Says(const ChildEnd& e, const std::string& text) {
    return e.output.find(text) != std::string::npos;
  }

  // The writes of a whole close, through the fault hook's count.
  int64_t WritesOfAClose() {
    Restore("PRE");
    const int64_t writes = CountedWrites(Kvalt("close", {}, {"KVALT_FAULT=count"}));
    Restore("PRE");
    return writes;
  }

  // KVRUN as plain SQL reads it, oldest first: in the order the database
  // numbered the rows, whatever clock each run's start time came from.
  std::vector<Row> Runs() {
    static const char* const kColumns[] = {
        "RUN_ID",       "PROCESO",          "TIPO_NOM",        "CLASE_NOM",     "ANO",
        "MES",          "PERIODO",          "DIRECTION",       "USUARIO",       "HOST",
        "PID",          "STARTED",          "ENDED",           "OUTCOME",       "FIRST_CNSPCID",
        "LAST_CNSPCID", "LOANS_SELECTED",   "LOANS_PROCESSED", "LOANS_CHANGED", "LOANS_REMOVED",
        "LOANS_MARKED", "LOANS_NOT_CLOSED", "ENTRIES",         "FAILED_STEPS",  "MESSAGE"};
    std::string sql = "SELECT ";
    for (const char* c : kColumns) sql += std::string(sql.size() > 7 ? ", " : "") + c;
    std::vector<Row> out;
    for (auto& r : Rows(sql + " FROM KVRUN ORDER BY " + (Db().server ? "KVSEC" : "rowid"))) {
      Row row;
      for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        std::string v = r[i];
        while (!v.empty() && v.back() == ' ') v.pop_back();
        row[kColumns[i]] = v;
      }
      out.push_back(row);
    }
    return out;
  }

  // A whole close, measured and then undone: its writes, the tables before
  // it, and each loan before it and as it left it.
  struct WholeClose {
    int64_t writes = 0;
    Snapshot before;
    std::map<std::string, std::string> loans_before, loans_closed;
  };
  WholeClose CloseWholeAndUndo() {
    WholeClose c;
    c.writes = WritesOfAClose();
    c.before = Typed();
    c.loans_before = RowsByLoan(c.before);
    const ChildEnd end = Kvalt("close");
    EXPECT_TRUE(end.exited && end.status == 0) << end.output;
    c.loans_closed = RowsByLoan(Typed());
    Restore("PRE");
    return c;
  }

  // After a run that ended early: every loan stands whole, either as before
  // the close or as the whole close leaves it. Returns the loans closed.
  int ExpectWholeLoans(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& closed) {
    int done = 0;
    const auto now = RowsByLoan(Typed());
    EXPECT_EQ(now.size(), before.size());
    for (const auto& [loan, text] : now) {
      const bool as_before = before.count(loan) && before.at(loan) == text;
      const bool as_closed = closed.count(loan) && closed.at(loan) == text;
      EXPECT_TRUE(as_before || as_closed) << "loan " << loan << " is half closed:\n" << text;
      done += as_closed && !as_before;
    }
    return done;
  }

  // The reversal command an interrupted run printed, as the shell reads it.
  static std::vector<std::string> PrintedReversal(const ChildEnd& e) {
    std::istringstream in(e.output);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("  kvalt reverse ", 0) == 0) return ShellWords(line.substr(2));
    return {};
  }

  // Runs the printed command, shell words and all.
  ChildEnd RunPrinted(const std::vector<std::string>& words) {
    return RunCommand(std::vector<std::string>(words.begin() + 1, words.end()), {},
                      dir_ / ("printed-" + std::to_string(runs_++) + ".txt"));
  }

  // A second close after a run that did not finish is refused, --again or
  // not, with the reversal to run; nothing is written.
  void ExpectRefusedUntilReversed(const std::string& how) {
    const Snapshot held = Everything();
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--again"}}) {
      ChildEnd refused = Kvalt("close", extra);
      EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
      for (const std::string& says :
           {std::string("did not finish"), how, std::string("kvalt reverse --process CIERRE01"),
            std::string("Nothing was written")})
        EXPECT_TRUE(Says(refused, says)) << says << "\n" << refused.output;
    }
    EXPECT_EQ(Differences(held, Everything()), "");
  }

  TestFolder dir_{"runs"};
  int runs_ = 0;
};

// A process code that is not the one of the close process's row, however
// close it looks, is refused with the codes there are; one that exists is
// refused by the guard, which looks at the period whatever the code; and
// the run lock holds the period under any code.
TEST_P(CloseRunsTest, OtherProcessCodesNeverCloseThePeriodAgain) {
  ChildEnd first = Kvalt("close");
  ASSERT_TRUE(first.exited && first.status == 0) << first.output;
  Exec("INSERT INTO PCI (PROCESO) VALUES ('CIERRE02')");
  const Snapshot closed = Everything();
  struct Case {
    std::string verb, process, says;
  };
  const std::string unknown = "the close processes are: CIERRE01, CIERRE02";
  const Case cases[] = {
      {"close", "cierre01", unknown},
      {"close", " CIERRE01", unknown},
      {"close", "CIERRE1", unknown},
      {"close", "NOSUCH", unknown},
      {"reverse", "cierre01", unknown},
      {"reverse", "NOSUCH", unknown},
      {"close", "CIERRE02", "has already been closed under process CIERRE01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " --process '" + c.process + "'");
    ChildEnd refused = RunCommand(Args(c.verb, {}, c.process), {}, dir_ / "refused.txt");
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_TRUE(Says(refused, c.says)) << refused.output;
    EXPECT_EQ(Differences(closed, Everything()), "");
  }

  // While a run under one code holds the period, a run under another waits
  // for no journal: it is refused by the lock.
  Restore("PRE");
  CloseRequest other = DemoPeriod().Request("ana");
  other.process = "CIERRE02";
  std::unique_ptr<RunLock> held;  // to the test's end
  ASSERT_EQ(backend->LockRun(RunKey(other), held), "");
  const Snapshot before = Everything();
  ChildEnd locked = Kvalt("close");
  EXPECT_TRUE(locked.exited && locked.status == 2) << locked.output;
  EXPECT_TRUE(Says(locked, "another kvalt run of this payroll period")) << locked.output;
  EXPECT_EQ(Differences(before, Everything()), "");
}

// KVRUN holds each run as plain SQL reads it: what was asked, who ran it
// where, when, how it ended and what it did.
TEST_P(CloseRunsTest, EachRunIsRecordedWithItsOutcomeAndCounts) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ChildEnd close = Kvalt("close");
  ASSERT_TRUE(close.exited && close.status == 0) << close.output;
  const int64_t entries = Count("PCID");
  const std::string first = Value("SELECT MIN(CNSPCID) FROM PCID");
  const std::string last = Value("SELECT MAX(CNSPCID) FROM PCID");
  ChildEnd reverse = Kvalt("reverse");
  ASSERT_TRUE(reverse.exited && reverse.status == 0) << reverse.output;
  // A dry run leaves no record.
  ChildEnd dry = Kvalt("close", {"--dry-run"});
  ASSERT_TRUE(dry.exited && dry.status == 0) << dry.output;

  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const Row& r : runs) {
    EXPECT_EQ(r.at("PROCESO"), "CIERRE01");
    EXPECT_EQ(r.at("TIPO_NOM") + "/" + r.at("CLASE_NOM"), "01/01");
    EXPECT_EQ(r.at("ANO") + "/" + r.at("MES") + "/" + r.at("PERIODO"), "2026/12/1");
    EXPECT_EQ(r.at("USUARIO"), "ana");
    EXPECT_EQ(r.at("HOST"), host);
    EXPECT_GT(std::stoll(r.at("PID")), 0);
    EXPECT_EQ(r.at("OUTCOME"), "finished");
    EXPECT_EQ(r.at("STARTED").size(), 26u) << r.at("STARTED");
    EXPECT_LE(r.at("STARTED"), r.at("ENDED"));
    EXPECT_EQ(r.at("FAILED_STEPS"), "0");
  }
  EXPECT_NE(runs[0].at("RUN_ID"), runs[1].at("RUN_ID"));
  EXPECT_LE(runs[0].at("ENDED"), runs[1].at("STARTED"));
  const Row& c = runs[0];
  EXPECT_EQ(c.at("DIRECTION"), "forward");
  for (const char* n : {"LOANS_SELECTED", "LOANS_PROCESSED", "LOANS_CHANGED"})
    EXPECT_EQ(c.at(n), std::to_string(kLoans)) << n;
  EXPECT_EQ(c.at("LOANS_REMOVED"), "0");
  EXPECT_EQ(c.at("LOANS_NOT_CLOSED"), "0");
  EXPECT_EQ(c.at("ENTRIES"), std::to_string(entries));
  EXPECT_EQ(c.at("FIRST_CNSPCID"), first);
  EXPECT_EQ(c.at("LAST_CNSPCID"), last);
  EXPECT_EQ(runs[1].at("DIRECTION"), "reverse");
  EXPECT_EQ(runs[1].at("ENTRIES"), std::to_string(entries));
}

// The exit status says how the run ended: 0 finished, 3 finished having
// passed over failed steps, 1 ended at one; the summary and the record
// count the failed steps.
TEST_P(CloseRunsTest, StatusTellsAFinishedRunFromOneThatPassedOverFailures) {
  struct Case {
    std::string name;
    bool failing;
    std::vector<std::string> extra;
    int status;
    std::string outcome;  // empty: no record is kept
    std::string says;
  };
  const Case cases[] = {
      {"no failure", false, {"--on-error", "continue"}, 0, "finished", ""},
      {"failures passed over",
       true,
       {"--on-error", "continue"},
       3,
       "failed steps",
       "steps failed and were passed over"},
      {"ended at a failure", true, {"--on-error", "stop"}, 1, "stopped", "ended before its finish"},
      {"dry run passing over failures",
       true,
       {"--dry-run", "--on-error", "continue"},
       3,
       "",
       "steps failed and were passed over"},
  };
  // PL/pgSQL on a server, a trigger of statements on SQLite.
  const bool server = Db().server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("PRE");
    if (c.failing)
      Exec(server ? "CREATE FUNCTION no_accounts() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                "EXCEPTION 'no account rows today'; END $$; CREATE TRIGGER no_accounts BEFORE "
                "INSERT ON PCD FOR EACH ROW EXECUTE FUNCTION no_accounts()"
              : "CREATE TRIGGER no_accounts BEFORE INSERT ON PCD BEGIN SELECT RAISE(ABORT, 'no "
                "account rows today'); END");
    ChildEnd end = Kvalt("close", c.extra);
    if (c.failing)
      Exec(server ? "DROP TRIGGER no_accounts ON PCD; DROP FUNCTION no_accounts()"
              : "DROP TRIGGER no_accounts");
    EXPECT_TRUE(end.exited && end.status == c.status) << end.output;
    if (!c.says.empty()) {
      EXPECT_TRUE(Says(end, c.says)) << end.output;
    }
    std::smatch m;
    const bool told = std::regex_search(end.output, m, std::regex("steps that failed: ([0-9]+)"));
    EXPECT_EQ(told, c.failing) << end.output;
    const std::vector<Row> runs = Runs();
    if (c.outcome.empty()) {
      EXPECT_EQ(runs.size(), 0u);
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("OUTCOME"), c.outcome);
    EXPECT_EQ(runs[0].at("FAILED_STEPS"), told ? std::string(m[1]) : "0");
    if (c.failing) {
      EXPECT_NE(runs[0].at("MESSAGE").find("no account rows today"), std::string::npos)
          << runs[0].at("MESSAGE");
    }
  }
}

// An interrupt at a known write: the run ends after the loan in hand, with
// status 130, its record "interrupted", whole loans only, and the command
// that reverses it; a second close is refused until that reversal, which
// gives every table back, after which the period closes again.
TEST_P(CloseRunsTest, InterruptedCloseEndsWithWholeLoansAndIsReversedExactly) {
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(whole.writes, 4 * kLoans);

  ChildEnd cut =
      Kvalt("close", {}, {"KVALT_FAULT=interrupt-after:" + std::to_string(whole.writes / 2)});
  ASSERT_TRUE(cut.exited) << cut.output;
  EXPECT_EQ(cut.status, 130) << cut.output;
  EXPECT_TRUE(Says(cut, "interrupted by SIGINT after the unit of work in hand")) << cut.output;
  EXPECT_TRUE(Says(cut, "journal entries written:")) << cut.output;
  const int done = ExpectWholeLoans(whole.loans_before, whole.loans_closed);
  EXPECT_GT(done, 0);
  EXPECT_LT(done, kLoans);
  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("OUTCOME"), "interrupted");
  EXPECT_EQ(runs[0].at("MESSAGE"), "interrupted by SIGINT");
  EXPECT_EQ(runs[0].at("LOANS_CHANGED"), std::to_string(done));
  EXPECT_EQ(runs[0].at("ENTRIES"), std::to_string(Count("PCID")));

  // The printed command names this database and period exactly.
  const std::vector<std::string> printed = PrintedReversal(cut);
  std::vector<std::string> expected = {"kvalt",           "reverse",  "--db",           "*",
                                       "--process",       "CIERRE01", "--payroll-type", "01",
                                       "--payroll-class", "01",       "--year",         "2026",
                                       "--month",         "12",       "--period",       "1"};
  ASSERT_EQ(printed.size(), expected.size()) << cut.output;
  expected[3] = printed[3];
  EXPECT_EQ(printed, expected);

  ExpectRefusedUntilReversed("it was interrupted");
  // A reversal under another code has nothing to undo: it is refused,
  // naming the code the period was closed under, and undoes none of it.
  Exec("INSERT INTO PCI (PROCESO) VALUES ('CIERRE02')");
  ChildEnd elsewhere = RunCommand(Args("reverse", {}, "CIERRE02"), {}, dir_ / "elsewhere.txt");
  EXPECT_TRUE(elsewhere.exited && elsewhere.status == 2) << elsewhere.output;
  EXPECT_TRUE(Says(elsewhere, "period 2026/12/1 under process CIERRE01")) << elsewhere.output;
  Exec("DELETE FROM PCI WHERE PROCESO = 'CIERRE02'");
  ExpectRefusedUntilReversed("it was interrupted");

  ChildEnd reversed = RunPrinted(printed);
  EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
  EXPECT_EQ(Differences(whole.before, Typed()), "");
  ChildEnd again = Kvalt("close");
  EXPECT_TRUE(again.exited && again.status == 0) << again.output;
  EXPECT_EQ(RowsByLoan(Typed()), whole.loans_closed);
}

// Signals sent from outside while the run is held at a write: each of the
// three ends it after the loan in hand with status 130; a second signal
// that comes at once ends the process, leaving a record that says
// "started", which the guard takes for a run that did not finish.
TEST_P(CloseRunsTest, SignalsFromOutsideEndTheRunAndASecondOneKills) {
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(whole.writes, 4 * kLoans);
  struct Case {
    std::vector<int> signals;
    int status;  // -1: killed by the last signal
    std::string outcome, how;
  };
  const Case cases[] = {
      {{SIGINT}, 130, "interrupted", "it was interrupted"},
      {{SIGTERM}, 130, "interrupted", "it was interrupted"},
      {{SIGHUP}, 130, "interrupted", "it was interrupted"},
      {{SIGINT, SIGTERM}, -1, "started", "never recorded its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + " after " + std::to_string(c.signals.size()) +
                 " signal(s), the first " + strsignal(c.signals[0]));
    Restore("PRE");
    Child child =
        StartCommand(Args("close"), {"KVALT_FAULT=pause-after:" + std::to_string(whole.writes / 2)},
                     dir_ / "paused.txt");
    ASSERT_TRUE(WaitUntilStopped(child, std::chrono::seconds(60)));
    // Held until it is let go on: the signals wait for it, as they would
    // for a busy process, and come in together.
    for (int sig : c.signals) kill(child.pid, sig);
    kill(child.pid, SIGCONT);
    ChildEnd end = WaitCommand(child);
    if (c.status < 0) {
      EXPECT_TRUE(!end.exited && end.signal == c.signals.back()) << end.output;
    } else {
      EXPECT_TRUE(end.exited && end.status == c.status) << end.output;
      EXPECT_TRUE(
          Says(end, std::string("interrupted by ") + (c.signals[0] == SIGINT    ? "SIGINT"
                                                      : c.signals[0] == SIGTERM ? "SIGTERM"
                                                                                : "SIGHUP")))
          << end.output;
    }
    const int done = ExpectWholeLoans(whole.loans_before, whole.loans_closed);
    EXPECT_GT(done, 0);
    const std::vector<Row> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("OUTCOME"), c.outcome);
    ExpectRefusedUntilReversed(c.how);
    ChildEnd reversed = Kvalt("reverse");
    EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
    EXPECT_EQ(Differences(whole.before, Typed()), "");
  }
}

// A close killed outright leaves its "started" record: the guard refuses
// to close again, --again included, until the period is reversed; then
// it closes as a first close does.
TEST_P(CloseRunsTest, KilledCloseMustBeReversedBeforeItClosesAgain) {
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  ChildEnd killed =
      Kvalt("close", {}, {"KVALT_FAULT=kill-after:" + std::to_string(whole.writes / 3)});
  ASSERT_TRUE(killed.Killed()) << killed.output;
  std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("OUTCOME"), "started");
  EXPECT_EQ(runs[0].at("ENDED"), "");
  ExpectRefusedUntilReversed("never recorded its end");

  ChildEnd reversed = Kvalt("reverse");
  EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
  EXPECT_EQ(Differences(whole.before, Typed()), "");
  ChildEnd closed = Kvalt("close");
  EXPECT_TRUE(closed.exited && closed.status == 0) << closed.output;
  EXPECT_EQ(RowsByLoan(Typed()), whole.loans_closed);
  runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].at("DIRECTION") + " " + runs[1].at("OUTCOME"), "reverse finished");
  EXPECT_EQ(runs[2].at("DIRECTION") + " " + runs[2].at("OUTCOME"), "forward finished");
}

// Machine A closes the period and reverses it; machine B, whose clock is an
// hour behind, closes it and is interrupted. B's run started after A's two
// although its start time says an hour before them: the close, with or
// without --again, is refused until B's run is reversed, whichever machine
// asks, and the reversal gives every table back.
TEST_P(CloseRunsTest, UnfinishedCloseOfAMachineWhoseClockIsBehindMustBeReversedFirst) {
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(whole.writes, 4 * kLoans);
  ChildEnd closed = Kvalt("close");
  ASSERT_TRUE(closed.exited && closed.status == 0) << closed.output;
  ChildEnd reversed = Kvalt("reverse");
  ASSERT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;

  std::vector<std::string> behind = ClockOff(-3600);
  behind.push_back("KVALT_FAULT=interrupt-after:" + std::to_string(whole.writes / 2));
  ChildEnd cut = Kvalt("close", {}, behind);
  ASSERT_TRUE(cut.exited && cut.status == 130) << cut.output;
  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].at("OUTCOME"), "interrupted");
  EXPECT_LT(runs[2].at("STARTED"), runs[0].at("STARTED")) << "the preload set no clock back";
  ASSERT_GT(ExpectWholeLoans(whole.loans_before, whole.loans_closed), 0);

  ExpectRefusedUntilReversed("it was interrupted");
  // From machine B as well.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--again"}}) {
    ChildEnd refused = Kvalt("close", extra, ClockOff(-3600));
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_TRUE(Says(refused, "did not finish")) << refused.output;
  }
  ChildEnd undone = Kvalt("reverse");
  EXPECT_TRUE(undone.exited && undone.status == 0) << undone.output;
  EXPECT_EQ(Differences(whole.before, Typed()), "");
  ChildEnd again = Kvalt("close", {"--again"});
  EXPECT_TRUE(again.exited && again.status == 0) << again.output;
  EXPECT_EQ(RowsByLoan(Typed()), whole.loans_closed);
}

// A reversal interrupted between its entries keeps the period's journal
// and says so; the close is refused until the reversal has run to its end,
// which gives every table back.
TEST_P(CloseRunsTest, InterruptedReversalIsRunAgainToItsEnd) {
  const Snapshot before = Typed();
  ASSERT_EQ(Kvalt("close").status, 0);
  Save("CLOSED");
  const int64_t writes = CountedWrites(Kvalt("reverse", {}, {"KVALT_FAULT=count"}));
  ASSERT_FALSE(HasFailure());
  Restore("CLOSED");
  Exec("DELETE FROM KVRUN WHERE DIRECTION = 'reverse'");

  ChildEnd cut =
      Kvalt("reverse", {}, {"KVALT_FAULT=interrupt-after:" + std::to_string(writes / 2)});
  EXPECT_TRUE(cut.exited && cut.status == 130) << cut.output;
  EXPECT_TRUE(Says(cut, "run the reversal again")) << cut.output;
  EXPECT_GT(Count("PCID"), 0);
  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].at("DIRECTION") + " " + runs[1].at("OUTCOME"), "reverse interrupted");
  ChildEnd refused = Kvalt("close", {"--again"});
  EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
  EXPECT_TRUE(Says(refused, "Run the reversal again to its end first")) << refused.output;

  ChildEnd finished = RunPrinted(PrintedReversal(cut));
  EXPECT_TRUE(finished.exited && finished.status == 0) << finished.output;
  EXPECT_EQ(Differences(before, Typed()), "");
  // The history rows both runs left are told apart from damage.
  ChildEnd check = RunCommand({"check", "--db", target_}, {}, dir_ / "check.txt");
  EXPECT_TRUE(check.exited && check.status == 0) << check.output;
  EXPECT_TRUE(Says(check, "differ only as a reversal left them")) << check.output;
  ChildEnd closed = Kvalt("close");
  EXPECT_TRUE(closed.exited && closed.status == 0) << closed.output;
}

// A signal while the run waits at its question on a terminal ends the run
// as the answer "end" would, and the run counts as interrupted.
TEST_P(CloseRunsTest, SignalAtTheQuestionEndsTheRun) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  // PL/pgSQL on a server, a trigger of statements on SQLite.
  const bool server = Db().server;
  Exec(server ? "CREATE FUNCTION no_accounts() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
            "EXCEPTION 'no account rows today'; END $$; CREATE TRIGGER no_accounts BEFORE "
            "INSERT ON PCD FOR EACH ROW EXECUTE FUNCTION no_accounts()"
          : "CREATE TRIGGER no_accounts BEFORE INSERT ON PCD BEGIN SELECT RAISE(ABORT, 'no "
            "account rows today'); END");
  // The command's standard input is the terminal: it asks.
  std::vector<std::string> args = Args("close", {"--on-error", "ask"});
  const fs::path out = dir_ / "asked.txt";
  const std::string line = "exec " + std::string(KVALT_COMMAND);
  std::string script = line;
  for (const std::string& a : args) {
    script += " '";
    for (char c : a) script += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "'";
  }
  script += " < " + terminal;
  Child child = StartCommand({}, {}, out, {"sh", "-c", script, "sh"});
  bool asked = false;
  std::string shown;
  for (int i = 0; i < 3000 && !asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    shown = text.str();
    asked = shown.find("End the program (e) or go on with the run (g)?") != std::string::npos;
  }
  ASSERT_TRUE(asked) << "the command did not ask:\n" << shown;
  kill(child.pid, SIGINT);
  ChildEnd end = WaitCommand(child, std::chrono::seconds(60));
  close(master);
  Exec(server ? "DROP TRIGGER no_accounts ON PCD; DROP FUNCTION no_accounts()"
          : "DROP TRIGGER no_accounts");
  EXPECT_TRUE(end.exited && end.status == 130) << end.output;
  EXPECT_TRUE(Says(end, "interrupted by SIGINT")) << end.output;
  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("OUTCOME"), "interrupted");
  EXPECT_EQ(runs[0].at("FAILED_STEPS"), "1");
}

// A close whose log cannot grow (the file size limit of ulimit -f, as a
// full disk): the commit of its grouped writes fails and SQLite rolls them
// back. The run says so and counts only what the database kept: no entry,
// no loan changed, every loan left as it was; its record says "started".
// With nothing of it kept, the next close closes the period whole.
TEST_P(CloseRunsTest, ACloseWhoseWritesTheDatabaseRolledBackCountsNone) {
  if (!Db().file) GTEST_SKIP() << "a server commits each loan as its unit ends";
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  // The log starts empty, so that the limit is the room the run has in it:
  // enough for the run's record, not for the close.
  ASSERT_EQ(backend->Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
  const ChildEnd full =
      RunCommand(Args("close"), {}, dir_ / "full.txt", std::chrono::seconds(120),
                 {"sh", "-c", "trap '' XFSZ; ulimit -f 32 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(full.exited) << full.output;
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(RowsByLoan(Typed()), whole.loans_before);
  EXPECT_TRUE(Says(full, "they were rolled back")) << full.output;
  EXPECT_FALSE(Says(full, "what was written so far stays")) << full.output;
  EXPECT_TRUE(Says(full, "journal entries written: none")) << full.output;
  EXPECT_TRUE(Says(full,
                   "0 processed, 0 changed, 0 removed as paid off, 0 removed for an "
                   "inactive employee"))
      << full.output;
  EXPECT_TRUE(Says(full, "nothing of them kept: " + std::to_string(kLoans) + " not closed"))
      << full.output;
  EXPECT_TRUE(Says(full,
                   "of those, rolled back by the database with the run's writes it had not "
                   "committed yet: " +
                       std::to_string(kLoans)))
      << full.output;
  const std::vector<Row> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("OUTCOME"), "started");
  EXPECT_EQ(runs[0].at("ENTRIES"), "0");

  ChildEnd again = Kvalt("close");
  EXPECT_TRUE(again.exited && again.status == 0) << again.output;
  EXPECT_EQ(RowsByLoan(Typed()), whole.loans_closed);
}

// A close that ended early or passed over loans is finished by close
// --resume, which closes each loan it did not close once and none it did:
// the loans end as one uninterrupted close leaves them, the reports of the
// two runs together name the loans of the whole close's report, each once,
// (but for a killed run's, never written), the resume is recorded as a run
// of its own that names the run it resumes,
// and the reversal then gives every table back. However the close ended:
// a failed step passed over, an interrupt, a kill, an interrupted resume.
TEST_P(CloseRunsTest, ResumeClosesExactlyTheLoansTheCloseDidNotClose) {
  const WholeClose whole = CloseWholeAndUndo();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(whole.writes, 4 * kLoans);
  const fs::path whole_csv = dir_ / "whole.csv";
  ASSERT_EQ(Kvalt("close", {"--report", whole_csv.string()}).status, 0);
  Restore("PRE");
  std::multiset<std::string> whole_loans;
  for (const auto& line : ParseCsv(ReadFile(whole_csv))) whole_loans.insert(line.at("loan"));
  ASSERT_FALSE(whole_loans.empty());

  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> cuts;  // the faults of the runs before the last
    std::vector<std::string> extra;              // options of those runs
    int status;                                  // of each of them; -1 killed
    std::string outcome;                         // their records'
  };
  const std::string half = std::to_string(whole.writes / 2);
  const std::string third = std::to_string(whole.writes / 3);
  const Case cases[] = {
      {"a failed step passed over",
       {{"KVALT_FAULT=fail-once:" + half}},
       {"--on-error", "continue"},
       3,
       "failed steps"},
      {"interrupted", {{"KVALT_FAULT=interrupt-after:" + half}}, {}, 130, "interrupted"},
      {"killed", {{"KVALT_FAULT=kill-after:" + half}}, {}, -1, "started"},
      {"interrupted, and its resume interrupted",
       {{"KVALT_FAULT=interrupt-after:" + third}, {"KVALT_FAULT=interrupt-after:" + third}},
       {},
       130,
       "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("PRE");
    std::multiset<std::string> reported;
    auto note_report = [&](const fs::path& csv) {
      for (const auto& line : ParseCsv(ReadFile(csv))) reported.insert(line.at("loan"));
    };
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      std::vector<std::string> extra = c.extra;
      if (i > 0) extra.push_back("--resume");
      const fs::path csv = dir_ / ("cut-" + std::to_string(i) + ".csv");
      if (c.status >= 0) extra.insert(extra.end(), {"--report", csv.string()});
      const ChildEnd cut = Kvalt("close", extra, c.cuts[i]);
      if (c.status < 0) {
        ASSERT_TRUE(cut.Killed()) << cut.output;
      } else {
        ASSERT_TRUE(cut.exited && cut.status == c.status) << cut.output;
        // It says how to finish it.
        EXPECT_TRUE(Says(cut, "close the loans it did not close, each once:\n  kvalt close --db "))
            << cut.output;
        EXPECT_TRUE(Says(cut, " --period 1 --resume\n")) << cut.output;
        note_report(csv);
      }
    }
    const int done = ExpectWholeLoans(whole.loans_before, whole.loans_closed);
    EXPECT_LT(done, kLoans);
    std::vector<Row> runs = Runs();
    ASSERT_EQ(runs.size(), c.cuts.size());
    EXPECT_EQ(runs.back().at("OUTCOME"), c.outcome);
    // The plain close is refused, and says how to finish it.
    const ChildEnd refused = Kvalt("close");
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_TRUE(Says(refused, "kvalt close --resume --process CIERRE01")) << refused.output;
    // Not --again, which would post every loan the close did close again.
    EXPECT_FALSE(Says(refused, "--again.")) << refused.output;

    const fs::path csv = dir_ / "resume.csv";
    const ChildEnd resumed = Kvalt("close", {"--resume", "--report", csv.string()});
    ASSERT_TRUE(resumed.exited && resumed.status == 0) << resumed.output;
    note_report(csv);
    EXPECT_EQ(RowsByLoan(Typed()), whole.loans_closed);
    // A killed run writes no report.
    if (c.status >= 0) {
      EXPECT_EQ(reported, whole_loans);
    }
    runs = Runs();
    ASSERT_EQ(runs.size(), c.cuts.size() + 1);
    for (std::size_t i = 1; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].at("MESSAGE").rfind("resumes run " + runs[i - 1].at("RUN_ID"), 0), 0u)
          << runs[i].at("MESSAGE");
    EXPECT_EQ(runs.back().at("OUTCOME"), "finished");
    EXPECT_EQ(Count("KVDONE"), 0);
    // Closed once: there is nothing more to resume, and a plain close is
    // refused as after any close.
    const ChildEnd twice = Kvalt("close", {"--resume"});
    EXPECT_TRUE(twice.exited && twice.status == 2) << twice.output;
    EXPECT_TRUE(Says(twice, "closed every loan of its selection")) << twice.output;
    const ChildEnd plain = Kvalt("close");
    EXPECT_TRUE(plain.exited && plain.status == 2) << plain.output;
    EXPECT_TRUE(Says(plain, "has already been closed")) << plain.output;

    const ChildEnd reversed = Kvalt("reverse");
    EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
    EXPECT_EQ(Differences(whole.before, Typed()), "");
    EXPECT_EQ(Count("KVDONE"), 0);
    const ChildEnd after = Kvalt("close", {"--resume"});
    EXPECT_TRUE(after.exited && after.status == 2) << after.output;
    EXPECT_TRUE(Says(after, "no close of it stands")) << after.output;
  }
}

// A resume is refused, nothing written, where it could not be exact: with
// no close of the period recorded, under another process than the close's,
// once a later run of the payroll has written (its postings would come
// between the period's on the loans), and after a reversal that did not
// finish, after whose end there is nothing left to resume.
TEST_P(CloseRunsTest, ResumeIsRefusedWhereItCouldNotBeExact) {
  const ChildEnd none = Kvalt("close", {"--resume"});
  EXPECT_TRUE(none.exited && none.status == 2) << none.output;
  EXPECT_TRUE(Says(none, "has no close of the whole payroll to resume")) << none.output;

  const int64_t writes = WritesOfAClose();
  const ChildEnd cut =
      Kvalt("close", {}, {"KVALT_FAULT=interrupt-after:" + std::to_string(writes / 2)});
  ASSERT_TRUE(cut.exited && cut.status == 130) << cut.output;
  Exec("INSERT INTO PCI (PROCESO) VALUES ('CIERRE02')");
  Save("CUT");
  struct Case {
    std::string name;
    std::string sql;  // what happened since
    std::string process;
    std::string says;
  };
  const Case cases[] = {
      {"another process", "", "CIERRE02", "resume it with --process CIERRE01"},
      {"a later run of the payroll",
       "INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, "
       "CNSDEMODULO) VALUES ('CIERRE01', '2099010100000000', 'MSP', '01', '01', '2027', '01', "
       "'1', 'E-P1')",
       "CIERRE01", "later runs of the payroll have written journal entries since its close began"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("CUT");
    if (!c.sql.empty()) Exec(c.sql);
    const Snapshot held = Everything();
    const ChildEnd refused = RunCommand(Args("close", {"--resume"}, c.process), {},
                                        dir_ / ("refused-" + std::to_string(runs_++) + ".txt"));
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_TRUE(Says(refused, c.says)) << refused.output;
    EXPECT_EQ(Differences(held, Everything()), "");
  }

  Restore("CUT");
  Save("CLOSED");
  const int64_t undo = CountedWrites(Kvalt("reverse", {}, {"KVALT_FAULT=count"}));
  Restore("CLOSED");
  const ChildEnd half =
      Kvalt("reverse", {}, {"KVALT_FAULT=interrupt-after:" + std::to_string(undo / 2)});
  ASSERT_TRUE(half.exited && half.status == 130) << half.output;
  const Snapshot held = Everything();
  const ChildEnd refused = Kvalt("close", {"--resume"});
  EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
  EXPECT_TRUE(Says(refused, "Run the reversal again to its end first")) << refused.output;
  EXPECT_EQ(Differences(held, Everything()), "");
  ASSERT_EQ(Kvalt("reverse").status, 0);
  const ChildEnd after = Kvalt("close", {"--resume"});
  EXPECT_TRUE(after.exited && after.status == 2) << after.output;
  EXPECT_TRUE(Says(after, "no close of it stands")) << after.output;
  EXPECT_EQ(Count("KVDONE"), 0);
}

KVALT_SCENARIOS(CloseRunsTest);

}  // namespace
}  // namespace kvalt::testing
