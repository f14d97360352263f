// The marking of other payments: which loans of other payrolls are looked
// at, which are marked "2", and what is journalled, mirrored and shown.
#include <gtest/gtest.h>

#include <memory>

#include "payroll.h"
#include "recording_tables.h"

namespace kvalt::testing {
namespace {

using Table_ = std::vector<std::vector<std::string>>;

class OtherPaymentsTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    SeedPeriod();
    Parameters("N", "");
    Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('CAJA', 'C'), ('NOMINA', 'N'), "
         "('BLANCO', '')");
    Employee("E2", "02", "02");  // another payroll: type and class differ
    Employee("E3", "02", "01");  // only the type differs
    Employee("E4", "01", "02");  // only the class differs
    Loan("E2", "P21", "C1", 100, 0, 0, "1", "CAJA");
    Loan("E2", "P22", "C1", 100, 0, 0, "1", "NOMINA");
    Loan("E2", "P23", "C1", 100, 0, 0, "1", "BLANCO");
    Loan("E2", "P24", "C1", 100, 0, 0, "1", "SIN-FORMA");
    Loan("E2", "P25", "C1", 100, 0, 0, "2", "CAJA");
    Loan("E2", "P26", "C1", 100, 0, 0, "", "CAJA");
    Loan("E3", "P31", "C1", 100, 0, 0, "1", "CAJA");
    Loan("E4", "P41", "C1", 100, 0, 0, "1", "CAJA");
    recorder = std::make_unique<RecordingTables>(backend->tables());
    layer = recorder.get();
  }
  Table_ Indicators() {
    return Rows("SELECT N_PRESTAMO, IND_PAG FROM MSP ORDER BY N_PRESTAMO");
  }
  std::unique_ptr<RecordingTables> recorder;
};

TEST_P(OtherPaymentsTest, LoansPaidByOtherMeansAreMarked) {
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();
  EXPECT_EQ(Indicators(), (Table_{{"P21", "2"}, {"P22", "1"}, {"P23", "2"}, {"P24", "1"},
                                  {"P25", "2"}, {"P26", ""}, {"P31", "1"}, {"P41", "1"}}));
  EXPECT_EQ(Rows("SELECT CIERREDE, EMPLEADO, CNSDEMODULO, IND_PAG FROM PCID ORDER BY CNSPCID"),
            (Table_{{"OTROPAG", "E2", "P21", "1"}, {"OTROPAG", "E2", "P23", "1"}}));
  // The marked loans' history rows hold them as marked.
  EXPECT_EQ(Rows("SELECT N_PRESTAMO, IND_PAG, COD_FPF FROM HIP ORDER BY N_PRESTAMO"),
            (Table_{{"P21", "2", "CAJA"}, {"P23", "2", "BLANCO"}}));
  EXPECT_EQ(report.loans_marked_other_payment, 2);

  std::vector<std::string> lines;
  for (const auto& l : TraceLines())
    if (l.rfind(" EMPLEADO ", 0) == 0 || l.rfind(" MODIFICA MSP", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " EMPLEADO E2 MSP:N_PRESTAMO P21 FPF:Form_Pag C",
                       " MODIFICA MSP, EMPLEADO E2 MSP:N_PRESTAMO P21 MSP:Ind_Pag 2",
                       " EMPLEADO E2 MSP:N_PRESTAMO P22 FPF:Form_Pag N",
                       " EMPLEADO E2 MSP:N_PRESTAMO P23 FPF:Form_Pag",
                       " MODIFICA MSP, EMPLEADO E2 MSP:N_PRESTAMO P23 MSP:Ind_Pag 2",
                   }));
}

TEST_P(OtherPaymentsTest, EveryLoanLookedAtMovesTheProgress) {
  RunKvalt();
  std::vector<std::pair<std::string, int32_t>> shown;
  for (const auto& p : console.progress)
    if (p.text.rfind(" Actualiza Otros Pagos ", 0) == 0) shown.emplace_back(p.text, p.per_mille);
  // Eight loans in the table; the total is the four selected, so the
  // marking ends at 100%.
  EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, int32_t>>{{" Actualiza Otros Pagos P21", 250},
                                                          {" Actualiza Otros Pagos P22", 500},
                                                          {" Actualiza Otros Pagos P23", 750},
                                                          {" Actualiza Otros Pagos P24", 1000}}));
  EXPECT_EQ(recorder->On(Table::MSP)[0],
            " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM  <> '01' "
            "AND  EMP.CLASE_NOM <> '01' AND  MSP.IND_PAG   = '1' AND  MSP.TP_AMORTIZA = '        "
            "    ' ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO");
}

TEST_P(OtherPaymentsTest, OnlyKindNRunsTheMarking) {
  for (const char* kind : {"", "n", "S"}) {
    SCOPED_TRACE(kind);
    request.kind = kind;
    recorder->statements.clear();
    console.progress.clear();
    RunKvalt();
    for (const auto& p : console.progress)
      EXPECT_EQ(p.text.rfind(" Actualiza Otros Pagos ", 0), std::string::npos);
    EXPECT_EQ(Count("PCID", "CIERREDE = 'OTROPAG'"), 0);
  }
  EXPECT_EQ(Count("MSP", "IND_PAG = '2'"), 1);  // only the loan that was "2" already
}

// A mark whose write failed rolls its loan back whole: no entry, no history
// row, no mark, and the loan counted as not marked, by name.
TEST_P(OtherPaymentsTest, MarkThatWasNotWrittenLeavesNothingOfItsLoan) {
  recorder->refuse_put = Table::MSP;
  RunKvalt();
  recorder->refuse_put.reset();
  EXPECT_EQ(console.stops.size(), 2u);  // P21 and P23
  EXPECT_EQ(Count("MSP", "IND_PAG = '2'"), 1);
  EXPECT_EQ(Count("HIP"), 0);
  EXPECT_EQ(Count("PCID", "CIERREDE = 'OTROPAG'"), 0);
  EXPECT_EQ(report.loans_marked_other_payment, 0);
  EXPECT_EQ(report.loans_not_marked, 2);
  EXPECT_EQ(report.journal_entries.count("OTROPAG"), 0u);
  std::vector<std::string> notes;
  for (const auto& m : console.messages)
    if (m.find("was not marked") != std::string::npos) notes.push_back(m.substr(0, 40));
  EXPECT_EQ(notes, (std::vector<std::string>{"The loan P21 of another payroll was not ",
                                             "The loan P23 of another payroll was not "}));
}

KVALT_SCENARIOS(OtherPaymentsTest);

}  // namespace
}  // namespace kvalt::testing
