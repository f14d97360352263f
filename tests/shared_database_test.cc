// The database as other clients share it, on every backend: text stored
// with trailing blanks by another client, a result many batches long read
// while its rows are written, and a 100,000-loan selection that the client
// never holds in memory at once.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace kvalt::testing {
namespace {

class SharedDatabaseTest : public Scenario {
 protected:
  TableLayer& db() { return backend->tables(); }
  // A second client of the same database, with buffers of its own.
  std::unique_ptr<Backend> OtherClient() {
    std::string error;
    auto other = OpenDatabase(target_, other_records_, OpenMode::kExisting, error);
    EXPECT_TRUE(other) << error;
    return other;
  }
  // Rows 1 to n of a counter, as portable SQL to select from.
  static std::string Counter(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) + ") ";
  }

 private:
  Records other_records_{};
};

TEST_P(SharedDatabaseTest, TextStoredWithTrailingBlanksByAnotherClientMatches) {
  auto other = OtherClient();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO_T) VALUES "
                        "('E1   ', 'P1    ', 'C1 ', 10)"), "");
  ASSERT_EQ(other->Exec("INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM) VALUES "
                        "('E1', '01  ', '01')"), "");

  // The loan pass's join and filters match the padded values.
  db().RunStatement(Table::MSP,
                    " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  "
                    "EMP.TIPO_NOM = " + db().FNSQLFMT("01") + " AND  MSP.CLASE_PRE = " +
                        db().FNSQLFMT("C1"));
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_EQ(db().NextRow(Table::MSP), 0);
  EXPECT_NE(db().NextRow(Table::MSP), 0);

  // A keyed read with the value as the close holds it finds the row, and
  // writing it back changes that row rather than adding one.
  Clear(records.MSP);
  records.MSP.N_PRESTAMO = "P1";
  ASSERT_EQ(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
  records.MSP.MONTO_T = 20;
  db().PutRow(Table::MSP);
  EXPECT_EQ(db().ErrorText(), "");
  EXPECT_EQ(Rows("SELECT MONTO_T FROM MSP"), (std::vector<std::vector<std::string>>{{"20"}}));

  // The same text without the blanks is the same key; another case is not.
  Clear(records.MSP);
  records.MSP.N_PRESTAMO = "P1";
  db().InsertRow(Table::MSP);
  EXPECT_TRUE(db().Error().duplicate) << db().ErrorText();
  records.MSP.N_PRESTAMO = "p1";
  EXPECT_NE(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0);
}

TEST_P(SharedDatabaseTest, ResultOfManyBatchesStaysAsItWasWhileItsRowsAreWritten) {
  constexpr int kRows = 600;  // several batches of any reasonable size
  Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, VALOR) " + Counter(kRows) +
       "SELECT 'E1', 'P' || i, '001', i FROM n");
  std::vector<std::string> expected;
  for (int i = 1; i <= kRows; ++i) expected.push_back("P" + std::to_string(i) + "=" + std::to_string(i));
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
  });

  db().RunStatement(Table::LIB, "Select * from LIB  WHERE  LIB.EMPLEADO = 'E1' ORDER BY LIB.N_PRESTAMO");
  ASSERT_EQ(db().ErrorText(), "");
  std::vector<std::string> seen;
  int deleted = 0, added = 0;
  while (db().NextRow(Table::LIB) == 0) {
    seen.push_back(records.LIB.N_PRESTAMO.str() + "=" +
                   std::to_string(static_cast<int>(records.LIB.VALOR)));
    if (seen.size() % 3 == 0) {
      db().DeleteRow(Table::LIB);
      ++deleted;
    } else {
      records.LIB.VALOR = -1;
      db().PutRow(Table::LIB);
    }
    ASSERT_EQ(db().ErrorText(), "") << seen.back();
    if (seen.size() % 100 == 0) {
      // Rows added and changed behind the reader, by another statement.
      Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, VALOR) VALUES ('E1', 'ZZ" +
           std::to_string(added++) + "', '001', 5)");
      Exec("UPDATE LIB SET VALOR = 0 WHERE VALOR > 0");
    }
  }
  EXPECT_EQ(db().ErrorCode(), kNoRow);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Count("LIB"), kRows - deleted + added);
  EXPECT_EQ(Count("LIB", "VALOR = -1"), kRows - deleted);
}

// Bytes the process has taken from the heap, mapped blocks included.
std::size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_P(SharedDatabaseTest, LargeSelectionIsNotPulledIntoClientMemory) {
  constexpr int kLoans = 100000;
  Exec("INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM) VALUES ('E1', '01', '01')");
  Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, OBSERVACION, MONTO_T) " +
       Counter(kLoans) +
       "SELECT 'E1', 'P' || i, 'C1', 'prestamo de libre inversion numero ' || i, i FROM n");
  const std::size_t before = HeapInUse();
  db().RunStatement(Table::MSP,
                    " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  "
                    "EMP.TIPO_NOM = '01' ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO");
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_EQ(db().NextRow(Table::MSP), 0);
  const std::size_t holding = HeapInUse();
  // Held whole, the 75 columns of 100,000 rows would take well over 50 MB.
  EXPECT_LT(holding > before ? holding - before : 0, std::size_t{16} << 20);
  int rows = 1;
  double sum = records.MSP.MONTO_T;
  std::size_t peak = holding;
  while (db().NextRow(Table::MSP) == 0) {
    ++rows;
    sum += records.MSP.MONTO_T;
    if (rows % 10000 == 0) peak = std::max(peak, HeapInUse());
  }
  EXPECT_EQ(rows, kLoans);
  EXPECT_EQ(sum, 0.5 * kLoans * (kLoans + 1.0));
  EXPECT_LT(peak - before, std::size_t{16} << 20);
}

KVALT_SCENARIOS(SharedDatabaseTest);

}  // namespace
}  // namespace kvalt::testing
