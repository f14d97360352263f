// Wrong periods refused through the command and the kit: a reversal of a
// period that holds no close names the payroll's closed periods, and a
// close of a period earlier than one closed already names the later one
// unless --out-of-order is given; the order of periods is by their numbers.
#include "admin/period_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_helpers.h"
#include "demo_payroll.h"
#include "kvalt/kit.h"
#include "payroll.h"
#include "snapshot.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

TEST(PeriodOrder, ComparesYearMonthAndPeriodAsNumbersWhereTheyAreNumbers) {
  struct Case {
    const char *ya, *ma, *pa, *yb, *mb, *pb;
    int order;
  };
  const Case cases[] = {
      {"2026", "12", "2", "2026", "12", "10", -1},  // as text "2" would follow "10"
      {"2026", "9", "1", "2026", "10", "1", -1},
      {"2026", "01", "1", "2026", "1", "01", 0},  // stored with or without the zero
      {"2026", " 1", "1 ", "2026", "1", "1", 0},  // blanks around a number
      {"2027", "1", "1", "2026", "12", "2", 1},   // the year first
      {"2026", "12", "2", "2026", "12", "1", 1},
      {"2026", "12", "A", "2026", "12", "B", -1},  // not numbers: as text
      {"2026", "12", "10", "2026", "12", "A", -1},
      {"2026", "99999999999999999999", "1", "2026", "100000000000000000000", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ya) + "/" + c.ma + "/" + c.pa + " against " + c.yb + "/" + c.mb +
                 "/" + c.pb);
    EXPECT_EQ(ComparePeriods(c.ya, c.ma, c.pa, c.yb, c.mb, c.pb), c.order);
    EXPECT_EQ(ComparePeriods(c.yb, c.mb, c.pb, c.ya, c.ma, c.pa), -c.order);
  }
}

class PeriodOrderTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    if (HasFatalFailure()) return;
    EveryKindPayrollAndTheNextPeriod({"'K01', 50"});
  }

  CommandResult Kvalt(const std::string& verb, const std::string& process,
                      const std::string& period, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {verb,    "--db",           target_, "--process",
                                     process, "--payroll-type", "01",    "--payroll-class",
                                     "01",    "--year",         "2026",  "--month",
                                     "12",    "--period",       period,  "--user",
                                     "ana",   "--on-error",     "stop",  "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKvaltCommand(args, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
  }
  Snapshot All() { return SnapshotTaker(*backend, Cells::kTyped).Take({}); }

  TestFolder dir_{"period-order"};
  int runs_ = 0;
};

TEST_P(PeriodOrderTest, ReversalOfAPeriodWithoutACloseIsRefusedNamingTheClosedPeriods) {
  Exec("INSERT INTO PCI (PROCESO) VALUES ('CIERRE02')");
  // Nothing closed yet.
  CommandResult none = Kvalt("reverse", "CIERRE01", "2");
  EXPECT_EQ(none.status, 2) << none.output;
  EXPECT_NE(none.output.find("No period of payroll 01/01 is closed."), std::string::npos)
      << none.output;

  ASSERT_EQ(Kvalt("close", "CIERRE01", "1").status, 0);
  const Snapshot closed = All();
  struct Case {
    std::string what, process, period;
  };
  const Case cases[] = {
      {"a period never closed", "CIERRE01", "2"},
      {"the period written otherwise than stored", "CIERRE01", "01"},
      {"the period closed under another process", "CIERRE02", "1"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
      SCOPED_TRACE(c.what + (extra.empty() ? "" : ", dry run"));
      CommandResult refused = Kvalt("reverse", c.process, c.period, extra);
      EXPECT_EQ(refused.status, 2) << refused.output;
      for (const std::string& says :
           {"period 2026/12/" + c.period +
                " of payroll 01/01 has no close to reverse under "
                "process " +
                c.process,
            std::string("The closed periods of payroll 01/01, latest first:\n"
                        "  period 2026/12/1 under process CIERRE01 ("),
            std::string("Nothing was written")})
        EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
      EXPECT_EQ(refused.output.find("undone"), std::string::npos) << refused.output;
      // No run recorded, nothing else written.
      EXPECT_EQ(Differences(closed, All()), "");
    }
  }

  // The period's own reversal goes on; a second one has nothing to undo.
  ASSERT_EQ(Kvalt("reverse", "CIERRE01", "1").status, 0);
  CommandResult again = Kvalt("reverse", "CIERRE01", "1");
  EXPECT_EQ(again.status, 2) << again.output;
  EXPECT_NE(again.output.find("never closed, or already reversed"), std::string::npos)
      << again.output;
}

TEST_P(PeriodOrderTest, CloseOfAnEarlierPeriodIsRefusedUnlessOutOfOrder) {
  // 12/10 has no movements, and is closed all the same; as text its period
  // "10" would come before "2" and "9".
  Calendar("2026", "12", "10", "2026-12-28", "2026-12-31");
  Calendar("2026", "12", "9", "2026-12-25", "2026-12-27");
  ASSERT_EQ(Kvalt("close", "CIERRE01", "2").status, 0);
  ASSERT_EQ(Kvalt("close", "CIERRE01", "10").status, 0);
  ASSERT_GT(Count("PCID", "PERIODO = '10'"), 0);
  const Snapshot closed = All();
  struct Case {
    std::string period;
    std::vector<std::string> later;  // latest first
  };
  const Case cases[] = {{"1", {"2026/12/10", "2026/12/2"}}, {"9", {"2026/12/10"}}};
  for (const Case& c : cases)
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
      SCOPED_TRACE(c.period + (extra.empty() ? "" : ", dry run"));
      CommandResult refused = Kvalt("close", "CIERRE01", c.period, extra);
      EXPECT_EQ(refused.status, 2) << refused.output;
      EXPECT_NE(refused.output.find("period 2026/12/" + c.period +
                                    " of payroll 01/01 comes before period " + c.later[0] +
                                    ", which is closed already"),
                std::string::npos)
          << refused.output;
      std::size_t at = 0;
      for (const std::string& p : c.later) {
        at = refused.output.find("  period " + p + " under process CIERRE01 (", at);
        EXPECT_NE(at, std::string::npos) << p << " (in this order)\n" << refused.output;
        if (at == std::string::npos) break;
      }
      EXPECT_NE(refused.output.find("--out-of-order"), std::string::npos) << refused.output;
      EXPECT_EQ(Differences(closed, All()), "");
    }
  // 12/02 is 12/2 written otherwise: not earlier than it, only than 12/10.
  CommandResult written_otherwise = Kvalt("close", "CIERRE01", "02");
  EXPECT_EQ(written_otherwise.status, 2) << written_otherwise.output;
  EXPECT_NE(written_otherwise.output.find("comes before period 2026/12/10"), std::string::npos)
      << written_otherwise.output;
  EXPECT_EQ(written_otherwise.output.find("  period 2026/12/2 under"), std::string::npos)
      << written_otherwise.output;

  CommandResult meant = Kvalt("close", "CIERRE01", "1", {"--out-of-order"});
  EXPECT_EQ(meant.status, 0) << meant.output;
  EXPECT_GT(Count("PCID", "PERIODO = '1'"), 0);
}

// A later period reversed is no longer closed: the earlier one closes.
TEST_P(PeriodOrderTest, ReversedLaterPeriodDoesNotHoldAnEarlierOneBack) {
  ASSERT_EQ(Kvalt("close", "CIERRE01", "2").status, 0);
  ASSERT_EQ(Kvalt("close", "CIERRE01", "1").status, 2);
  ASSERT_EQ(Kvalt("reverse", "CIERRE01", "2").status, 0);
  CommandResult closed = Kvalt("close", "CIERRE01", "1");
  EXPECT_EQ(closed.status, 0) << closed.output;
}

KVALT_SCENARIOS(PeriodOrderTest);

// The kit's request refuses the same, and takes out_of_order.
class PeriodOrderKitTest : public KitScenario {
 protected:
  // Runs the demo's process on 2026/`month`/`period` as user ana.
  int Run(const char* month, const char* period, bool reverse, bool out_of_order,
          std::string& error) {
    kvalt_request r = DemoRequest(period);
    EXPECT_EQ(r.out_of_order, 0);
    r.month = month;
    r.reverse = reverse;
    r.out_of_order = out_of_order;
    kvalt_result* result = nullptr;
    EXPECT_EQ(kvalt_run(db_, &r, &result), KVALT_OK) << kvalt_last_error();
    if (!result) return -1;
    const int status = kvalt_result_status(result);
    error = kvalt_result_error(result);
    kvalt_result_free(result);
    return status;
  }
};

TEST_P(PeriodOrderKitTest, WrongPeriodsAreRefusedAndOutOfOrderLetsAnEarlierOneClose) {
  std::string error;
  ASSERT_EQ(Run("12", "1", false, false, error), KVALT_EXIT_DONE) << error;
  EXPECT_EQ(Run("12", "2", true, false, error), KVALT_EXIT_REFUSED);
  EXPECT_NE(error.find("has no close to reverse"), std::string::npos) << error;
  EXPECT_NE(error.find("period 2026/12/1 under process CIERRE01"), std::string::npos) << error;
  EXPECT_EQ(Run("11", "1", false, false, error), KVALT_EXIT_REFUSED);
  EXPECT_NE(error.find("comes before period 2026/12/1"), std::string::npos) << error;
  const int64_t entries = Count("PCID");
  EXPECT_EQ(Count("PCID", "MES = '11'"), 0);
  EXPECT_EQ(Run("11", "1", false, true, error), KVALT_EXIT_DONE) << error;
  EXPECT_GT(Count("PCID"), entries);
  // Newest first by the journal's write order: November, then December.
  EXPECT_EQ(Run("11", "1", true, false, error), KVALT_EXIT_DONE) << error;
  EXPECT_EQ(Run("12", "1", true, false, error), KVALT_EXIT_DONE) << error;
  EXPECT_EQ(Count("PCID"), 0);
}

KVALT_SCENARIOS(PeriodOrderKitTest);

}  // namespace
}  // namespace kvalt::testing
