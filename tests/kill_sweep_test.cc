// A close killed at any write is undone exactly: the kvalt command runs in a
// child process that the fault hook ends with SIGKILL just before (or just
// after) its k-th write, for every k; the reversal then gives every table
// back as it was before the close, except the residue the journal leaves by
// design, and a second reversal changes nothing more. The same for a
// reversal killed at its k-th write and then run again to its end.
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"
#include "data/dates.h"
#include "journal/stamp.h"
#include "sweep.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class KillSweep : public SweepScenario {
 protected:
  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    dir_ = fs::temp_directory_path() /
           ("kvalt-kill-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    clock.step = 1;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SweepScenario::TearDown();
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
  int64_t CountWrites(const std::string& verb) {
    ChildEnd end = Child(verb, "count");
    EXPECT_TRUE(end.exited && end.status == 0) << end.output;
    std::smatch m;
    static const std::regex kCount("fault hook: ([0-9]+) writes");
    if (!std::regex_search(end.output, m, kCount)) {
      ADD_FAILURE() << "the command built without its fault hook? " << end.output;
      return 0;
    }
    return std::stoll(m[1]);
  }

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

  // The forward close killed at each of `points` in both modes.
  void SweepClose(const std::vector<int64_t>& points, bool both_modes) {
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
                what.c_str(), GetParam().c_str(), static_cast<long long>(tried_),
                static_cast<long long>(restored_), static_cast<long long>(changed_));
    EXPECT_GT(changed_, tried_ * 3 / 4);
  }

  fs::path dir_;
  int64_t tried_ = 0, restored_ = 0, changed_ = 0;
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
