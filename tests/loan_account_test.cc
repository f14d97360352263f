// The loan account of the period: a first row carrying the loan amount, a
// row increased by a second run, the re-chained opening balances and their
// order, and what is journalled.
#include <gtest/gtest.h>

#include <memory>

#include "payroll.h"
#include "recording_tables.h"

namespace kvalt::testing {
namespace {

using Table_ = std::vector<std::vector<std::string>>;

class LoanAccountTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    SeedPeriod();  // PMP asks for the account ("G")
    Concepts("C1", "K01", "I01", "KC1");
    Employee("E1", "01", "01", "", "2026-12-15", "CTA-7");
    Loan("E1", "P1", "C1", 1000, 0, 1000);
  }
  std::unique_ptr<RecordingTables> recorder;
  void AccountRow(const std::string& tipo, const std::string& clase, const std::string& ano,
                  const std::string& mes, const std::string& prd, double sld, double dbt,
                  double crd, double inte) {
    Exec("INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CLASE_PRE, ANO_PRO, MES_PRO, "
         "PERIODO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT) VALUES (" + Q(tipo) + ", " + Q(clase) +
         ", 'E1', 'P1', 'C1', " + Q(ano) + ", " + Q(mes) + ", " + Q(prd) + ", " + N(sld) + ", " +
         N(dbt) + ", " + N(crd) + ", " + N(inte) + ")");
  }
  Table_ Account() {
    return Rows("SELECT TIPO_NOM, ANO_PRO, MES_PRO, PERIODO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT "
                "FROM PCD ORDER BY TIPO_NOM, CLASE_NOM, ANO_PRO, MES_PRO, PERIODO");
  }
};

TEST_P(LoanAccountTest, FirstRowOfALoanCarriesTheLoanAmountAsDebit) {
  Movement("E1", "P1", "K01", 100);
  Movement("E1", "P1", "I01", 15);
  Movement("E1", "P1", "KC1", 40);
  RunKvalt();
  EXPECT_EQ(Rows("SELECT TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CDG_PCD, CLASE_PRE, ANO_PRO, "
                 "MES_PRO, PERIODO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT, IND, DOC_CONTABLE, "
                 "F_CONTABLE FROM PCD"),
            (Table_{{"01", "01", "E1", "P1", "CTA-7", "C1", "2026", "12", "1", "0", "1040", "100",
                     "15", "", "", ""}}));
  EXPECT_EQ(Rows("SELECT CIERREDE, EMPLEADO, CNSDEMODULO, VLR_DBT FROM PCID WHERE CIERREDE = "
                 "'ADDPCD'"),
            (Table_{{"ADDPCD", "E1", "P1", "0"}}));
  EXPECT_EQ(report.account_rows_created, 1);
}

TEST_P(LoanAccountTest, PeriodWithoutMovementsStillGetsItsRow) {
  AccountRow("01", "01", "2026", "11", "2", 0, 1000, 0, 0);
  RunKvalt();
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "11", "2", "0", "1000", "0", "0"},
                               {"01", "2026", "12", "1", "1000", "0", "0", "0"}}));
}

TEST_P(LoanAccountTest, NewPeriodRowIsChainedAfterEarlierOnes) {
  AccountRow("01", "01", "2026", "11", "1", 0, 1000, 100, 5);
  AccountRow("01", "01", "2026", "11", "2", 123, 0, 100, 7);  // stale opening balance
  Movement("E1", "P1", "K01", 100);
  Movement("E1", "P1", "I01", 9);
  RunKvalt();
  // Interest never enters a balance; the first row keeps its own.
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "11", "1", "0", "1000", "100", "5"},
                               {"01", "2026", "11", "2", "900", "0", "100", "7"},
                               {"01", "2026", "12", "1", "800", "0", "100", "9"}}));
}

TEST_P(LoanAccountTest, FirstRowKeepsItsOpeningBalanceAndTypesChainInTurn) {
  // Rows under two payroll types: type 01 first, then type 02, each in
  // period order, as one chain.
  AccountRow("01", "01", "2026", "11", "1", 500, 100, 0, 0);
  AccountRow("02", "01", "2026", "01", "1", 0, 0, 50, 0);
  AccountRow("02", "01", "2026", "02", "1", 0, 0, 50, 0);
  RunKvalt();
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "11", "1", "500", "100", "0", "0"},
                               {"01", "2026", "12", "1", "600", "0", "0", "0"},
                               {"02", "2026", "01", "1", "600", "0", "50", "0"},
                               {"02", "2026", "02", "1", "550", "0", "50", "0"}}));
}

TEST_P(LoanAccountTest, ExistingRowIsIncreasedAndASecondRunAddsAgain) {
  AccountRow("01", "01", "2026", "12", "1", 0, 10, 20, 30);
  Movement("E1", "P1", "K01", 100);
  RunKvalt();
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "12", "1", "0", "10", "120", "30"}}));
  EXPECT_EQ(Rows("SELECT VLR_DBT, VLR_CRD, VLR_INT FROM PCID WHERE CIERREDE = 'PUTPCD'"),
            (Table_{{"10", "20", "30"}}));
  EXPECT_EQ(report.account_rows_increased, 1);
  RunKvalt();  // no reversal in between
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "12", "1", "0", "10", "220", "30"}}));
}

TEST_P(LoanAccountTest, ChainWritesOnlyTheRowsItChanges) {
  AccountRow("01", "01", "2026", "11", "1", 0, 1000, 100, 0);
  AccountRow("01", "01", "2026", "11", "2", 900, 0, 100, 0);  // already chained
  AccountRow("01", "01", "2026", "12", "1", 0, 0, 0, 0);      // not yet
  recorder = std::make_unique<RecordingTables>(backend->tables());
  layer = recorder.get();
  RunKvalt();
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "11", "1", "0", "1000", "100", "0"},
                               {"01", "2026", "11", "2", "900", "0", "100", "0"},
                               {"01", "2026", "12", "1", "800", "0", "0", "0"}}));
  // The first is the journal's greatest stamp, read at the run's start,
  // the next two the counts of the loans of the close's two selections.
  EXPECT_EQ(recorder->On(Table::WDUM)[3],
            " SELECT COUNT(*) FROM PCD  WHERE  PCD.EMPLEADO = 'E1' and  PCD.CLASE_PRE = 'C1' and  "
            "PCD.N_PRESTAMO = 'P1'");
  EXPECT_EQ(recorder->On(Table::PCD),
            (std::vector<std::string>{
                " SELECT * FROM PCD  WHERE  PCD.EMPLEADO = 'E1' and  PCD.CLASE_PRE = 'C1' and  "
                "PCD.N_PRESTAMO = 'P1' ORDER BY "
                "PCD.TIPO_NOM,PCD.CLASE_NOM,PCD.ANO_PRO,PCD.MES_PRO,PCD.PERIODO"}));
  EXPECT_EQ(recorder->puts[Table::PCD], 2);  // the period's increase and one re-chained row
}

TEST_P(LoanAccountTest, FailedWriteOfThePeriodRowStops) {
  AccountRow("01", "01", "2026", "12", "1", 0, 10, 20, 30);
  recorder = std::make_unique<RecordingTables>(backend->tables());
  recorder->refuse_put = Table::PCD;
  layer = recorder.get();
  RunKvalt();
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_EQ(console.stops[0].substr(0, 20), "ERROR MODIFICAR PCD ");
  // The stop rolls the loan back whole: its entries, its postings and its
  // account row are as before the close.
  EXPECT_EQ(Count("PCID", "CNSDEMODULO = 'P1'"), 0);
  EXPECT_EQ(Account(), (Table_{{"01", "2026", "12", "1", "0", "10", "20", "30"}}));
  EXPECT_EQ(report.loans_not_closed, 1);
  EXPECT_EQ(report.loans_processed, 0);
  // Nothing of the run stayed: the period is marked as closed empty.
  EXPECT_EQ(report.journal_entries, (std::map<std::string, int64_t>{{"MSPVACIO", 1}}));
}

TEST_P(LoanAccountTest, TraceLinesOfTheAccount) {
  SetSetting("TOLVA:Debug", "1");
  Movement("E1", "P1", "K01", 100);
  RunKvalt();
  std::vector<std::string> account;
  for (const auto& l : TraceLines())
    if (l.find("PCD") != std::string::npos && l.find("FILTRADO") == std::string::npos)
      account.push_back(l);
  EXPECT_EQ(account,
            (std::vector<std::string>{
                " FILTRO COUNT PCD  SELECT COUNT(*) FROM PCD  WHERE  PCD.EMPLEADO = 'E1' and  "
                "PCD.CLASE_PRE = 'C1' and  PCD.N_PRESTAMO = 'P1'",
                " CREANDO PCD MSP:EMPLEADO E1 MSP:N_PRESTAMO P1 PERIODO 2026121 PCD:Vlr_Dbt 1000 "
                "PCD:Vlr_Crd 100 PCD:Vlr_Int 0",
                " NUEVO SALDO PCD Pcd:Sld_ini 0 saldoFin$ 900 Pcd:Vlr_dbt 1000 Pcd:Vlr_crd 100"}));
  bool debit_line = false;
  for (const auto& l : TraceLines()) debit_line |= l == " pcddebito$ 1000 WDUM:C1 0";
  EXPECT_TRUE(debit_line);
}

KVALT_SCENARIOS(LoanAccountTest);

}  // namespace
}  // namespace kvalt::testing
