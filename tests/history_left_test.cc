// The check after a correct reversal, on the demo: the history rows the
// reversal left as the close mirrored them are counted as notes and the
// check passes; a history row that differs for any other reason, or after a
// close has been at the loan again, is still a finding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_helpers.h"
#include "demo_payroll.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

class HistoryLeftTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDemo(*backend, NoDate(), 60, 5), "");
  }
  CommandResult Kvalt(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {verb, "--db", target_};
    if (verb != "check") {
      for (const char* a : {"--process", "CIERRE01", "--payroll-type", "01", "--payroll-class",
                            "01", "--year", "2026", "--month", "12", "--period", "1", "--user",
                            "ana", "--on-error", "stop", "--quiet"})
        args.emplace_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKvaltCommand(args, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
  }
  static std::string L(const std::string& v) { return "'" + v + "'"; }
  void CloseAndReverse() {
    CommandResult closed = Kvalt("close");
    ASSERT_EQ(closed.status, 0) << closed.output;
    CommandResult reversed = Kvalt("reverse");
    ASSERT_EQ(reversed.status, 0) << reversed.output;
  }

  TestFolder dir_{"history-left"};
  int runs_ = 0;
};

TEST_P(HistoryLeftTest, CheckPassesAfterCloseAndReverseCountingWhatTheReversalLeft) {
  ASSERT_EQ(Kvalt("close").status, 0);
  // A dry run's reversal records nothing.
  ASSERT_EQ(Kvalt("reverse", {"--dry-run"}).status, 0);
  EXPECT_EQ(Count("KVHIP"), 0);
  ASSERT_EQ(Kvalt("reverse").status, 0);
  const int64_t left = Count("KVHIP");
  ASSERT_GT(left, 0);
  EXPECT_EQ(Count("KVHIP",
                  "RUN_ID = (SELECT RUN_ID FROM KVRUN WHERE DIRECTION = 'reverse' AND "
                  "OUTCOME = 'finished')"),
            left);

  CommandResult check = Kvalt("check");
  EXPECT_EQ(check.status, 0) << check.output;
  for (const std::string& says :
       {"0 findings, " + std::to_string(left) + " notes",
        "; " + std::to_string(left) + " differ only as a reversal left them",
        "note: " + std::to_string(left) +
            " loans differ from their history rows only as "
            "reversal run "})
    EXPECT_NE(check.output.find(says), std::string::npos) << says << "\n" << check.output;
  EXPECT_EQ(check.output.find("finding:"), std::string::npos) << check.output;
}

TEST_P(HistoryLeftTest, AHistoryRowThatDiffersForAnyOtherReasonIsStillAFinding) {
  CloseAndReverse();
  const auto left = Rows("SELECT N_PRESTAMO FROM KVHIP ORDER BY N_PRESTAMO");
  ASSERT_GE(left.size(), 2u);
  const std::string reversed = left[0][0], other_reversed = left[1][0];
  // A loan the reversal did not put back, with a history row.
  const std::string untouched = Value(
      "SELECT MIN(MSP.N_PRESTAMO) FROM MSP JOIN HIP ON HIP.N_PRESTAMO = MSP.N_PRESTAMO WHERE "
      "MSP.N_PRESTAMO NOT IN (SELECT N_PRESTAMO FROM KVHIP)");
  ASSERT_NE(untouched, "");
  struct Case {
    std::string name, damage, repair, loan, column;
  };
  const std::string paid = Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = " + L(reversed));
  const std::string note =
      Value("SELECT OBSERVACION FROM HIP WHERE N_PRESTAMO = " + L(other_reversed));
  const std::string due = Value("SELECT MONTO_T FROM HIP WHERE N_PRESTAMO = " + L(untouched));
  const Case cases[] = {
      {"a journalled column of a reversed loan changed since",
       "UPDATE MSP SET ACUM_PAG = ACUM_PAG + 1 WHERE N_PRESTAMO = " + L(reversed),
       "UPDATE MSP SET ACUM_PAG = " + paid + " WHERE N_PRESTAMO = " + L(reversed), reversed,
       "ACUM_PAG"},
      {"another column of a reversed loan's history row",
       "UPDATE HIP SET OBSERVACION = 'changed by hand' WHERE N_PRESTAMO = " + L(other_reversed),
       "UPDATE HIP SET OBSERVACION = " + L(note) + " WHERE N_PRESTAMO = " + L(other_reversed),
       other_reversed, "OBSERVACION"},
      {"the history row of a loan no reversal put back",
       "UPDATE HIP SET MONTO_T = MONTO_T + 1 WHERE N_PRESTAMO = " + L(untouched),
       "UPDATE HIP SET MONTO_T = " + due + " WHERE N_PRESTAMO = " + L(untouched), untouched,
       "MONTO_T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.damage);
    CommandResult found = Kvalt("check");
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_NE(found.output.find("finding: loan " + c.loan + " of employee "), std::string::npos)
        << found.output;
    EXPECT_NE(found.output.find(": its history row differs in "), std::string::npos)
        << found.output;
    EXPECT_NE(found.output.find(c.column + " ("), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("1 finding, "), std::string::npos) << found.output;
    Exec(c.repair);
    CommandResult repaired = Kvalt("check");
    EXPECT_EQ(repaired.status, 0) << repaired.output;
  }
}

// After the period is closed again, a loan put back by hand to exactly what
// the reversal had left differs as the record says, but the journal has
// named it since: a close has been at it, and the difference is a finding.
TEST_P(HistoryLeftTest, ARecordNoLongerHoldsOnceACloseHasBeenAtTheLoan) {
  CloseAndReverse();
  const std::string loan = Value("SELECT MIN(N_PRESTAMO) FROM KVHIP");
  ASSERT_NE(loan, "");
  const std::string cols = "IND_PAG, F_ULT_DSCTO, ACUM_PAG, F_ULT_INT, MONTO_T, ACUM_IC, ACUM_SEG";
  Exec("CREATE TABLE LEFT_BY_REVERSAL AS SELECT N_PRESTAMO, " + cols +
       " FROM MSP WHERE N_PRESTAMO = " + L(loan));
  const std::string hip_before = Value("SELECT ACUM_PAG FROM HIP WHERE N_PRESTAMO = " + L(loan));
  ASSERT_EQ(Kvalt("close").status, 0);
  ASSERT_GT(Count("PCID", "CNSDEMODULO = " + L(loan)), 0);
  // The same postings again: the history row as the first close left it.
  ASSERT_EQ(Value("SELECT ACUM_PAG FROM HIP WHERE N_PRESTAMO = " + L(loan)), hip_before);
  ASSERT_EQ(Kvalt("check").status, 0);
  Exec("UPDATE MSP SET (" + cols + ") = (SELECT " + cols +
       " FROM LEFT_BY_REVERSAL) WHERE N_PRESTAMO = " + L(loan));
  CommandResult found = Kvalt("check");
  EXPECT_EQ(found.status, 1) << found.output;
  EXPECT_NE(found.output.find("finding: loan " + loan + " of employee "), std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("1 finding, 0 notes"), std::string::npos) << found.output;
}

// A record that cannot be written is told, and the run ends with status 1;
// the reversal itself stands, and the check takes its loans' differences
// for findings, as it did before the record was kept.
TEST_P(HistoryLeftTest, ARecordThatCannotBeWrittenIsToldAndTheRunDoesNotEndWell) {
  ASSERT_EQ(Kvalt("close").status, 0);
  Exec(Db().server ? "CREATE FUNCTION no_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "RAISE EXCEPTION 'no records today'; END $$; CREATE TRIGGER no_record "
                     "BEFORE INSERT ON KVHIP FOR EACH ROW EXECUTE FUNCTION no_record()"
                   : "CREATE TRIGGER no_record BEFORE INSERT ON KVHIP BEGIN SELECT RAISE(ABORT, "
                     "'no records today'); END");
  CommandResult reversed = Kvalt("reverse");
  EXPECT_EQ(reversed.status, 1) << reversed.output;
  for (const char* says : {"the history rows the reversal left were not recorded",
                           "no records today", "kvalt check will take"})
    EXPECT_NE(reversed.output.find(says), std::string::npos) << says << "\n" << reversed.output;
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Count("KVHIP"), 0);
  // The reversal's end is recorded all the same.
  EXPECT_EQ(Value("SELECT OUTCOME FROM KVRUN WHERE DIRECTION = 'reverse'"), "finished");
  CommandResult check = Kvalt("check");
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find(": its history row differs in "), std::string::npos) << check.output;
}

// A database made before the record was kept is refused with the way to
// add its table; kvalt init adds it and leaves the rest as it was.
TEST_P(HistoryLeftTest, ADatabaseMadeBeforeTheRecordIsRefusedUntilInitAddsIt) {
  ASSERT_EQ(Kvalt("close").status, 0);
  Exec("DROP TABLE KVHIP");
  const int64_t entries = Count("PCID");
  CommandResult refused = Kvalt("reverse");
  EXPECT_EQ(refused.status, 2) << refused.output;
  for (const char* says : {"table KVHIP is missing from", "kvalt init"})
    EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
  EXPECT_EQ(Count("PCID"), entries);
  CommandResult init = RunKvaltCommand({"init", "--db", target_}, dir_ / "init.txt");
  EXPECT_EQ(init.status, 0) << init.output;
  EXPECT_EQ(Count("PCID"), entries);
  ASSERT_EQ(Kvalt("reverse").status, 0);
  EXPECT_GT(Count("KVHIP"), 0);
  EXPECT_EQ(Kvalt("check").status, 0);
}

KVALT_SCENARIOS(HistoryLeftTest);

}  // namespace
}  // namespace kvalt::testing
