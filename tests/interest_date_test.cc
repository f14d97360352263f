// The interest date of loans whose interest concept the RTPNI routine
// calculates: the latest counted vacation end, moved to a period boundary
// when the payroll class asks for it.
#include <gtest/gtest.h>

#include <memory>

#include "payroll.h"
#include "recording_tables.h"

namespace kvalt::testing {
namespace {

class InterestDateTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    recorder = std::make_unique<RecordingTables>(backend->tables());
    layer = recorder.get();
  }
  // October's second half has 16 days, like the periods the rule is
  // usually explained with.
  void Payroll(const std::string& current, const std::string& routine, const std::string& adjust) {
    EmptyPayroll();
    Parameters("N", "");
    Calendar("2026", "10", "1", "2026-10-01", "2026-10-15");
    Calendar("2026", "10", "2", "2026-10-16", "2026-10-31");
    Calendar("2026", "11", "1", "2026-11-01", "2026-11-15");
    request.year = "2026";
    request.month = current == "oct-2" ? "10" : "11";
    request.period = current == "oct-2" ? "2" : "1";
    const std::string end = current == "oct-2" ? "2026-10-31" : "2026-11-15";
    Exec("INSERT INTO CPT (CONCEPTO, RUTINA) VALUES ('I01', " + Q(routine) + ")");
    Exec("INSERT INTO CNM (CLASE_NOM, AJUSTA_PRD) VALUES ('01', " + Q(adjust) + ")");
    Concepts("C1", "K01", "I01");
    Employee("E1", "01", "01", "", end);
    Loan("E1", "P1", "C1", 1000, 0);
    Movement("E1", "P1", "I01", 10);
  }
  std::string InterestDate(const std::string& loan = "P1") {
    return Value("SELECT F_ULT_INT FROM MSP WHERE N_PRESTAMO = " + Q(loan));
  }
  std::unique_ptr<RecordingTables> recorder;
};

TEST_P(InterestDateTest, VacationEndMovedToAPeriodBoundaryOrNot) {
  struct Case {
    const char* name;
    const char* current;       // period being closed
    const char* routine;       // CPT.RUTINA of the interest concept
    const char* adjust;        // CNM.AJUSTA_PRD
    const char* vacation_end;  // "" = no vacation
    const char* expected;
  } cases[] = {
      {"7 of 16 days back to the previous period", "nov-1", "RTPNI", "S", "2026-10-23", "2026-10-15"},
      {"8 of 16 days on to its own period's end", "nov-1", "RTPNI", "S", "2026-10-24", "2026-10-31"},
      {"early in its period", "nov-1", "RTPNI", "S", "2026-10-20", "2026-10-15"},
      {"late in its period", "nov-1", "RTPNI", "S", "2026-10-25", "2026-10-31"},
      {"inside the period being closed, early", "oct-2", "RTPNI", "S", "2026-10-20", "2026-10-20"},
      {"inside the period being closed, late", "oct-2", "RTPNI", "S", "2026-10-25", "2026-10-25"},
      {"lower-case s asks for no move", "nov-1", "RTPNI", "s", "2026-10-23", "2026-10-23"},
      {"routine named in lower case", "nov-1", "rtpni", "N", "2026-10-23", "2026-10-23"},
      {"no counted vacation: no date", "nov-1", "RTPNI", "N", "", ""},
      {"no counted vacation, with the move: still no date", "nov-1", "RTPNI", "S", "", ""},
      {"end outside the calendar stays as it is", "nov-1", "RTPNI", "S", "2025-06-10", "2025-06-10"},
      {"another routine: the period end", "nov-1", "RTPNA", "S", "2026-10-23", "2026-11-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host session per case: the concept and class buffers serve as
    // memories from one loan to the next, also across runs.
    ClearAll(records);
    Payroll(c.current, c.routine, c.adjust);
    if (*c.vacation_end) Vacation("E1", "2026-10-01", c.vacation_end, "1");
    RunKvalt();
    EXPECT_EQ(InterestDate(), c.expected);
  }
}

TEST_P(InterestDateTest, OnlyStatesBetweenBlankAndThreeCount) {
  Payroll("nov-1", "RTPNI", "N");
  Vacation("E1", "2024-01-01", "2024-01-20", "1", "2024", 1);
  Vacation("E1", "2025-01-01", "2025-02-10", "2", "2025", 1);  // latest counted, any year
  Vacation("E1", "2026-01-01", "2026-03-01", "3", "2026", 1);
  Vacation("E1", "2026-04-01", "2026-04-20", "9", "2026", 2);
  Vacation("E1", "2026-05-01", "2026-05-20", "A", "2026", 3);
  Vacation("E1", "2026-06-01", "2026-06-20", "", "2026", 4);
  RunKvalt();
  EXPECT_EQ(InterestDate(), "2025-02-10");
}

TEST_P(InterestDateTest, StatementsOfTheVacationsAndTheCalendar) {
  Payroll("nov-1", "RTPNI", "S");
  Vacation("E1", "2026-10-01", "2026-10-23", "1");
  RunKvalt();
  EXPECT_EQ(recorder->On(Table::VAC),
            (std::vector<std::string>{"SELECT * FROM VAC  WHERE  VAC.EMPLEADO = 'E1' ORDER BY "
                                      "VAC.ANO,VAC.CNS,VAC.F_SAL_R"}));
  EXPECT_EQ(recorder->On(Table::CPR),
            (std::vector<std::string>{"SELECT * FROM CPR  WHERE  CPR.TIPO_NOM = '01' AND  "
                                      "CPR.CLASE_NOM = '01' ORDER BY "
                                      "CPR.ANO,CPR.MES,CPR.PERIODO,CPR.F_INI"}));
  EXPECT_EQ(glo.F_INICIAL, records.CPR.F_INI);
  EXPECT_EQ(glo.F_FINAL, records.CPR.F_FIN);
  EXPECT_EQ(records.CPR.MES.view(), "11");  // the current period, for later postings
}

TEST_P(InterestDateTest, TwoLoansOfOneEmployeeReadTheVacationsOnce) {
  Payroll("nov-1", "RTPNI", "N");
  Loan("E1", "P2", "C1", 1000, 0);
  Movement("E1", "P2", "I01", 5);
  Vacation("E1", "2026-10-01", "2026-10-23", "1");
  RunKvalt();
  EXPECT_EQ(recorder->On(Table::VAC).size(), 1u);
  EXPECT_EQ(InterestDate("P1"), "2026-10-23");
  EXPECT_EQ(InterestDate("P2"), "2026-10-23");
}

// The selection goes by class, then employee: E1 (vacations), E2 (none)
// and E1 again. E2's read leaves E1's row in the vacation buffer, so the
// buffer cannot tell whose latest end is kept.
TEST_P(InterestDateTest, LatestEndIsKeptForTheEmployeeItWasComputedFor) {
  Payroll("nov-1", "RTPNI", "N");
  Concepts("C2", "K01", "I01");
  Employee("E2", "01", "01", "", "2026-11-15");
  Loan("E2", "P2", "C1", 1000, 0);
  Movement("E2", "P2", "I01", 5);
  Loan("E1", "P3", "C2", 1000, 0);
  Movement("E1", "P3", "I01", 5);
  Vacation("E1", "2026-10-01", "2026-10-23", "1");
  RunKvalt();
  EXPECT_EQ(InterestDate("P1"), "2026-10-23");
  EXPECT_EQ(InterestDate("P2"), "");
  EXPECT_EQ(InterestDate("P3"), "2026-10-23");
  EXPECT_EQ(recorder->On(Table::VAC).size(), 3u);
}

TEST_P(InterestDateTest, EveryRunComputesTheLatestEndAtItsFirstUse) {
  // The vacation buffer still holds the employee's row from the run before;
  // the second run must not take the end as 0 from it.
  Payroll("nov-1", "RTPNI", "N");
  Vacation("E1", "2026-10-01", "2026-10-23", "1");
  RunKvalt();
  Exec("UPDATE MSP SET F_ULT_INT = " + NoDate());
  Exec("DELETE FROM PCID");
  RunKvalt();
  EXPECT_EQ(records.VAC.EMPLEADO.view(), "E1");
  EXPECT_EQ(InterestDate(), "2026-10-23");
}

TEST_P(InterestDateTest, FailedCalendarReadKeepsThePeriodForLaterLoans) {
  Payroll("nov-1", "RTPNI", "N");
  Employee("E2", "01", "01", "", "2026-11-15");
  Loan("E2", "P2", "C1", 1000, 0);
  Movement("E2", "P2", "K01", 50);
  Vacation("E1", "2026-10-01", "2026-10-23", "1");
  // The host has loaded the period's row; it is gone when the routine looks.
  ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
  Exec("DELETE FROM CPR WHERE MES = '11'");
  HostContext ctx = Context();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  ASSERT_EQ(console.messages.size(), 1u);
  EXPECT_EQ(console.messages[0].substr(0, 5), "ERROR");
  EXPECT_EQ(InterestDate("P1"), "2026-10-23");
  // The next loan's capital posting still dates it at the period end.
  EXPECT_EQ(Value("SELECT F_ULT_DSCTO FROM MSP WHERE N_PRESTAMO = 'P2'"), "2026-11-15");
}

KVALT_SCENARIOS(InterestDateTest);

}  // namespace
}  // namespace kvalt::testing
