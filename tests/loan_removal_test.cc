// Loan removal: the loan's entry, its whole row kept under the entry's
// stamp, then one entry per installment in date order, each before its
// delete; only the loan's own installments go, and its history row stays as
// the last mirror left it. A whole row that cannot be kept keeps the loan.
#include <gtest/gtest.h>

#include "close_fixture.h"
#include "payroll.h"

namespace kvalt::testing {
namespace {

class LoanRemovalTest : public CloseScenario {};

TEST_P(LoanRemovalTest, LoanWithInstallmentsOfOthersBeside) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({.acum_pag = 1000});
  AddInstallment({.cuota = "001", .fecha = "2026-12-31", .valor = 60, .acum_pag = 10});
  AddInstallment({.cuota = "002", .concepto = "I1", .fecha = "2026-11-15", .valor = 7,
                  .tp_asoc = "R", .cpto_asoc = "SV"});
  AddInstallment({.cuota = "003", .fecha = "2026-12-01", .tp_cuota = ""});
  // Another employee's installment under the same loan number stays.
  AddInstallment({.cuota = "004", .emp = "E9"});
  Exec("INSERT INTO HIP (EMPLEADO, N_PRESTAMO, MONTO_T, ACUM_PAG) "
       "VALUES ('E1', 'P1', 1000, 900)");
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();

  auto j = Journal();
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"BORRAMSP P1", "BORRALIB P1 002",
                                                      "BORRALIB P1 003", "BORRALIB P1 001"}));
  ASSERT_EQ(j.size(), 4u);
  // The loan's entry names it and holds nothing else of it.
  EXPECT_EQ(j[0]["EMPLEADO"], "E1");
  EXPECT_DOUBLE_EQ(D(j[0]["ACUM_PAG"]), 0);
  EXPECT_DOUBLE_EQ(D(j[0]["MONTO_T"]), 0);
  EXPECT_EQ(j[0]["F1"], "");
  // Each installment entry holds the row as it was.
  EXPECT_EQ(j[1]["CONCEPTO"], "I1");
  EXPECT_EQ(j[1]["F1"], "2026-11-15");
  EXPECT_EQ(j[1]["TP_ASOC"], "R");
  EXPECT_EQ(j[1]["CPTO_ASOC"], "SV");
  EXPECT_DOUBLE_EQ(D(j[1]["VALOR"]), 7);
  EXPECT_EQ(j[2]["TP_CUOTA"], "");
  EXPECT_DOUBLE_EQ(D(j[3]["ACUM_PAG"]), 10);
  for (std::size_t i = 1; i < j.size(); ++i) EXPECT_EQ(j[i]["EMPLEADO"], "E1");

  EXPECT_EQ(Count("MSP"), 0);
  EXPECT_EQ(Rows("SELECT EMPLEADO, CUOTA_P FROM LIB"),
            (std::vector<std::vector<std::string>>{{"E9", "004"}}));
  EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM HIP WHERE N_PRESTAMO = 'P1'")), 900);
  EXPECT_EQ(Statements(Table::LIB),
            (std::vector<std::string>{"Select * from LIB  WHERE  LIB.EMPLEADO = " + Q("E1") +
                                      " AND " + " LIB.N_PRESTAMO = " + Q("P1") +
                                      " ORDER BY LIB.FECHA"}));
  // The removal writes no trace line and shows no progress of its own.
  auto lines = TraceLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "VA A CONTARPCID");
  EXPECT_EQ(lines[lines.size() - 3], "EMPLEADO E1 MSP:Acum_Pag 1000 MSP:Monto_T 1000");
  EXPECT_EQ(console.progress.size(), 3u);  // start, "0", finish
}

TEST_P(LoanRemovalTest, LoanWithoutInstallmentsLeavesOneEntry) {
  Employee("E1", "R");
  Class("LIB", "K1");
  AddLoan({});
  RunKvalt();
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"BORRAMSP P1"}));
  EXPECT_EQ(Count("MSP"), 0);
  EXPECT_EQ(report.loans_removed_inactive, 1);
}

// Every loan column holds a value of its own, so that a column kept from
// the wrong place, or not at all, shows.
TEST_P(LoanRemovalTest, WholeRowIsKeptUnderTheEntrysStampBeforeTheDelete) {
  Employee("E1", "R");
  Class("LIB", "K1");
  AddLoan({});
  AddInstallment({.cuota = "001"});
  // The columns that select the loan keep the fixture's values.
  Exec("UPDATE MSP SET " +
       EveryLoanColumnDistinct({"EMPLEADO", "N_PRESTAMO", "CLASE_PRE", "TP_AMORTIZA"}, "v", Lit));
  const RowMap loan = One(Table::MSP, "N_PRESTAMO = 'P1'");
  // At the insert of the whole row the entry is written and the loan not
  // yet deleted.
  int64_t entries_then = -1, loans_then = -1;
  faults->before_insert = [&](Table t) {
    if (t != Table::KVMSP) return;
    entries_then = Count("PCID", "CIERREDE = 'BORRAMSP'");
    loans_then = Count("MSP");
  };
  RunKvalt();
  faults->before_insert = nullptr;
  EXPECT_EQ(entries_then, 1);
  EXPECT_EQ(loans_then, 1);
  EXPECT_EQ(Count("MSP"), 0);
  auto kept = Read(Table::KVMSP);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["CNSPCID"], Journal()[0]["CNSPCID"]);
  kept[0].erase("CNSPCID");
  EXPECT_EQ(kept[0], loan);
  EXPECT_EQ(loan.size(), 69u);
}

TEST_P(LoanRemovalTest, WholeRowThatCannotBeKeptKeepsTheLoanAndItsInstallments) {
  Employee("E1", "R");
  Class("LIB", "K1");
  AddLoan({});
  AddInstallment({.cuota = "001"});
  faults->fail_insert = [](Table t) { return t == Table::KVMSP; };
  RunKvalt();
  faults->fail_insert = nullptr;
  ASSERT_EQ(console.stops.size(), 1u);
  for (const char* says : {"whole row of loan P1", "KVMSP", "the loan is not removed",
                           "so the close of the loan stops here"})
    EXPECT_NE(console.stops[0].find(says), std::string::npos) << says << ": " << console.stops[0];
  EXPECT_EQ(Count("MSP"), 1);
  EXPECT_EQ(Count("LIB"), 1);
  EXPECT_EQ(Count("KVMSP"), 0);
  // The removal is one unit with its entry: nothing of it is kept, and the
  // run leaves only the marker of a run that changed nothing.
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"MSPVACIO "}));
}

KVALT_SCENARIOS(LoanRemovalTest);

}  // namespace
}  // namespace kvalt::testing
