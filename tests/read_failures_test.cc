// Reads of the forward close that fail as a locked database fails them: each
// is shown with the row or result it concerned, and the run leaves alone
// what it could not check instead of taking the failure for an absent row:
// inside a loan, the whole loan, which is rolled back as one unit.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "close_fixture.h"

namespace kvalt::testing {
namespace {

class ReadFailuresTest : public CloseScenario {
 protected:
  // E1's loan P1 with capital in two movements, interest (its interest
  // date from E1's vacations) and insurance replacing an "R" installment,
  // two earlier account rows; E1's paid-off loan P2 with two installments;
  // X1's loan Q1 of another payroll to be marked.
  void Seed() {
    ClearAll(records);  // the buffers serve as memories across runs
    Wipe("S", "G");
    for (const char* t : {"CPT", "CNM", "VAC", "FPF"}) Exec(std::string("DELETE FROM ") + t);
    Employee("E1");
    Employee("X1", "", "02", "02");
    Exec("UPDATE EMP SET F_CORTE = '2026-12-15'");
    Class("LIB", "K1", "", "I1", "", "S1");
    Exec("INSERT INTO CPT (CONCEPTO, RUTINA) VALUES ('I1', 'RTPNI')");
    Exec("INSERT INTO CNM (CLASE_NOM, AJUSTA_PRD) VALUES ('01', 'S')");
    Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('EF', 'C')");
    Exec(
        "INSERT INTO VAC (EMPLEADO, F_SALIDA, F_REGRESO, ESTADO, ANO, CNS, F_SAL_R) VALUES "
        "('E1', '2026-10-01', '2026-10-23', '1', '2026', 1, '2026-10-01')");
    AddLoan({});
    AddInstallment({.cuota = "001", .valor = 100});
    AddInstallment({.cuota = "002", .concepto = "I1", .valor = 30});
    AddInstallment({.cuota = "003", .concepto = "S1", .tp_asoc = "R", .cpto_asoc = "SV"});
    AddMovement({.valor = 60});
    AddMovement({.valor = 40});
    AddMovement({.concepto = "I1", .valor = 30});
    AddMovement({.concepto = "S1", .valor = 15, .cpto_asoc = "SV"});
    for (const char* prd : {"1", "2"})
      Exec(std::string("INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CLASE_PRE, "
                       "ANO_PRO, MES_PRO, PERIODO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT) VALUES "
                       "('01', '01', 'E1', 'P1', 'LIB', '2026', '11', '") +
           prd + "', 0, 1000, 100, 0)");
    AddLoan({.loan = "P2", .acum_pag = 1000});
    AddInstallment({.cuota = "001", .loan = "P2"});
    AddInstallment({.cuota = "002", .fecha = "2026-12-20", .loan = "P2"});
    AddLoan({.emp = "X1", .loan = "Q1", .ind_pag = "1"});
  }
  // The account row of P1 for the period being closed.
  int64_t PeriodRows() { return Count("PCD", "N_PRESTAMO = 'P1' AND MES_PRO = '12'"); }
  bool Journalled(const std::string& kind) {
    for (const std::string& k : JournalKinds())
      if (k == kind) return true;
    return false;
  }
  double Paid(const std::string& loan) {
    return D(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = " + Lit(loan)));
  }
  // P1 stands as seeded: its unit was rolled back whole, and said so.
  void P1AsBefore() {
    EXPECT_DOUBLE_EQ(Paid("P1"), 400);
    EXPECT_EQ(Value("SELECT F_ULT_INT FROM MSP WHERE N_PRESTAMO = 'P1'"), "");
    for (const std::string& k : JournalKinds()) EXPECT_EQ(k.find(" P1"), std::string::npos) << k;
    EXPECT_EQ(PeriodRows(), 0);
    EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P1'"), 3);
    EXPECT_DOUBLE_EQ(D(Value("SELECT SUM(ACUM_PAG) FROM LIB WHERE N_PRESTAMO = 'P1'")), 0);
    EXPECT_EQ(Count("HIP", "N_PRESTAMO = 'P1'"), 0);
    EXPECT_EQ(report.loans_not_closed, 1);
    EXPECT_EQ(report.installments_changed, 0);
    EXPECT_EQ(report.account_rows_created, 0);
    bool told = false;
    for (const std::string& m : console.messages)
      told = told || m.find("The loan P1 was not closed: a step of it failed, and nothing of "
                            "it was kept") == 0;
    EXPECT_TRUE(told);
  }
};

TEST_P(ReadFailuresTest, AFailedReadIsShownAndWhatItCouldNotCheckIsLeftAlone) {
  struct Case {
    Table table;
    int call;  // the read of the table that fails, counted from 1 in the run
    std::vector<const char*> words;
    std::function<void()> holds;
  } cases[] = {
      {Table::EMP, 1, {"employee E1", "passed over"}, [&] { P1AsBefore(); }},
      // Call 1 is the loan of another payroll and 2 its read in its unit, 3
      // ends that selection; 4 gives P1 and 5 reads it again; 6 would give P2.
      {Table::MSP,
       6,
       {"loans of the payroll", "not closed"},
       [&] {
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);
         EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P2'"), 1);
         EXPECT_FALSE(Journalled("BORRAMSP P2"));
         EXPECT_EQ(report.loans_not_closed, 0);
       }},
      // The loan read again in its unit.
      {Table::MSP, 5, {"loan P1", "not closed"}, [&] { P1AsBefore(); }},
      {Table::MSP,
       1,
       {"loans paid by other payrolls", "not marked"},
       [&] {
         EXPECT_EQ(Value("SELECT IND_PAG FROM MSP WHERE N_PRESTAMO = 'Q1'"), "1");
         EXPECT_FALSE(Journalled("OTROPAG Q1"));
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);  // the pass still ran
       }},
      {Table::FPF,
       1,
       {"payment form EF", "Q1 was not marked"},
       [&] {
         EXPECT_EQ(Value("SELECT IND_PAG FROM MSP WHERE N_PRESTAMO = 'Q1'"), "1");
         EXPECT_FALSE(Journalled("OTROPAG Q1"));
         EXPECT_EQ(report.loans_not_marked, 1);
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);
       }},
      // The account row's own read: an entry for a row that is there would
      // have the reversal delete it.
      {Table::PCD,
       1,
       {"account row of loan P1", "cannot be brought up to date",
        "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      // Without the count the loan would be taken for one in its first
      // period and its amount debited a second time.
      // The first read of all: the greatest stamp the run must stamp after.
      {Table::WDUM,
       1,
       {"greatest stamp in the journal", "Nothing was closed"},
       [&] {
         EXPECT_EQ(Count("PCID"), 0);
         EXPECT_DOUBLE_EQ(Paid("P1"), 400);
         EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P2'"), 1);  // not removed either
         EXPECT_NE(report.failure, "");
       }},
      // The counts of the loans the two selections go through (each read
      // twice: its row, then its end): the close goes on, its progress
      // without a total.
      {Table::WDUM,
       2,
       {"count of the loans", "without a total"},
       [&] {
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);
         EXPECT_TRUE(Journalled("PUTLIB P1 001"));
         EXPECT_TRUE(Journalled("OTROPAG Q1"));
         EXPECT_EQ(report.loans_not_closed, 0);
       }},
      {Table::WDUM,
       4,
       {"count of the loans", "without a total"},
       [&] {
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);
         EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P2'"), 0);
         EXPECT_EQ(report.loans_not_closed, 0);
         EXPECT_EQ(console.progress.back().per_mille, 0);  // no total, no share of it
       }},
      {Table::WDUM,
       6,
       {"count of the account rows of loan P1", "cannot be brought up to date",
        "so the close of the loan stops here"},
       [&] {
         P1AsBefore();
         EXPECT_EQ(Count("PCD", "VLR_DBT >= 1000 AND MES_PRO = '12'"), 0);
       }},
      // Calls 2 and 3 are the earlier rows, 4 the row of the period.
      {Table::PCD,
       4,
       {"account rows of loan P1", "cannot all be chained", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      // Call 1 is the history of the loan marked for another payroll.
      {Table::HIP,
       2,
       {"history row of loan P1", "not written"},
       [&] {
         P1AsBefore();
         EXPECT_EQ(Count("HIP", "N_PRESTAMO = 'Q1'"), 1);
       }},
      // The concept map is loaded before the loans, outside any loan.
      {Table::CMP,
       1,
       {"loan classes' concepts", "not applied"},
       [&] {
         EXPECT_DOUBLE_EQ(Paid("P1"), 400);
         EXPECT_FALSE(Journalled("PUTLIB P1 001"));
         EXPECT_EQ(report.loans_not_closed, 0);
       }},
      {Table::MLQ,
       2,
       {"movements of loan P1", "not all read", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      {Table::LIB,
       1,
       {"open installments of loan P1", "cannot be spread", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      // Calls 7 and 8 give the "R" installment, 9 to 12 the numbers.
      {Table::LIB,
       9,
       {"installment numbers of loan P1", "cannot be numbered",
        "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      // Calls 1 to 13 are P1's; 14 gives P2's first installment, 15 its second.
      {Table::LIB,
       15,
       {"installments of loan P2", "loan is not removed", "so the close of the loan stops here"},
       [&] {
         // P2's removal is rolled back whole; P1 was closed.
         EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P2'"), 1);
         EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P2'"), 2);
         EXPECT_FALSE(Journalled("BORRAMSP P2"));
         EXPECT_DOUBLE_EQ(Paid("P1"), 530);
         EXPECT_EQ(report.loans_removed_paid_off, 0);
         EXPECT_EQ(report.loans_not_closed, 1);
       }},
      // Call 3 (1 and 2 load the concept map) is the class of the interest.
      {Table::CMP,
       3,
       {"loan class LIB", "cannot be computed", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      {Table::CPT,
       1,
       {"concept I1", "cannot be computed", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      {Table::CNM,
       1,
       {"payroll class 01", "cannot be computed", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      {Table::VAC,
       1,
       {"vacations of employee E1", "cannot be computed", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      {Table::CPR,
       1,
       {"payroll periods of class 01", "cannot be moved", "so the close of the loan stops here"},
       [&] { P1AsBefore(); }},
      // The count of the run's entries: the marker is written all the same.
      {Table::WDUM,
       8,
       {"count of the period's journal entries", "marker"},
       [&] { EXPECT_TRUE(Journalled("MSPVACIO ")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Dictionary(c.table).name) + " read " + std::to_string(c.call));
    Seed();
    std::map<Table, int> reads;
    faults->fail_read = [&](Table t) { return t == c.table && ++reads[t] == c.call; };
    RunKvalt();
    faults->fail_read = nullptr;
    // Every case is checked in full, so that each reports what it misses.
    EXPECT_EQ(console.stops.size(), 1u);
    const std::string stop = console.stops.empty() ? std::string() : console.stops[0];
    for (const char* w : c.words) EXPECT_NE(stop.find(w), std::string::npos) << stop;
    EXPECT_NE(stop.find("database is locked"), std::string::npos) << stop;
    c.holds();
    // The run went on to its end.
    EXPECT_FALSE(report.ended_by_user);
    EXPECT_EQ(console.progress.back().text, "");
  }
}

KVALT_SCENARIOS(ReadFailuresTest);

}  // namespace
}  // namespace kvalt::testing
