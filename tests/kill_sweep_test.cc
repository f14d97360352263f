// A close killed at any write is undone exactly: the kvalt command runs in a
// child process that the fault hook ends with SIGKILL just before (or just
// after) its k-th write, for every k; the reversal then gives every table
// back as it was before the close, except the residue the journal leaves by
// design, and a second reversal changes nothing more. The same for a
// reversal killed at its k-th write and then run again to its end. A killed
// close leaves every loan whole: as before the close, or as the complete
// close leaves it.
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"
#include "data/dates.h"
#include "journal/stamp.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class KillSweep : public SweepScenario {
 protected:
  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    clock.step = 1;
  }

  std::vector<std::string> Args(const std::string& verb) const {
    return {verb,        "--db",   target_, "--process", request.process, "--payroll-type",
            request.payroll_type, "--payroll-class", request.payroll_class, "--year",
            request.year, "--month", request.month, "--period", request.period, "--user",
            "ana",       "--on-error", "stop", "--quiet"};
  }
  ChildEnd Child(const std::string& verb, const std::string& fault) {
    return RunCommand(Args(verb), {"KVALT_FAULT=" + fault}, dir_ / "out.txt");
  }
  // Runs the command once to its end through the hook and returns the
  // writes it made.
  int64_t CountWrites(const std::string& verb) { return CountedWrites(Child(verb, "count")); }

  void ReverseToItsEnd(const std::string& where) {
    console.stops.clear();
    RunReverse();
    EXPECT_EQ(console.stops, std::vector<std::string>{}) << where;
  }

  // After the reversal: the tables as before the close, and a second
  // reversal changes not a single cell, residue included.
  void ExpectRestored(const Snapshot& before, const std::string& where) {
    const Snapshot after = Typed();
    const std::string diff = Differences(before, after);
    EXPECT_EQ(diff, "") << where;
    if (diff.empty()) ++restored_;
    const Snapshot once = Everything();
    ReverseToItsEnd(where + ", second reversal");
    EXPECT_EQ(Differences(once, Everything()), "") << where << ", second reversal";
  }

  // Every loan's rows, by loan: the loan, its history row and account rows
  // in full; its installments and the journal entries naming it by their
  // number, kinds and amounts. Installments of one loan and concept due on
  // the same day may be taken in another order by two complete closes on
  // PostgreSQL (the close orders them by date alone), so which of them got
  // the payment, and so the entries saving them (and their number: the
  // payment may be spread over one installment or two), may differ; how
  // many installments there are and what they add up to may not, and
  // every other kind of entry is counted.
  std::map<std::string, std::string> LoanStates() {
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, std::pair<int, double>> installments;
    std::map<std::string, std::map<std::string, int>> entries;
    for (auto& [table, rows] : Everything()) {
      // The loans a run closed, kept under its id for a resume until its
      // close has closed every loan: the run's bookkeeping, as KVRUN is.
      if (table == "KVDONE") continue;
      const char* by = table == "PCID" ? "CNSDEMODULO" : "N_PRESTAMO";
      for (auto& [key, row] : rows) {
        if (!row.count(by)) continue;
        const std::string loan = Untyped(row.at(by));
        if (loan.empty()) continue;  // the empty-run marker
        if (table == "LIB") {
          installments[loan].first += 1;
          installments[loan].second += std::stod(Untyped(row.at("ACUM_PAG")));
          continue;
        }
        if (table == "PCID") {
          const std::string kind = Untyped(row.at("CIERREDE"));
          if (kind == "PUTLIB")
            entries[loan][kind] = 1;
          else
            entries[loan][kind] += 1;
          continue;
        }
        std::string line = table + ":";
        for (auto& [col, v] : row) {
          // A removed loan's kept row is named by its entry's stamp, each
          // run's own.
          if (table == "KVMSP" && col == "CNSPCID") continue;
          line += " " + col + "=" + v;
        }
        lines[loan].push_back(line);
      }
    }
    for (auto& [loan, n] : installments)
      lines[loan].push_back("LIB: " + std::to_string(n.first) + " rows, " +
                            std::to_string(n.second) + " paid");
    for (auto& [loan, kinds] : entries)
      for (auto& [kind, n] : kinds)
        lines[loan].push_back("PCID: " + std::to_string(n) + " " + kind);
    std::map<std::string, std::string> out;
    for (auto& [loan, l] : lines) {
      std::sort(l.begin(), l.end());
      for (const std::string& x : l) out[loan] += x + "\n";
    }
    return out;
  }
  // Each loan stands either as before the close or as the complete close
  // leaves it: a kill never leaves only some of a loan's changes.
  void ExpectWholeLoans(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& closed,
                        const std::string& where) {
    std::set<std::string> loans;
    for (const auto* m : {&before, &closed})
      for (const auto& [loan, state] : *m) loans.insert(loan);
    const std::map<std::string, std::string> now = LoanStates();
    for (const std::string& loan : loans) {
      auto at = [&](const std::map<std::string, std::string>& m) {
        auto it = m.find(loan);
        return it == m.end() ? std::string() : it->second;
      };
      const std::string state = at(now);
      if (state == at(closed) && state != at(before)) ++whole_loans_;
      EXPECT_TRUE(state == at(before) || state == at(closed))
          << where << ": loan " << loan << " is half closed:\n"
          << state << "before:\n" << at(before) << "closed:\n" << at(closed);
    }
  }

  // The forward close killed at each of `points` in both modes.
  void SweepClose(const std::vector<int64_t>& points, bool both_modes) {
    Restore("PRE");
    const auto pre_loans = LoanStates();
    ChildEnd full = Child("close", "count");
    ASSERT_TRUE(full.exited && full.status == 0) << full.output;
    const auto closed_loans = LoanStates();
    Restore("PRE");
    const Snapshot before = Typed();
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (const char* mode : {"kill-before", "kill-after"}) {
        // On the demo the modes take turns over the points.
        if (!both_modes && (i % 2 == 0) != (std::string(mode) == "kill-before")) continue;
        const std::string plan = std::string(mode) + ":" + std::to_string(points[i]);
        Restore("PRE");
        ChildEnd end = Child("close", plan);
        ++tried_;
        ASSERT_TRUE(end.Killed()) << plan << ": " << end.output;
        if (!Differences(before, Typed()).empty()) ++changed_;
        ExpectWholeLoans(pre_loans, closed_loans, "close " + plan);
        ReverseToItsEnd(plan);
        ExpectRestored(before, "close " + plan);
        if (HasFailure()) return;
      }
    }
  }

  // The reversal killed at each of `points` (just before its k-th write, or
  // after it on every other point), then run again to its end.
  void SweepReversal(const std::vector<int64_t>& points) {
    Restore("PRE");
    const Snapshot before = Typed();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string plan =
          std::string(i % 2 ? "kill-after:" : "kill-before:") + std::to_string(points[i]);
      Restore("CLOSED");
      ChildEnd end = Child("reverse", plan);
      ++tried_;
      ASSERT_TRUE(end.Killed()) << plan << ": " << end.output;
      if (!Differences(before, Typed()).empty()) ++changed_;
      ReverseToItsEnd("after a reversal killed at " + plan);
      ExpectRestored(before, "reversal " + plan);
      if (HasFailure()) return;
    }
  }

  // Closes the saved payroll once in this process and saves the result.
  void SaveClosed() {
    Restore("PRE");
    RunKvalt();
    ASSERT_EQ(console.stops, std::vector<std::string>{});
    Save("CLOSED");
  }

  // Prints the figures; a sweep whose killed runs had changed nothing
  // would prove nothing, so most must have.
  void Figures(const std::string& what) {
    std::printf("[ figures  ] %s on %s: %lld kill points tried, %lld restored (%lld left the "
                "tables changed until the reversal)\n",
                what.c_str(), std::string(Db().name).c_str(), static_cast<long long>(tried_),
                static_cast<long long>(restored_), static_cast<long long>(changed_));
    EXPECT_GT(changed_, tried_ * 3 / 4);
  }
  // A sweep of the close whose kills had left no loan closed whole would
  // not show that loans are kept whole.
  void WholeLoanFigures() {
    std::printf("[ figures  ] %lld loans found closed whole after the kills\n",
                static_cast<long long>(whole_loans_));
    EXPECT_GT(whole_loans_, tried_);
  }

  TestFolder dir_{"kill"};
  int64_t tried_ = 0, restored_ = 0, changed_ = 0, whole_loans_ = 0;
};

using KillSweepTest = KillSweep;

TEST_P(KillSweepTest, CloseOfEveryKindKilledAtEveryWriteIsUndone) {
  SeedPeriod();
  EveryKindPayroll();
  Save("PRE");
  const int64_t n = CountWrites("close");
  ASSERT_GT(n, 20);
  // Every point, in both modes; the point past the last write is a run that
  // is never killed, which must not be taken for one.
  SweepClose(Spread(n, n), true);
  Restore("PRE");
  ChildEnd past = Child("close", "kill-before:" + std::to_string(n + 1));
  EXPECT_TRUE(past.exited && past.status == 0) << past.output;
  EXPECT_EQ(restored_, 2 * n);
  Figures("every-kind close");
  WholeLoanFigures();
}

TEST_P(KillSweepTest, ReversalOfEveryKindKilledAtEveryWriteIsFinishedByTheNext) {
  SeedPeriod();
  EveryKindPayroll();
  Save("PRE");
  SaveClosed();
  Restore("CLOSED");
  const int64_t n = CountWrites("reverse");
  ASSERT_GT(n, 10);
  SweepReversal(Spread(n, n));
  EXPECT_EQ(restored_, n);
  Figures("every-kind reversal");
}

// A refused write, the first refused at each write of the close in turn
// (and each write from there on): the loans whose unit met it are told by
// name and counted, and stand exactly as before the close (installments,
// account rows, history row and journal included), while every other loan,
// of the payroll or of another payroll marked, is closed as the complete
// close closes it. The run goes on, as --on-error continue says.
TEST_P(KillSweepTest, RefusedWriteLeavesOnlyItsLoanAsBefore) {
  SeedPeriod();
  EveryKindPayroll();
  Save("PRE");
  const int64_t n = CountWrites("close");
  ASSERT_GT(n, 20);
  Restore("PRE");
  const auto pre_loans = LoanStates();
  ASSERT_TRUE(Child("close", "count").exited);
  const auto closed_loans = LoanStates();
  static const std::regex kTold(
      "The loan (\\S+) (was not closed|of another payroll was not marked as paid by it): a step "
      "of it failed, and nothing of it was kept");
  std::set<std::string> kinds_met;
  for (const char* mode : {"fail-once", "fail"}) {
    for (int64_t k = 1; k <= n; ++k) {
      const std::string plan = std::string(mode) + ":" + std::to_string(k);
      Restore("PRE");
      std::vector<std::string> args = Args("close");
      args[args.size() - 2] = "continue";  // --on-error
      ChildEnd end = RunCommand(args, {"KVALT_FAULT=" + plan}, dir_ / "out.txt");
      ASSERT_TRUE(end.exited) << plan << ": " << end.output;
      std::set<std::string> told;
      int64_t not_closed = 0, not_marked = 0;
      for (std::sregex_iterator it(end.output.begin(), end.output.end(), kTold), stop;
           it != stop; ++it) {
        told.insert((*it)[1]);
        ((*it)[2].str()[0] == 'w' ? not_closed : not_marked) += 1;
        kinds_met.insert((*it)[2]);
      }
      // Every write of the close belongs to a loan's unit; only a journal
      // entry refused once is written again under a new stamp instead.
      if (told.empty()) {
        EXPECT_EQ(std::string(mode), "fail-once") << plan << ": " << end.output;
        EXPECT_NE(end.output.find("journal inserts stamped again: 1"), std::string::npos)
            << plan << ": " << end.output;
        EXPECT_EQ(end.output.find("nothing of them kept"), std::string::npos) << end.output;
      } else {
        if (std::string(mode) == "fail-once") {
          EXPECT_EQ(told.size(), 1u) << plan << ": " << end.output;
        }
        EXPECT_NE(end.output.find("nothing of them kept: " + std::to_string(not_closed) +
                                  " not closed, " + std::to_string(not_marked) +
                                  " of other payrolls not marked"),
                  std::string::npos)
            << plan << ": " << end.output;
      }
      const auto now = LoanStates();
      for (const auto& [loan, state] : closed_loans) {
        const auto& want = told.count(loan) ? pre_loans : closed_loans;
        auto it = want.find(loan), got = now.find(loan);
        EXPECT_EQ(got == now.end() ? "" : got->second, it == want.end() ? "" : it->second)
            << plan << ": loan " << loan << (told.count(loan) ? " (told)" : "");
      }
      if (HasFailure()) return;
    }
  }
  // The sweep met both kinds of unit.
  EXPECT_EQ(kinds_met.size(), 2u);
}

// A small demo payroll: 60 loans of every payroll kind, about 600 writes to
// close and 250 to reverse; 200 points of each, spread over the whole run.
class DemoKillSweepTest : public KillSweep {
 protected:
  void SetUp() override {
    KillSweep::SetUp();
    if (HasFailure()) return;
    LoadDemo(60, 3);
    request = DemoPeriod().Request(request.user);
    clock.now = Moment{DayNumber(2026, 12, 16), 8 * 360000};
    Save("PRE");
  }
};

TEST_P(DemoKillSweepTest, CloseKilledAtTwoHundredPointsIsUndone) {
  const int64_t n = CountWrites("close");
  ASSERT_GE(n, 400);
  const auto points = Spread(n, 200);
  SweepClose(points, false);
  EXPECT_EQ(restored_, static_cast<int64_t>(points.size()));
  Figures("demo close (" + std::to_string(n) + " writes)");
  WholeLoanFigures();
}

TEST_P(DemoKillSweepTest, ReversalKilledAtTwoHundredPointsIsFinishedByTheNext) {
  SaveClosed();
  Restore("CLOSED");
  const int64_t n = CountWrites("reverse");
  ASSERT_GE(n, 200);
  const auto points = Spread(n, 200);
  SweepReversal(points);
  EXPECT_EQ(restored_, static_cast<int64_t>(points.size()));
  Figures("demo reversal (" + std::to_string(n) + " writes)");
}

KVALT_SCENARIOS(KillSweepTest);
KVALT_SCENARIOS(DemoKillSweepTest);

}  // namespace
}  // namespace kvalt::testing
