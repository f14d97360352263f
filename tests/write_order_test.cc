// Ties go by the order the rows were written, on every database and plan:
// the table layers deliver a selection's equal rows and an unordered
// selection's rows in write order, so that a close pays the same
// installments on SQLite, on PostgreSQL and in a dry run, however the rows
// lie on disk; and a PostgreSQL database made before the write-order column
// gets it from kvalt init, which the schema check asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "admin_helpers.h"
#include "host/db/schema.h"
#include "host/db/transaction_tables.h"
#include "payroll.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

std::string Lib(const std::string& cuota, const std::string& concepto, const std::string& fecha,
                int valor, const std::string& asoc = "") {
  return "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, CPTO_ASOC, VALOR, "
         "ACUM_PAG, TP_CUOTA) VALUES ('E1', 'P1', '" +
         cuota + "', '" + concepto + "', '" + fecha + "', '" + asoc + "', " +
         std::to_string(valor) + ", 0, '1')";
}
std::string Mlq(const std::string& concepto, int valor, const std::string& asoc = "") {
  return "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
         "CLASE_NOM, ANO, MES, PERIODO) VALUES ('E1', '" +
         concepto + "', " + std::to_string(valor) + ", 'P1', '" + asoc +
         "', ' ', '01', '01', '2026', '12', '1')";
}

// Indexes a case makes so that a plan would deliver rows in another order
// than they were written (SQLite reads a table in the order of the index it
// filters by).
const char* const kCaseIndexes[] = {"T_LIB_BY_NUMBER", "T_MLQ_BY_VALUE", "T_MLQ_ALL"};

// Indexes through which SQLite's plan reads a loan's installments by
// number, and its movements by value.
const char* const kSqliteLibByNumber =
    "sqlite:CREATE INDEX T_LIB_BY_NUMBER ON LIB (EMPLEADO, N_PRESTAMO, CONCEPTO, CPTO_ASOC, "
    "TP_CUOTA, FECHA, CUOTA_P)";
const char* const kSqliteMlqAll =
    "sqlite:CREATE INDEX T_MLQ_ALL ON MLQ (N_PRESTAMO, EMPLEADO, ESTADO, TIPO_NOM, CLASE_NOM, "
    "ANO, MES, PERIODO, VALOR)";

struct TieCase {
  const char* name;
  // The payroll's history, in the order it was written; a statement
  // starting "pg:" or "sqlite:" runs on that database alone. Those move
  // rows on disk or make another plan likely; none changes the write order.
  std::vector<std::string> history;
  // Loan P1's installments after the close: number, value, paid.
  std::vector<std::string> installments;
  int changed;  // installments the close changes
};

const TieCase kTieCases[] = {
    // Installments due the same day, written in another order than their
    // numbers, and stored by number (PostgreSQL's CLUSTER) or read by
    // number through an index (SQLite). 100 pays the first written in
    // full, the next in part.
    {"same_day_installments",
     {Lib("003", "K01", "2026-01-15", 60), Lib("001", "K01", "2026-01-15", 60),
      Lib("002", "K01", "2026-01-15", 60), "UPDATE LIB SET VALOR = 60 WHERE CUOTA_P = '003'",
      "pg:CLUSTER LIB USING LIB_PKEY", kSqliteLibByNumber, Mlq("K01", 100)},
     {"001 60 40", "002 60 0", "003 60 60"},
     2},
    // An installment deleted and written again comes after the others,
    // though it is stored, or read, first.
    {"same_day_installment_written_again",
     {Lib("001", "K01", "2026-01-15", 60), Lib("002", "K01", "2026-01-15", 60),
      Lib("003", "K01", "2026-01-15", 60), "DELETE FROM LIB WHERE CUOTA_P = '001'",
      Lib("001", "K01", "2026-01-15", 60), "pg:CLUSTER LIB USING LIB_PKEY", kSqliteLibByNumber,
      Mlq("K01", 100)},
     {"001 60 0", "002 60 60", "003 60 40"},
     2},
    // Movements of an associated concept replace the oldest open
    // installments one each: the first movement written takes the oldest.
    // PostgreSQL stores the movements by value after the CLUSTER; SQLite's
    // plan reads them by value through the wider index.
    {"movements_clustered_by_value",
     {Lib("001", "I01", "2026-01-15", 20, "X1"), Lib("002", "I01", "2026-02-15", 20, "X1"),
      Mlq("I01", 25, "X1"), Mlq("I01", 15, "X1"), "pg:CREATE INDEX T_MLQ_BY_VALUE ON MLQ (VALOR)",
      "pg:CLUSTER MLQ USING T_MLQ_BY_VALUE", kSqliteMlqAll},
     {"001 25 25", "002 15 15"},
     2},
    // The first movement written is updated twice in an indexed column, so
    // that PostgreSQL finds it last whether it reads the table or an index.
    {"movement_updated_in_place",
     {Lib("001", "I01", "2026-01-15", 20, "X1"), Lib("002", "I01", "2026-02-15", 20, "X1"),
      Mlq("I01", 25, "X1"), Mlq("I01", 15, "X1"), "UPDATE MLQ SET EMPLEADO = 'E0' WHERE VALOR = 25",
      "UPDATE MLQ SET EMPLEADO = 'E1' WHERE VALOR = 25", kSqliteMlqAll},
     {"001 25 25", "002 15 15"},
     2},
};

class WriteOrderCloseTest : public PayrollScenario {
 protected:
  void Seed(const TieCase& c) {
    EmptyPayroll();
    Exec("DELETE FROM PMP");
    Exec("DELETE FROM PCI");
    for (const char* ix : kCaseIndexes) Exec(std::string("DROP INDEX IF EXISTS ") + ix);
    SeedPeriod();
    Concepts("C1", "K01", "I01");
    Employee("E1");
    Loan("E1", "P1", "C1", 1000, 100, 1000);
    for (const std::string& s : c.history) {
      const std::string mine = Db().server ? "pg:" : "sqlite:";
      if (s.rfind(mine, 0) == 0)
        Exec(s.substr(mine.size()));
      else if (s.rfind("pg:", 0) != 0 && s.rfind("sqlite:", 0) != 0)
        Exec(s);
    }
  }
  std::vector<std::string> Installments() {
    std::vector<std::string> out;
    for (auto& r : Rows("SELECT CUOTA_P, VALOR, ACUM_PAG FROM LIB WHERE N_PRESTAMO = 'P1' "
                        "ORDER BY CUOTA_P")) {
      char line[64];
      std::snprintf(line, sizeof line, "%s %g %g", r[0].c_str(), std::strtod(r[1].c_str(), nullptr),
                    std::strtod(r[2].c_str(), nullptr));
      out.emplace_back(line);
    }
    return out;
  }
  CommandResult Close(std::vector<std::string> extra) {
    std::vector<std::string> args = {"close",    "--db",           target_, "--process",
                                     "CIERRE01", "--payroll-type", "01",    "--payroll-class",
                                     "01",       "--year",         "2026",  "--month",
                                     "12",       "--period",       "1",     "--user",
                                     "ana",      "--on-error",     "stop",  "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKvaltCommand(args, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  TestFolder dir_{"order"};
  int runs_ = 0;
};

TEST_P(WriteOrderCloseTest, TiedAndUnorderedRowsPayTheSameInstallmentsEverywhere) {
  for (const TieCase& c : kTieCases) {
    SCOPED_TRACE(c.name);
    Seed(c);
    const std::vector<std::string> before = Installments();

    // The dry run as the command holds it: one transaction, the layer that
    // keeps a failed step from spoiling it; the rows are read before the
    // rollback.
    ASSERT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
    {
      TransactionTables held(*backend);
      layer = &held;
      RunKvalt();
      layer = nullptr;
      EXPECT_EQ(Installments(), c.installments) << "in the dry run";
    }
    ASSERT_EQ(backend->Rollback(), "");
    EXPECT_EQ(Installments(), before);
    EXPECT_TRUE(console.stops.empty()) << console.stops.front();

    CommandResult dry = Close({"--dry-run", "--report", File("dry.csv")});
    ASSERT_EQ(dry.status, 0) << dry.output;
    EXPECT_EQ(Installments(), before);
    CommandResult real = Close({"--report", File("real.csv")});
    ASSERT_EQ(real.status, 0) << real.output;
    EXPECT_EQ(Installments(), c.installments);
    // What the dry run foretold is what the close did, to the installment.
    EXPECT_EQ(ReadFile(File("dry.csv")), ReadFile(File("real.csv")));
    auto lines = ParseCsv(ReadFile(File("real.csv")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["loan"], "P1");
    EXPECT_EQ(lines[0]["installments_changed"], std::to_string(c.changed));
  }
}

KVALT_SCENARIOS(WriteOrderCloseTest);

// A database made before the write order: on PostgreSQL its tables lack
// the column, which the check asks for and kvalt init adds, numbering the
// rows there are as they lie on disk; SQLite has nothing to add, but a table
// without its rowid has no write order and is refused.
class WriteOrderSchemaTest : public WriteOrderCloseTest {
 protected:
  CommandResult Kvalt(std::vector<std::string> args) {
    return RunKvaltCommand(args, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
  }
};

TEST_P(WriteOrderSchemaTest, InitAddsTheWriteOrderTheCheckAsksFor) {
  if (Db().file) {
    EXPECT_EQ(backend->CheckSchema(), "");
    EXPECT_EQ(Count("pragma_table_info('MLQ')", "name = 'KVSEC'"), 0)
        << "SQLite's stored format stays as it was";
    Exec("DROP TABLE MLQ");
    Exec(
        "CREATE TABLE MLQ (EMPLEADO TEXT, CONCEPTO TEXT, VALOR REAL, N_PRESTAMO TEXT, "
        "CPTO_ASOC TEXT, ESTADO TEXT, TIPO_NOM TEXT, CLASE_NOM TEXT, ANO TEXT, MES TEXT, "
        "PERIODO TEXT, PRIMARY KEY (EMPLEADO, CONCEPTO, N_PRESTAMO)) WITHOUT ROWID");
    const std::string e = backend->CheckSchema();
    EXPECT_NE(e.find("table MLQ"), std::string::npos) << e;
    EXPECT_NE(e.find("WITHOUT ROWID"), std::string::npos) << e;
    return;
  }
  for (const TableDef& t : AllTables())
    if (WriteOrderOf(t)) Exec("ALTER TABLE " + std::string(t.name) + " DROP COLUMN KVSEC");
  // Rows written before, the second of them moved on disk by an update.
  for (int v : {1, 2, 3}) Exec(Mlq("K01", v));
  Exec("UPDATE MLQ SET VALOR = 2 WHERE VALOR = 2");
  const auto as_they_lie = Rows("SELECT VALOR FROM MLQ ORDER BY ctid");
  ASSERT_EQ(as_they_lie.size(), 3u);
  ASSERT_NE(as_they_lie, Rows("SELECT VALOR FROM MLQ ORDER BY VALOR")) << "the update moved no row";

  const std::string asked = backend->CheckSchema();
  EXPECT_NE(asked.find("has no column KVSEC"), std::string::npos) << asked;
  EXPECT_NE(asked.find("run kvalt init with the same --db"), std::string::npos) << asked;
  CommandResult refused = Close({});
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("kvalt init"), std::string::npos) << refused.output;

  for (int pass = 0; pass < 2; ++pass) {  // a second init changes nothing
    CommandResult init = Kvalt({"init", "--db", target_});
    ASSERT_EQ(init.status, 0) << init.output;
    EXPECT_EQ(backend->CheckSchema(), "");
    EXPECT_EQ(Rows("SELECT VALOR FROM MLQ ORDER BY KVSEC"), as_they_lie);
  }
  // Rows written after come after them, whoever writes them: another
  // program, or the table layer, whose inserts leave the column to the
  // database.
  Exec(Mlq("K01", 0));
  EXPECT_EQ(Value("SELECT VALOR FROM MLQ ORDER BY KVSEC DESC LIMIT 1"), "0");
  Clear(records.MLQ);
  records.MLQ.EMPLEADO = "E1";
  records.MLQ.VALOR = 9;
  backend->tables().InsertRow(Table::MLQ);
  ASSERT_EQ(backend->tables().ErrorText(), "");
  ASSERT_EQ(backend->tables().Flush(), "");
  EXPECT_EQ(Value("SELECT VALOR FROM MLQ ORDER BY KVSEC DESC LIMIT 1"), "9");
  for (const TableDef& t : AllTables()) {
    if (!WriteOrderOf(t)) continue;
    EXPECT_EQ(Count(std::string(t.name), "KVSEC IS NULL"), 0) << t.name;
  }
}
// Run records made before KVRUN had its write order, on PostgreSQL: kvalt init
// numbers them by their start times, the order they were read in then,
// although an update moved the first of them last on disk; a record inserted
// after comes after them, and a second init numbers nothing again.
TEST_P(WriteOrderSchemaTest, InitNumbersTheRunRecordsMadeBeforeByTheirStart) {
  if (Db().file) GTEST_SKIP() << "SQLite's run records are in its rowid already";
  Exec("ALTER TABLE KVRUN DROP COLUMN KVSEC");
  for (const char* id : {"b", "a", "c"})
    Exec(std::string("INSERT INTO KVRUN (RUN_ID, STARTED, OUTCOME) VALUES ('") + id +
         "', '2026-12-01 10:00:00." + id + "', 'started')");
  Exec("UPDATE KVRUN SET OUTCOME = 'finished' WHERE RUN_ID = 'b'");
  const auto as_they_lie = Rows("SELECT RUN_ID FROM KVRUN ORDER BY ctid");
  const std::vector<std::vector<std::string>> by_start = {{"a"}, {"b"}, {"c"}};
  ASSERT_NE(as_they_lie, by_start) << "the records lie in the order of their start";
  const std::string asked = backend->CheckSchema();
  EXPECT_NE(asked.find("table KVRUN"), std::string::npos) << asked;
  EXPECT_NE(asked.find("has no column KVSEC"), std::string::npos) << asked;

  for (int pass = 0; pass < 2; ++pass) {
    CommandResult init = Kvalt({"init", "--db", target_});
    ASSERT_EQ(init.status, 0) << init.output;
    EXPECT_EQ(backend->CheckSchema(), "");
    EXPECT_EQ(Rows("SELECT RUN_ID FROM KVRUN ORDER BY KVSEC"), by_start);
    if (pass == 0) Exec("UPDATE KVRUN SET STARTED = '2026-11-01 00:00:00' WHERE RUN_ID = 'c'");
  }
  Exec("INSERT INTO KVRUN (RUN_ID, STARTED) VALUES ('d', '2000-01-01 00:00:00')");
  EXPECT_EQ(Value("SELECT RUN_ID FROM KVRUN ORDER BY KVSEC DESC LIMIT 1"), "d");
}

KVALT_SCENARIOS(WriteOrderSchemaTest);

}  // namespace
}  // namespace kvalt::testing
