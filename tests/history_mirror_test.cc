// The history mirror: every history column takes the loan column of the
// same name, whatever its position; an existing history row is overwritten
// whole; nothing is written when the history buffer already holds the loan.
#include <gtest/gtest.h>

#include "close_fixture.h"
#include "data/dates.h"

namespace kvalt::testing {
namespace {

class HistoryMirrorTest : public CloseScenario {
 protected:
  // Gives every loan column but the keys a value of its own, derived from
  // `salt`, so that a column copied to the wrong place shows.
  void Distinct(Table t, const std::string& loan, int salt) {
    const TableDef& d = Dictionary(t);
    std::string set;
    int i = 0;
    for (const Column& c : d.columns) {
      ++i;
      std::string name(c.name);
      if (name == "N_PRESTAMO" || name == "EMPLEADO" || name == "CLASE_PRE" ||
          name == "MONTO_T" || name == "ACUM_PAG" || name == "TP_AMORTIZA")
        continue;
      std::string v;
      switch (c.type) {
        case ColType::CSTRING:
          v = Lit((std::to_string(salt) + name).substr(0, c.width - 1u));
          break;
        case ColType::DATE: v = Lit(IsoDate(DayNumber(2000 + salt, 1, 1) + i)); break;
        case ColType::REAL: v = std::to_string(salt * 1000 + i) + ".25"; break;
        default: v = std::to_string(salt * 100 + i); break;
      }
      set += (set.empty() ? "" : ", ") + name + " = " + v;
    }
    Exec("UPDATE " + std::string(d.name) + " SET " + set + " WHERE N_PRESTAMO = " + Lit(loan));
  }
  // Each history column against the loan column of its name.
  void ExpectMirrors(const std::string& loan) {
    RowMap m = One(Table::MSP, "N_PRESTAMO = " + Lit(loan));
    RowMap h = One(Table::HIP, "N_PRESTAMO = " + Lit(loan));
    ASSERT_EQ(h.size(), Dictionary(Table::HIP).columns.size());
    for (const auto& [name, value] : h) EXPECT_EQ(value, m[name]) << name;
  }
};

TEST_P(HistoryMirrorTest, NewHistoryRowTakesEveryColumnByName) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({});
  Distinct(Table::MSP, "P1", 1);
  RunKvalt();
  ExpectMirrors("P1");
  // The one loan column the history lacks is the only one left out.
  EXPECT_EQ(Dictionary(Table::MSP).columns.size(), Dictionary(Table::HIP).columns.size() + 1);
}

TEST_P(HistoryMirrorTest, ExistingHistoryRowIsOverwrittenWhole) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({});
  AddMovement({.valor = 60});
  Exec("INSERT INTO HIP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO_T, ACUM_PAG) "
       "VALUES ('E1', 'P1', 'OLD', 5, 4)");
  Distinct(Table::HIP, "P1", 7);
  Distinct(Table::MSP, "P1", 2);
  RunKvalt();
  ExpectMirrors("P1");
  EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM HIP")), 460);  // as posted
}

// The history buffer keeps the last loan mirrored between runs: a loan
// that still equals it is not written, even over a history row that
// changed meanwhile.
TEST_P(HistoryMirrorTest, NothingIsWrittenWhenTheBufferAlreadyHoldsTheLoan) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({});
  RunKvalt();
  Exec("UPDATE HIP SET OBSERVACION = 'changed elsewhere'");
  RunKvalt();
  EXPECT_EQ(Value("SELECT OBSERVACION FROM HIP"), "changed elsewhere");
  Exec("UPDATE MSP SET OBSERVACION = 'new text'");
  RunKvalt();
  EXPECT_EQ(Value("SELECT OBSERVACION FROM HIP"), "new text");
  EXPECT_EQ(Count("PCID", "CIERREDE = 'MSP'"), 0);
}

KVALT_SCENARIOS(HistoryMirrorTest);

}  // namespace
}  // namespace kvalt::testing
