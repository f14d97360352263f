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

KVALT_SCENARIOS(PostingsTest);

}  // namespace
}  // namespace kvalt::testing
