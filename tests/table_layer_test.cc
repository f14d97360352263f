// The table layer's contract, on every backend: defaults and NULLs, text
// comparison, results that survive writes, current rows of joins, literals
// that cannot inject, and the error state.
#include <gtest/gtest.h>

#include "data/dates.h"
#include "fixture.h"

namespace kvalt::testing {
namespace {

class TableLayerTest : public Scenario {
 protected:
  TableLayer& db() { return backend->tables(); }
  void AddInstallment(const std::string& cuota, const std::string& fecha, double valor) {
    Exec(
        "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR) VALUES "
        "('E1', 'P1', '" +
        cuota + "', 'K01', '" + fecha + "', " + std::to_string(valor) + ")");
  }
};

TEST_P(TableLayerTest, ColumnsLeftOutByOtherClientsReadBackCleared) {
  Exec("INSERT INTO MSP (N_PRESTAMO) VALUES ('P1')");
  std::memset(&records.MSP, 'x', sizeof records.MSP);
  records.MSP.N_PRESTAMO = "P1";
  ASSERT_EQ(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
  EXPECT_EQ(records.MSP.EMPLEADO.view(), "");
  EXPECT_EQ(records.MSP.MONTO_T, 0.0);
  EXPECT_EQ(records.MSP.F_ULT_DSCTO, 0);
  EXPECT_EQ(records.MSP.N_CUOTAS, 0);
  EXPECT_EQ(records.MSP.TP_AMORTIZA.view(), "");
}

// NULL is no value a field can hold: the row is refused by name, and the
// result goes on with the row after it. The scratch table of the close's
// own aggregates is the exception (the greatest stamp of an empty journal).
TEST_P(TableLayerTest, NullsInAResultAreRefusedByName) {
  std::memset(&records.MLQ, 'x', sizeof records.MLQ);
  db().RunStatement(Table::MLQ,
                    "SELECT 'E1', 'K01', NULL, 'P1', '' UNION ALL SELECT 'E1', 'K01', 7, 'P1', ''");
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_NE(db().NextRow(Table::MLQ), 0);
  EXPECT_EQ(db().ErrorCode(), kBadValue);
  EXPECT_EQ(db().ErrorText(),
            "table MLQ, row EMPLEADO 'E1', N_PRESTAMO 'P1', CONCEPTO 'K01': column VALOR holds "
            "NULL; the row was not used");
  ASSERT_EQ(db().NextRow(Table::MLQ), 0) << db().ErrorText();
  EXPECT_EQ(records.MLQ.VALOR, 7.0);
  EXPECT_NE(db().NextRow(Table::MLQ), 0);
  EXPECT_EQ(db().ErrorCode(), kNoRow);

  db().RunStatement(Table::WDUM, "SELECT NULL");
  ASSERT_EQ(db().NextRow(Table::WDUM), 0) << db().ErrorText();
  EXPECT_EQ(records.WDUM.C1.view(), "");
}

TEST_P(TableLayerTest, TextComparesIgnoringTrailingBlanksExactInCase) {
  Exec(
      "INSERT INTO MSP (N_PRESTAMO, TP_AMORTIZA, CLASE_PRE) VALUES "
      "('P1', '', 'abc'), ('P2', 'F', 'ABC'), ('P3', '   ', 'abc  '), ('P4', 'a', 'B')");
  auto loans = [&](const std::string& where) {
    db().RunStatement(
        Table::MSP, "SELECT * FROM MSP WHERE " + where + " ORDER BY MSP.CLASE_PRE, MSP.N_PRESTAMO");
    EXPECT_EQ(db().ErrorText(), "") << where;
    std::string got;
    while (db().NextRow(Table::MSP) == 0) got += records.MSP.N_PRESTAMO.str() + " ";
    return got;
  };
  EXPECT_EQ(loans("MSP.TP_AMORTIZA = " + db().FNSQLFMT(Module().TP_AMORTIZA)), "P1 P3 ");
  EXPECT_EQ(loans("MSP.CLASE_PRE = 'abc'"), "P1 P3 ");
  EXPECT_EQ(loans("MSP.CLASE_PRE <> 'abc'"), "P2 P4 ");
  // Binary order: upper case before lower case.
  EXPECT_EQ(loans("MSP.N_PRESTAMO <> ''"), "P2 P4 P1 P3 ");
}

TEST_P(TableLayerTest, PendingRowsSurviveWritesToTheirOwnTable) {
  AddInstallment("001", "2026-01-15", 100);
  AddInstallment("002", "2026-02-15", 100);
  AddInstallment("003", "2026-03-15", 100);
  AddInstallment("004", "2026-04-15", 100);
  db().RunStatement(Table::LIB, "SELECT * FROM LIB WHERE LIB.N_PRESTAMO = 'P1' ORDER BY LIB.FECHA");
  ASSERT_EQ(db().ErrorText(), "");
  std::vector<std::string> seen;
  while (db().NextRow(Table::LIB) == 0) {
    seen.push_back(records.LIB.CUOTA_P.str() + ":" + std::to_string(int(records.LIB.VALOR)));
    if (records.LIB.CUOTA_P.view() == "001") {
      records.LIB.VALOR = 40;
      db().PutRow(Table::LIB);
      EXPECT_EQ(db().ErrorText(), "");
      // Rows added and changed behind the reader do not reach it.
      AddInstallment("005", "2026-01-20", 7);
      Exec("UPDATE LIB SET VALOR = 9 WHERE CUOTA_P = '003'");
    } else if (records.LIB.CUOTA_P.view() == "002") {
      db().DeleteRow(Table::LIB);
      EXPECT_EQ(db().ErrorText(), "");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"001:100", "002:100", "003:100", "004:100"}));
  EXPECT_EQ(Rows("SELECT CUOTA_P, VALOR FROM LIB ORDER BY CUOTA_P"),
            (std::vector<std::vector<std::string>>{
                {"001", "40"}, {"003", "9"}, {"004", "100"}, {"005", "7"}}));
}

// However many rows a result has (the SQLite layer holds up to 64 in
// memory and takes more through a table of its own, read 64 at a time),
// each comes as it was
// when the statement ran, while every row read is written back, every
// third deleted and new rows are added behind the reader.
TEST_P(TableLayerTest, ResultsOfEverySizeSurviveWritesToTheirRows) {
  for (int rows : {1, 63, 64, 65, 128, 129, 300}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Exec("DELETE FROM LIB");
    for (int i = 1; i <= rows; ++i) {
      char cuota[16];
      std::snprintf(cuota, sizeof cuota, "%03d", i);
      AddInstallment(cuota, "2026-01-15", i);
    }
    db().RunStatement(Table::LIB,
                      "SELECT * FROM LIB WHERE LIB.N_PRESTAMO = 'P1' ORDER BY LIB.CUOTA_P");
    ASSERT_EQ(db().ErrorText(), "");
    int seen = 0;
    bool in_order = true;
    while (db().NextRow(Table::LIB) == 0) {
      ++seen;
      in_order = in_order && std::stoi(records.LIB.CUOTA_P.str()) == seen &&
                 records.LIB.VALOR == seen && records.LIB.FECHA == DayNumber(2026, 1, 15);
      if (seen % 3 == 0) {
        db().DeleteRow(Table::LIB);
      } else {
        records.LIB.VALOR = 1000 + seen;
        records.LIB.FECHA = DayNumber(2026, 2, 20);
        db().PutRow(Table::LIB);
      }
      ASSERT_EQ(db().ErrorText(), "") << "row " << seen;
      char behind[16];
      std::snprintf(behind, sizeof behind, "%03d", 500 + seen);
      AddInstallment(behind, "2026-01-15", 1);
    }
    EXPECT_EQ(db().ErrorCode(), kNoRow);
    EXPECT_EQ(seen, rows);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM LIB WHERE VALOR > 1000 AND FECHA = '2026-02-20'"),
              std::to_string(rows - rows / 3));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM LIB"), std::to_string(rows - rows / 3 + rows));
  }
}

// A result run inside a unit that is dropped is gone with it, whatever its
// size; one run before the unit goes on where it was.
TEST_P(TableLayerTest, ResultsOfADroppedUnitAreGone) {
  for (int i = 1; i <= 100; ++i) AddInstallment(std::to_string(100 + i), "2026-01-15", i);
  Exec("INSERT INTO MSP (N_PRESTAMO) VALUES ('P'), ('Q')");
  for (const char* limit : {"2", "100"}) {
    SCOPED_TRACE(std::string(limit) + " rows");
    db().RunStatement(Table::MSP, "SELECT * FROM MSP ORDER BY MSP.N_PRESTAMO");
    ASSERT_EQ(db().NextRow(Table::MSP), 0) << db().ErrorText();
    ASSERT_EQ(db().BeginUnit(), "");
    db().RunStatement(Table::LIB,
                      std::string("SELECT * FROM LIB ORDER BY LIB.CUOTA_P LIMIT ") + limit);
    ASSERT_EQ(db().NextRow(Table::LIB), 0) << db().ErrorText();
    EXPECT_EQ(records.LIB.CUOTA_P.str(), "101");
    ASSERT_EQ(db().EndUnit(false), "");
    EXPECT_NE(db().NextRow(Table::LIB), 0);
    EXPECT_EQ(db().ErrorCode(), kNoRow) << db().ErrorText();
    ASSERT_EQ(db().NextRow(Table::MSP), 0) << db().ErrorText();
    EXPECT_EQ(records.MSP.N_PRESTAMO.str(), "Q");
  }
}

// A stored row reads the same, and is refused in the same words, by its
// key (straight from the statement), in a small result (which the SQLite
// layer holds in memory) and in a large one (which it reads from its
// snapshot a batch at a time into memory): also values of another type
// than their column's, which the layer converts from memory as SQLite
// converts them, and values no field can hold.
TEST_P(TableLayerTest, StoredRowReadsAlikeByKeyAndFromSmallAndLargeResults) {
  std::vector<std::string> rows;
  if (Db().keeps_any_text) {
    rows = {"12, '12abc', 0.1, 7, 20260115, 2.5, '', '', 1e300, '9x', '', '', '', '', 1e20",
            "0.30000000000000004, 3, '7', -0.0, 2.5, '2026-01-15', 'A', '', '1e3', 4, '', '', "
            "'', '', '12abc'",
            "'C1', 1, 2, 3, '2026-01-15', '', 'A', '', 4, 5, '', '', '', '', -9007199254740993",
            "'C1', 1, 2, 3, '2026-01-15', '', 'A', '', 4, 5, '', '', '', '', 7"};
  } else {
    rows = {
        "'LPXYZ', 'NaN', 1, 2, '1799-12-31', '1799-12-31', 'A', '', 3, 4, '', '1799-12-31', "
        "'1799-12-31', '1799-12-31', 5",
        "'C1', 1, 2, 3, '2026-01-15', '2026-01-16', 'A', '', 4, 5, '', '2026-01-01', "
        "'2026-01-02', '2026-01-03', 7"};
  }
  struct Read {
    std::string error;
    int32_t code = 0;
    MSPRecord record;
  };
  auto take = [&](int failed) {
    Read r;
    r.error = failed ? db().ErrorText() : "";
    r.code = failed ? db().ErrorCode() : 0;
    r.record = records.MSP;
    return r;
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    Exec("DELETE FROM MSP");
    ExecUnchecked(
        "INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T, ACUM_PAG, F_ULT_DSCTO, "
        "F_ULT_INT, IND_PAG, COD_FPF, ACUM_SEG, ACUM_IC, TP_AMORTIZA, F_PRESTAMO, F_INI_DSCTO, "
        "F_VENCE, N_CUOTAS) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < 100) SELECT 'E1', 'P' || i, " +
        row + " FROM n");
    std::memset(&records.MSP, 'x', sizeof records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    const Read keyed = take(db().FetchByKey(Table::MSP, Key::MSPLLAVE));
    std::memset(&records.MSP, 'x', sizeof records.MSP);
    db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE N_PRESTAMO = 'P1'");
    ASSERT_EQ(db().ErrorText(), "");
    const Read small = take(db().NextRow(Table::MSP));
    std::memset(&records.MSP, 'x', sizeof records.MSP);
    db().RunStatement(Table::MSP, "SELECT * FROM MSP ORDER BY N_PRESTAMO");
    ASSERT_EQ(db().ErrorText(), "");
    const Read large = take(db().NextRow(Table::MSP));
    ASSERT_NE(keyed.code, kNoRow) << keyed.error;
    EXPECT_EQ(keyed.record.N_PRESTAMO.str(), "P1");
    for (const Read* r : {&small, &large}) {
      EXPECT_EQ(r->error, keyed.error);
      EXPECT_EQ(r->code, keyed.code);
      EXPECT_EQ(std::memcmp(&r->record, &keyed.record, sizeof keyed.record), 0);
    }
  }
}

TEST_P(TableLayerTest, JoinedRowFillsTheLoanAndIsItsCurrentRow) {
  Exec(
      "INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM, NOMBRE) VALUES "
      "('E1', '01', '01', 'Ana'), ('E2', '01', '01', 'Luis')");
  Exec(
      "INSERT INTO MSP (EMPLEADO, N_PRESTAMO, MONTO_T) VALUES "
      "('E1', 'P1', 10), ('E2', 'P2', 20), ('E2', 'P3', 30)");
  db().RunStatement(Table::MSP,
                    " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  "
                    "EMP.TIPO_NOM = '01' ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO");
  ASSERT_EQ(db().ErrorText(), "");
  std::string order;
  while (db().NextRow(Table::MSP) == 0) {
    order += records.MSP.N_PRESTAMO.str();
    if (records.MSP.N_PRESTAMO.view() == "P1") {
      records.MSP.ACUM_PAG = 5;
      db().PutRow(Table::MSP);
    } else if (records.MSP.N_PRESTAMO.view() == "P2") {
      db().DeleteRow(Table::MSP);
    }
    EXPECT_EQ(db().ErrorText(), "");
  }
  EXPECT_EQ(order, "P1P2P3");
  EXPECT_EQ(Rows("SELECT N_PRESTAMO, ACUM_PAG FROM MSP ORDER BY N_PRESTAMO"),
            (std::vector<std::vector<std::string>>{{"P1", "5"}, {"P3", "0"}}));
  EXPECT_EQ(Count("EMP"), 2);
}

// A row read with values its record cannot hold is neither written back nor
// deleted; the refusal says why in the layer's words and ends with the
// glosses of the columns it names, in record order.
TEST_P(TableLayerTest, RowReadWithLossIsNotWrittenAndItsColumnsAreGlossed) {
  Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO) VALUES ('E1', 'P1', 'C1', 5)");
  db().RunStatement(Table::MSP, "SELECT 'E1', 'P1', 'LPXYZ', 'many'");
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_NE(db().NextRow(Table::MSP), 0);
  ASSERT_EQ(db().ErrorCode(), kBadValue);
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "write" : "delete");
    if (write)
      db().PutRow(Table::MSP);
    else
      db().DeleteRow(Table::MSP);
    EXPECT_EQ(db().ErrorCode(), kBadValue);
    EXPECT_EQ(db().ErrorText(),
              std::string("the row of MSP read last is not ") +
                  (write ? "written back" : "deleted") +
                  ": its column CLASE_PRE holds 5 bytes ('LPXYZ'), more than the 4 its field "
                  "holds; column MONTO holds the text 'many' where a number belongs, which the "
                  "record read from it cannot hold, so the value would be lost; the row is left "
                  "as it is (CLASE_PRE: loan class; MONTO: amount lent)");
  }
  EXPECT_EQ(Count("MSP", "CLASE_PRE = 'C1' AND MONTO = 5"), 1);
}

TEST_P(TableLayerTest, LiteralsCannotChangeWhatAStatementDoes) {
  const std::string evil = "X'; DELETE FROM MSP; --";
  ExecUnchecked(
      "INSERT INTO MSP (N_PRESTAMO) VALUES ('P1'), ('X''; DELETE FROM MSP; --'), ('X''; "
      "DELETE--')");
  db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.N_PRESTAMO = " + db().FNSQLFMT(evil));
  ASSERT_EQ(db().ErrorText(), "");
  // Found, and never delivered cut to the 12 bytes of its field.
  ASSERT_NE(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(db().ErrorCode(), kBadValue);
  EXPECT_NE(db().ErrorText().find("column N_PRESTAMO holds 23 bytes ('X'; DELETE FROM MSP; --')"),
            std::string::npos)
      << db().ErrorText();
  EXPECT_NE(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(db().ErrorCode(), kNoRow);
  const std::string fits = "X'; DELETE--";
  db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.N_PRESTAMO = " + db().FNSQLFMT(fits));
  ASSERT_EQ(db().NextRow(Table::MSP), 0) << db().ErrorText();
  EXPECT_EQ(records.MSP.N_PRESTAMO.view(), fits);
  EXPECT_NE(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(Count("MSP"), 3);

  // Blank and empty values still make well-formed literals.
  for (std::string v : {"", " ", "            "}) {
    db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.TP_AMORTIZA = " + db().FNSQLFMT(v));
    EXPECT_EQ(db().ErrorText(), "") << "[" << v << "]";
  }
}

TEST_P(TableLayerTest, ValueHoldingNulIsRefusedWithAClearError) {
  Exec("INSERT INTO MSP (N_PRESTAMO) VALUES ('P1')");
  std::string lit = db().FNSQLFMT(std::string("P1\0; DELETE FROM MSP", 20));
  db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.N_PRESTAMO = " + lit);
  EXPECT_NE(db().ErrorText().find("NUL"), std::string::npos) << db().ErrorText();
  EXPECT_NE(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(Count("MSP"), 1);
  // The refusal is spent on that statement; the next runs normally.
  db().RunStatement(Table::WDUM, "SELECT COUNT(*) FROM MSP");
  EXPECT_EQ(db().ErrorText(), "");
}

TEST_P(TableLayerTest, TextHoldingTwoStatementsIsRefused) {
  Exec("INSERT INTO MSP (N_PRESTAMO) VALUES ('P1')");
  db().RunStatement(Table::WDUM, "SELECT COUNT(*) FROM MSP; DELETE FROM MSP");
  EXPECT_NE(db().ErrorText(), "");
  EXPECT_EQ(Count("MSP"), 1);
}

TEST_P(TableLayerTest, EveryOperationReplacesTheErrorState) {
  db().RunStatement(Table::WDUM, "SELECT NO_SUCH_COLUMN FROM MSP");
  EXPECT_NE(db().ErrorText(), "");
  EXPECT_NE(db().BackendMessage(), "");
  EXPECT_NE(db().NextRow(Table::WDUM), 0);  // a failed statement delivers nothing

  Clear(records.MSP);
  records.MSP.N_PRESTAMO = "NADA";
  EXPECT_NE(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0);
  db().GetByKey(Table::MSP, Key::MSPLLAVE);
  EXPECT_NE(db().ErrorText(), "");
  EXPECT_EQ(db().ErrorCode(), kNoRow);

  int32_t n = db().RowCount(Table::MSP);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(db().ErrorText(), "");
}

TEST_P(TableLayerTest, WritingWithoutACurrentRowFails) {
  Clear(records.PCD);
  db().PutRow(Table::PCD);
  EXPECT_EQ(db().ErrorCode(), kNoCurrentRow);
  db().DeleteRow(Table::PCD);
  EXPECT_EQ(db().ErrorCode(), kNoCurrentRow);
}

TEST_P(TableLayerTest, RowsRoundTripThroughTheBuffer) {
  Clear(records.LIB);
  records.LIB.EMPLEADO = "E1";
  records.LIB.N_PRESTAMO = "P1";
  records.LIB.CUOTA_P = "012";
  records.LIB.FECHA = DayNumber(2026, 12, 15);
  records.LIB.FECHA_COBRO = 0;
  records.LIB.CADA_D = -30;
  records.LIB.VALOR = 0.1 + 0.2;  // not a short decimal: must come back bit for bit
  records.LIB.PORCENT = 1e-7;
  records.LIB.TP_CUOTA = "R";
  db().InsertRow(Table::LIB);
  ASSERT_EQ(db().ErrorText(), "");
  LIBRecord sent = records.LIB;
  Clear(records.LIB);
  records.LIB.N_PRESTAMO = "P1";
  records.LIB.CUOTA_P = "012";
  ASSERT_EQ(db().FetchByKey(Table::LIB, Key::LIBLLAVE), 0);
  EXPECT_EQ(std::memcmp(&records.LIB, &sent, sizeof sent), 0);
  EXPECT_EQ(Value("SELECT FECHA FROM LIB"), "2026-12-15");
  EXPECT_EQ(db().RowCount(Table::LIB), 1);

  // A second insert under the same key is refused as a duplicate.
  db().InsertRow(Table::LIB);
  EXPECT_NE(db().ErrorText(), "");
  EXPECT_TRUE(db().Error().duplicate);
}

TEST_P(TableLayerTest, CountLandsInTheScratchColumnAsText) {
  Exec("INSERT INTO MSP (N_PRESTAMO) VALUES ('P1'), ('P2'), ('P3')");
  db().RunStatement(Table::WDUM, "SELECT COUNT(*) FROM MSP");
  ASSERT_EQ(db().NextRow(Table::WDUM), 0);
  EXPECT_EQ(records.WDUM.C1.view(), "3");
}

// The settings table keeps columns no record field holds: a write through
// the layer would put nothing in their place, so every write is refused and
// the settings stay as they were, even after a row of it was read.
TEST_P(TableLayerTest, TheSettingsTableIsNeverWrittenFromItsRecord) {
  Exec("INSERT INTO VSV (NOMBRE, VALOR) VALUES ('1', '2')");
  db().RunStatement(Table::VSV, "SELECT * FROM VSV");
  db().NextRow(Table::VSV);
  for (void (TableLayer::*write)(Table) :
       {&TableLayer::InsertRow, &TableLayer::PutRow, &TableLayer::DeleteRow}) {
    (db().*write)(Table::VSV);
    EXPECT_NE(db().ErrorText().find("no field holds its column NOMBRE"), std::string::npos)
        << db().ErrorText();
  }
  ASSERT_EQ(db().Flush(), "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM VSV"), "1");
  EXPECT_EQ(Value("SELECT NOMBRE || ':' || VALOR FROM VSV"), "1:2");
}

KVALT_SCENARIOS(TableLayerTest);

}  // namespace
}  // namespace kvalt::testing
