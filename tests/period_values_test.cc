// The concept map and the period values: which kind a concept keeps, how
// class and concept are matched, which movements of the period are read
// and how they sum by kind.
#include <gtest/gtest.h>

#include "close_fixture.h"

namespace kvalt::testing {
namespace {

class PeriodValuesTest : public CloseScenario {
 protected:
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : TraceLines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// A concept met again for the same class, in a later column or a later
// row, keeps the kind it was first added with; classes are upper-cased,
// concepts are not.
TEST_P(PeriodValuesTest, FirstRegistrationWinsAndOnlyClassesAreUpperCased) {
  Employee("E1");
  //    class  K     KC   I     IM    S     P
  Class("EMP", "", "", "", "", "", "");
  Class("LIB", "C1", "", "C1", "C3", "C4", "C3");
  Class("VIV", "C1");
  Class("lib", "C4", "", "C5");  // read after "LIB": it feeds the same class
  AddLoan({.clase = "lib"});
  AddMovement({.concepto = "C5", .valor = 30});  // interest, through "LIB"
  AddMovement({.concepto = "C4", .valor = 8});   // insurance, as first added
  AddMovement({.concepto = "c1", .valor = 70});  // not found: concepts keep their case
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();
  EXPECT_EQ(Lines(" CARGA QCMP"),
            (std::vector<std::string>{
                " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO C1 QCMP:TIPO K",
                " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO C3 QCMP:TIPO IM",
                " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO C4 QCMP:TIPO S",
                " CARGA QCMP, QCMP:CLASE_PRE VIV QCMP:CONCEPTO C1 QCMP:TIPO K",
                " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO C5 QCMP:TIPO I"}));
  EXPECT_EQ(Lines(" QCMP:"),
            (std::vector<std::string>{
                " QCMP:CLASE_PRE LIB QCMP:CONCEPTO C5 VALOR 30 MSP:CLASE_PRE lib MLQ:CONCEPTO C5",
                " QCMP:TIPO I VALOR 30",
                " QCMP:CLASE_PRE LIB QCMP:CONCEPTO C4 VALOR 8 MSP:CLASE_PRE lib MLQ:CONCEPTO C4",
                " QCMP:TIPO S VALOR 8",
                " QCMP:CLASE_PRE LIB QCMP:CONCEPTO c1 VALOR 70 MSP:CLASE_PRE lib MLQ:CONCEPTO c1"}));
  EXPECT_EQ(Lines(" WVALOR"),
            (std::vector<std::string>{" WVALOR[1] 0 WVALOR[2] 0 WVALOR[3] 30 WVALOR[4] 0 "
                                      "WVALOR[5] 8"}));
  RowMap m = One(Table::MSP, "N_PRESTAMO = 'P1'");
  EXPECT_DOUBLE_EQ(D(m["ACUM_IC"]), 30);
  EXPECT_DOUBLE_EQ(D(m["ACUM_SEG"]), 8);
  EXPECT_DOUBLE_EQ(D(m["ACUM_PAG"]), 430);
}

// Movements of the loan in the period, of every kind, summed by kind; each
// mapped one is applied to the schedule; those of other states, payrolls,
// periods or employees are not read. Tracing changes nothing of this.
TEST_P(PeriodValuesTest, MovementsOfThePeriodSumByKind) {
  for (const char* trace : {"0", "1"}) {
    SCOPED_TRACE(std::string("trace ") + trace);
    Wipe();
    SetSetting("TOLVA:Debug", trace);
    Employee("E1");
    Employee("E2");
    Class("LIB", "K1", "KC1", "I1", "IM1", "S1", "P1");
    AddLoan({});
    for (double v : {100.0, 50.0, -30.0}) AddMovement({.valor = v});
    AddMovement({.concepto = "KC1", .valor = 20});
    AddMovement({.concepto = "IM1", .valor = 7});
    AddMovement({.concepto = "S1", .valor = 5});
    AddMovement({.concepto = "P1", .valor = 1});
    AddMovement({.concepto = "XX", .valor = 99});  // no kind of the class
    AddMovement({.valor = 1000, .estado = "A"});
    AddMovement({.valor = 1000, .emp = "E2"});
    AddMovement({.valor = 1000, .tipo = "02"});
    AddMovement({.valor = 1000, .clase = "02"});
    AddMovement({.valor = 1000, .ano = "2025"});
    AddMovement({.valor = 1000, .mes = "11"});
    AddMovement({.valor = 1000, .periodo = "2"});
    RunKvalt();
    RowMap m = One(Table::MSP, "N_PRESTAMO = 'P1'");
    EXPECT_DOUBLE_EQ(D(m["ACUM_PAG"]), 520);  // capital 100 + 50 - 30
    EXPECT_DOUBLE_EQ(D(m["MONTO_T"]), 1020);
    EXPECT_DOUBLE_EQ(D(m["ACUM_SEG"]), 5);
    EXPECT_EQ(m["IND_PAG"], "2");
    EXPECT_EQ(m["F_ULT_DSCTO"], "2026-12-15");
    EXPECT_EQ(m["F_ULT_INT"], "");  // no interest this period
    // One installment selection per mapped movement, whatever its kind.
    EXPECT_EQ(Statements(Table::LIB).size(), 7u);
    if (std::string(trace) == "1") {
      EXPECT_EQ(Lines(" WVALOR"),
                (std::vector<std::string>{
                    " WVALOR[1] 120 WVALOR[2] 20 WVALOR[3] 0 WVALOR[4] 7 WVALOR[5] 5"}));
    }
  }
}

KVALT_SCENARIOS(PeriodValuesTest);

}  // namespace
}  // namespace kvalt::testing
