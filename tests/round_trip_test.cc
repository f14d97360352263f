// Round trips: a forward close followed by its reversal leaves every table
// as it was, except what the journal does not hold by design; two closes
// and one reversal, and a close repeated after its reversal, likewise.
#include <gtest/gtest.h>

#include "payroll.h"
#include "snapshot.h"

namespace kvalt::testing {
namespace {

class RoundTripTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    SeedPeriod();
    EveryKindPayroll();
  }

  // A payroll whose close writes journal entries of every kind.
  void EveryKindPayroll() {
    Concepts("C1", "K01", "I01", "KC1", "S01", "P01", "IM1");
    Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('CAJA', 'C')");
    Employee("E1");
    Employee("E5", "01", "01", "R");  // inactive, and the parameters remove its loans
    Employee("E2", "02", "02");       // another payroll
    Loan("E1", "P1", "C1", 1000, 100, 1000);
    Loan("E1", "P2", "C1", 500, 500, 500);  // paid off
    Loan("E5", "P3", "C1", 800, 0, 800);
    Loan("E2", "P4", "C1", 300, 0, 300, "1", "CAJA");
    Loan("E1", "P5", "C1", 200, 0, 200);  // no movement, no account row yet
    auto lib = [&](const std::string& loan, const std::string& cuota, const std::string& concepto,
                   const std::string& fecha, double valor, const std::string& asoc,
                   const std::string& tp_asoc) {
      Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, TP_ASOC, CPTO_ASOC, "
           "VALOR, ACUM_PAG, TP_CUOTA, PORCENT, FECHA_COBRO) VALUES ('E1', " + Q(loan) + ", " +
           Q(cuota) + ", " + Q(concepto) + ", " + Q(fecha) + ", " + Q(tp_asoc) + ", " + Q(asoc) +
           ", " + N(valor) + ", 0, '1', 2.5, " + Q(fecha) + ")");
    };
    lib("P1", "001", "K01", "2026-01-15", 60, "", "");
    lib("P1", "002", "K01", "2026-02-15", 60, "", "");
    lib("P1", "003", "I01", "2026-01-15", 20, "X1", "R");
    lib("P2", "001", "K01", "2026-01-15", 250, "", "");
    lib("P2", "002", "K01", "2026-02-15", 250, "", "");
    Exec("UPDATE LIB SET EMPLEADO = 'E5' WHERE N_PRESTAMO = 'P3'");
    lib("P3", "001", "K01", "2026-03-15", 400, "", "");
    Exec("UPDATE LIB SET EMPLEADO = 'E5' WHERE N_PRESTAMO = 'P3'");
    Movement("E1", "P1", "K01", 100);
    Exec("INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
         "CLASE_NOM, ANO, MES, PERIODO) VALUES ('E1', 'I01', 15, 'P1', 'X1', ' ', '01', '01', "
         "'2026', '12', '1')");
    Movement("E1", "P1", "KC1", 40);
    Movement("E1", "P1", "S01", 5);
    Movement("E1", "P1", "IM1", 3);
    // The period's account row of P1 exists already.
    Exec("INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CLASE_PRE, ANO_PRO, MES_PRO, "
         "PERIODO, VLR_DBT, VLR_CRD, VLR_INT) VALUES ('01', '01', 'E1', 'P1', 'C1', '2026', '12', "
         "'1', 1000, 0, 0)");
    // Loans removed by the close were mirrored by earlier closes.
    std::string cols;
    for (const Column& c : Dictionary(Table::HIP).columns)
      cols += (cols.empty() ? "" : ", ") + std::string(c.name);
    Exec("INSERT INTO HIP (" + cols + ") SELECT " + cols +
         " FROM MSP WHERE N_PRESTAMO IN ('P2', 'P3')");
  }

  Snapshot Take(const Residue& r = ReversalResidue()) { return SnapshotTaker(*backend).Take(r); }
  std::vector<std::vector<std::string>> Kinds() {
    return Rows("SELECT DISTINCT CIERREDE FROM PCID ORDER BY CIERREDE");
  }
};

TEST_P(RoundTripTest, ReversalUndoesACloseOfEveryKind) {
  Snapshot before = Take();
  RunKvalt();
  ASSERT_TRUE(console.stops.empty()) << console.stops[0];
  EXPECT_EQ(Kinds(), (std::vector<std::vector<std::string>>{
                         {"ADDLIB"}, {"ADDPCD"}, {"BORRALIB"}, {"BORRAMSP"}, {"MSP"},
                         {"OTROPAG"}, {"PUTLIB"}, {"PUTPCD"}}));
  EXPECT_NE(Differences(before, Take()), "");  // the close did change things
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
  EXPECT_EQ(Count("PCID"), 0);
  // A second reversal finds nothing more to do.
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
}

TEST_P(RoundTripTest, TwoClosesAndOneReversalRestoreTheStateBeforeTheFirst) {
  Snapshot before = Take();
  RunKvalt();
  RunKvalt();
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
}

TEST_P(RoundTripTest, CloseRepeatedAfterItsReversalGivesTheSameResult) {
  const Residue volatile_journal{{"PCID", "RRU", "VSV"}, {}};
  auto journal = [&] {
    return Rows("SELECT CIERREDE, EMPLEADO, CNSDEMODULO, CUOTA_P, F1, F2, IND_PAG, MONTO_T, "
                "ACUM_PAG, ACUM_SEG, ACUM_IC, VLR_DBT, VLR_CRD, VLR_INT, VALOR FROM PCID ORDER BY "
                "CIERREDE, CNSDEMODULO, CUOTA_P, ACUM_PAG");
  };
  RunKvalt();
  Snapshot first = Take(volatile_journal);
  auto first_journal = journal();
  RunReverse();
  RunKvalt();
  EXPECT_EQ(Differences(first, Take(volatile_journal)), "");
  EXPECT_EQ(journal(), first_journal);
}

KVALT_SCENARIOS(RoundTripTest);

}  // namespace
}  // namespace kvalt::testing
