// The loan postings: each kind's sum changes its columns only when it is
// above 0, and a loan that no posting changed is neither journalled nor
// written back.
#include <gtest/gtest.h>

#include <cstdio>

#include "close_fixture.h"

namespace kvalt::testing {
namespace {

class PostingsTest : public CloseScenario {};

TEST_P(PostingsTest, EachKindPostsOnlyAbove0) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> moves;  // concept, amount
    // MONTO_T, ACUM_PAG, ACUM_IC, ACUM_SEG, IND_PAG, F_ULT_DSCTO, F_ULT_INT
    std::vector<std::string> loan;
  };
  const std::vector<std::string> untouched = {"1000", "400", "50", "20", "1", "2026-11-30",
                                              "2026-11-30"};
  const std::vector<Case> cases = {
      {"capital 0.01", {{"K1", 0.01}},
       {"1000", "400.01", "50", "20", "1", "2026-12-15", "2026-11-30"}},
      {"capital 0", {{"K1", 0}}, untouched},
      {"capital below 0", {{"K1", -5}}, untouched},
      {"capitalisation 0.01", {{"KC1", 0.01}},
       {"1000.01", "400", "50", "20", "1", "2026-11-30", "2026-11-30"}},
      {"capitalisation below 0", {{"KC1", -5}}, untouched},
      {"interest 30", {{"I1", 30}},
       {"1030", "430", "80", "20", "1", "2026-11-30", "2026-12-15"}},
      {"interest 0", {{"I1", 0}}, untouched},
      {"insurance 0.01", {{"S1", 0.01}},
       {"1000", "400", "50", "20.01", "1", "2026-11-30", "2026-11-30"}},
      {"insurance below 0", {{"S1", -1}}, untouched},
      {"paid mark 0.01", {{"P1", 0.01}},
       {"1000", "400", "50", "20", "2", "2026-11-30", "2026-11-30"}},
      {"paid mark 0", {{"P1", 0}}, untouched},
      {"the paid mark does not stop the others", {{"P1", 1}, {"K1", 100}},
       {"1000", "500", "50", "20", "2", "2026-12-15", "2026-11-30"}},
      {"late interest is summed but never posted", {{"IM1", 40}}, untouched},
      {"a sum of 0 from two movements", {{"K1", 25}, {"K1", -25}}, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    Employee("E1");
    Class("LIB", "K1", "KC1", "I1", "IM1", "S1", "P1");
    AddLoan({.f_ult_dscto = "2026-11-30", .f_ult_int = "2026-11-30", .ind_pag = "1",
             .acum_seg = 20, .acum_ic = 50});
    for (auto [concept_code, amount] : c.moves)
      AddMovement({.concepto = concept_code, .valor = amount});
    RunKvalt();
    RowMap m = One(Table::MSP, "N_PRESTAMO = 'P1'");
    auto number = [&](const char* col) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.10g", D(m[col]));
      return std::string(buf);
    };
    std::vector<std::string> got = {number("MONTO_T"), number("ACUM_PAG"), number("ACUM_IC"),
                                    number("ACUM_SEG"), m["IND_PAG"],      m["F_ULT_DSCTO"],
                                    m["F_ULT_INT"]};
    EXPECT_EQ(got, c.loan);
    // Journalled (and written) exactly when something was posted.
    const bool changed = c.loan != untouched;
    EXPECT_EQ(Count("PCID", "CIERREDE = 'MSP'"), changed ? 1 : 0);
    EXPECT_EQ(report.loans_changed, changed ? 1 : 0);
  }
}

// Each posting that acts traces its sum and the columns it changed, in the
// order of the postings; the capital line shows the amount paid before the
// interest of the same period is added.
TEST_P(PostingsTest, TraceLinesOfThePostings) {
  Employee("E1");
  Class("LIB", "K1", "KC1", "I1", "", "S1", "P1");
  AddLoan({.acum_seg = 20});
  for (auto [concept_code, amount] :
       std::vector<std::pair<const char*, double>>{{"P1", 1}, {"S1", 2.5}, {"I1", 30},
                                                   {"KC1", 12}, {"K1", 100}})
    AddMovement({.concepto = concept_code, .valor = amount});
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();
  std::vector<std::string> lines;
  for (auto& l : TraceLines())
    for (const char* p : {" KAPITAL", " CAPITALIZAR", " INTERESES", " SEGURO"})
      if (l.rfind(p, 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " KAPITAL WVALOR[1] 100 MSP:F_Ult_Dscto 15.12.2026 MSP:Acum_Pag 500",
                       " CAPITALIZAR WVALOR[2] 12 MSP:Monto_T 1012",
                       " INTERESES WVALOR[3] 30 MSP:F_Ult_int 15.12.2026 MSP:Acum_Pag 530 "
                       "MSP:Monto_T 1042",
                       " SEGURO WVALOR[5] 2.5 MSP:Acum_Seg 22.5"}));
}

KVALT_SCENARIOS(PostingsTest);

}  // namespace
}  // namespace kvalt::testing
