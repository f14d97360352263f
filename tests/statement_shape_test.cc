// Statement shapes: only literals that FNSQLFMT produced become parameters,
// never text that merely looks like one; statements that differ only in
// such literals run right through one prepared statement; and a close whose
// writes are committed in groups has committed them before a stop is shown.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>

#include "fixture.h"
#include "host/postgres/backend.h"
#include "host/postgres/tables.h"
#include "host/sqlite/backend.h"
#include "host/sqlite/tables.h"
#include "host/db/statement_shape.h"
#include "host/db/transaction_tables.h"
#include "payroll.h"
#include "recording_tables.h"

namespace kvalt::testing {
namespace {

struct ShapeCase {
  const char* name;
  const Dialect* dialect;
  std::vector<std::string> issued;  // literals as FNSQLFMT returned them
  std::string sql;
  bool shaped;  // false: the text must run as it is
  std::string text;
  std::vector<std::string> values;
};

const Dialect* const kLite = &sqlite::kDialect;
const Dialect* const kPg = &postgres::kDialect;

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, BindsOnlyWhatFnsqlfmtProduced) {
  const ShapeCase& c = GetParam();
  IssuedLiterals issued;
  for (const std::string& l : c.issued) issued.Issue(l);
  std::optional<StatementShape> shape = ShapeOf(c.sql, issued, *c.dialect);
  ASSERT_EQ(shape.has_value(), c.shaped);
  if (!shape) return;
  EXPECT_EQ(shape->text, c.text);
  EXPECT_EQ(shape->values, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeTest,
    ::testing::Values(
        ShapeCase{"issued_literal", kLite, {"'E1'"}, "SELECT * FROM MSP WHERE EMPLEADO = 'E1'",
                  true, "SELECT * FROM MSP WHERE EMPLEADO = ?", {"E1"}},
        ShapeCase{"literal_of_the_code_stays", kLite, {"'E1'"},
                  "SELECT * FROM MSP WHERE ESTADO = 'A' AND EMPLEADO = 'E1'", true,
                  "SELECT * FROM MSP WHERE ESTADO = 'A' AND EMPLEADO = ?", {"E1"}},
        ShapeCase{"doubled_quotes", kLite, {"'O''Brien'"}, "SELECT 1 WHERE X = 'O''Brien'",
                  true, "SELECT 1 WHERE X = ?", {"O'Brien"}},
        ShapeCase{"only_quotes", kLite, {"''''''"}, "SELECT 1 WHERE X = ''''''", true,
                  "SELECT 1 WHERE X = ?", {"''"}},
        ShapeCase{"empty_value", kLite, {"''"}, "SELECT 1 WHERE X = ''", true,
                  "SELECT 1 WHERE X = ?", {""}},
        // Literals glued by the code into one: the token is not what was
        // issued, so nothing is bound.
        ShapeCase{"issued_literal_glued_to_another", kLite, {"'ab'"}, "SELECT 'ab''c'", true,
                  "SELECT 'ab''c'", {}},
        ShapeCase{"issued_twice_bound_twice", kLite, {"'7'", "'7'"},
                  "SELECT 1 WHERE A = '7' AND B = '7' AND C = '7'", true,
                  "SELECT 1 WHERE A = ? AND B = ? AND C = '7'", {"7", "7"}},
        ShapeCase{"quoted_identifier_holding_the_literal", kLite, {"'x'"},
                  "SELECT \"'x'\" FROM T WHERE C = 'x'", true,
                  "SELECT \"'x'\" FROM T WHERE C = ?", {"x"}},
        ShapeCase{"bracket_and_backtick_identifiers", kLite, {"'x'", "'y'"},
                  "SELECT [a'x'] , `b'y'` FROM T WHERE C = 'y'", true,
                  "SELECT [a'x'] , `b'y'` FROM T WHERE C = ?", {"y"}},
        ShapeCase{"line_comment", kLite, {"'x'"}, "SELECT 1 -- 'x'\n WHERE C = 'z'", true,
                  "SELECT 1 -- 'x'\n WHERE C = 'z'", {}},
        ShapeCase{"block_comment", kLite, {"'x'"}, "SELECT /* 'x' */ 'x'", true,
                  "SELECT /* 'x' */ ?", {"x"}},
        ShapeCase{"blob_literal", kLite, {"'41'"}, "SELECT X'41', '41'", true,
                  "SELECT X'41', ?", {"41"}},
        ShapeCase{"unterminated_literal", kLite, {"'abc'"}, "SELECT 'abc' WHERE C = 'ab", false,
                  "", {}},
        ShapeCase{"unterminated_identifier", kLite, {"'a'"}, "SELECT 'a' FROM \"T", false, "",
                  {}},
        ShapeCase{"own_marks", kLite, {"'a'"}, "SELECT 'a', ?", false, "", {}},
        ShapeCase{"own_named_marks", kLite, {"'a'"}, "SELECT 'a', :v", false, "", {}},
        ShapeCase{"own_hash_marks", kLite, {"'v'"}, "SELECT #a, 'v'", false, "", {}},
        // To PostgreSQL # is an operator, never a mark.
        ShapeCase{"pg_hash_operator", kPg, {"'v'"}, "SELECT 5#3, 'v'", true, "SELECT 5#3, $1",
                  {"v"}},
        ShapeCase{"quote_after_a_word", kLite, {"'a'"}, "SELECT 1 AS z'a'", false, "", {}},
        ShapeCase{"pg_marks_numbered", kPg, {"'a'", "'b'"}, "SELECT 1 WHERE A='a'AND B = 'b'",
                  true, "SELECT 1 WHERE A=$1 AND B = $2", {"a", "b"}},
        ShapeCase{"pg_escape_string_kept", kPg, {"'a'"}, "SELECT E'\\'a', 'a'", true,
                  "SELECT E'\\'a', $1", {"a"}},
        ShapeCase{"pg_dollar_quoted", kPg, {"'a'"}, "SELECT $q$ 'a' $q$, 'a'", true,
                  "SELECT $q$ 'a' $q$, $1", {"a"}},
        ShapeCase{"pg_nested_comment", kPg, {"'a'"}, "SELECT /* /* 'a' */ 'a' */ 'a'", true,
                  "SELECT /* /* 'a' */ 'a' */ $1", {"a"}},
        ShapeCase{"pg_unicode_escape", kPg, {"'a'"}, "SELECT U&'a', 'a'", true,
                  "SELECT U&'a', $1", {"a"}},
        ShapeCase{"pg_literals_joined_across_lines", kPg, {"'a'", "'b'"}, "SELECT 'a'\n 'b'",
                  false, "", {}},
        ShapeCase{"pg_own_marks", kPg, {"'a'"}, "SELECT 'a', $1", false, "", {}},
        ShapeCase{"pg_cast", kPg, {"'2026-12-01'"}, "SELECT '2026-12-01'::date", true,
                  "SELECT $1::date", {"2026-12-01"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The write order a layer adds to what it sends. `out` is the text as the
// layer sends it, with {W} for the write order of the dialect (SQLite's
// rowid, PostgreSQL's write-order column); a case of one dialect names it.
struct OrderCase {
  const char* name;
  const Dialect* only;  // null: both
  std::string sql;
  std::string out;  // equal to sql: left as written
};

class WriteOrderRuleTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WriteOrderRuleTest, TiesGoByWriteOrderAndNothingElseIsTouched) {
  const OrderCase& c = GetParam();
  for (const Dialect* d : {kLite, kPg}) {
    if (c.only && c.only != d) continue;
    std::string want = c.out;
    for (std::size_t at; (at = want.find("{W}")) != std::string::npos;)
      want.replace(at, 3, d == kLite ? "rowid" : "KVSEC");
    const std::string got = WithWriteOrder(c.sql, *d);
    EXPECT_EQ(got, want) << (d == kLite ? "sqlite" : "postgresql");
    // The literals of what the layer sends still become parameters: its
    // shape is the SQLite layer's cache key.
    IssuedLiterals issued;
    issued.Issue("'E1'");
    std::optional<StatementShape> shape = ShapeOf(got, issued, *d);
    if (got.find("'E1'") != std::string::npos) {
      ASSERT_TRUE(shape.has_value());
      EXPECT_EQ(shape->values, std::vector<std::string>{"E1"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOrderRuleTest,
    ::testing::Values(
        // The close's own statements.
        OrderCase{"installments_by_date",
                  {},
                  "Select * from LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.TP_CUOTA = '1' ORDER BY "
                  "LIB.FECHA",
                  "Select * from LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.TP_CUOTA = '1' ORDER BY "
                  "LIB.FECHA, LIB.{W}"},
        OrderCase{"movements_unordered",
                  {},
                  "SELECT * FROM MLQ  WHERE  MLQ.N_PRESTAMO = 'P1' AND  MLQ.EMPLEADO = 'E1'",
                  "SELECT * FROM MLQ  WHERE  MLQ.N_PRESTAMO = 'P1' AND  MLQ.EMPLEADO = 'E1' ORDER "
                  "BY MLQ.{W}"},
        OrderCase{"join_by_its_first_table",
                  {},
                  " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO ORDER BY "
                  "MSP.CLASE_PRE, MSP.N_PRESTAMO",
                  " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO ORDER BY "
                  "MSP.CLASE_PRE, MSP.N_PRESTAMO, MSP.{W}"},
        OrderCase{
            "several_keys_descending",
            {},
            "SELECT * FROM VAC  WHERE  VAC.EMPLEADO = 'E1' ORDER BY VAC.ANO DESC,VAC.CNS",
            "SELECT * FROM VAC  WHERE  VAC.EMPLEADO = 'E1' ORDER BY VAC.ANO DESC,VAC.CNS, VAC.{W}"},
        OrderCase{"journal_unordered",
                  {},
                  "SELECT * FROM PCID  WHERE  PCID.PROCESO  = 'E1'",
                  "SELECT * FROM PCID  WHERE  PCID.PROCESO  = 'E1' ORDER BY PCID.{W}"},
        // How the first table is named.
        OrderCase{"lower_case",
                  {},
                  "select * from lib order by fecha",
                  "select * from lib order by fecha, lib.{W}"},
        OrderCase{"alias",
                  {},
                  "SELECT * FROM LIB l WHERE l.VALOR > 0 ORDER BY l.FECHA",
                  "SELECT * FROM LIB l WHERE l.VALOR > 0 ORDER BY l.FECHA, l.{W}"},
        OrderCase{
            "alias_with_as", {}, "SELECT * FROM MLQ AS m", "SELECT * FROM MLQ AS m ORDER BY m.{W}"},
        OrderCase{
            "join_keyword",
            {},
            "SELECT * FROM LIB JOIN MSP ON MSP.N_PRESTAMO = LIB.N_PRESTAMO ORDER BY LIB.FECHA",
            "SELECT * FROM LIB JOIN MSP ON MSP.N_PRESTAMO = LIB.N_PRESTAMO ORDER BY LIB.FECHA, "
            "LIB.{W}"},
        // Where the order goes: before a limit, a semicolon, a comment.
        OrderCase{"before_limit",
                  {},
                  "SELECT * FROM MLQ WHERE VALOR > 0 LIMIT 5",
                  "SELECT * FROM MLQ WHERE VALOR > 0 ORDER BY MLQ.{W} LIMIT 5"},
        OrderCase{"ordered_before_limit",
                  {},
                  "SELECT * FROM MLQ ORDER BY VALOR LIMIT 5 OFFSET 1",
                  "SELECT * FROM MLQ ORDER BY VALOR, MLQ.{W} LIMIT 5 OFFSET 1"},
        OrderCase{
            "before_semicolon", {}, "SELECT * FROM MLQ ;", "SELECT * FROM MLQ ORDER BY MLQ.{W} ;"},
        OrderCase{"before_trailing_comment",
                  {},
                  "SELECT * FROM LIB ORDER BY FECHA -- oldest first",
                  "SELECT * FROM LIB ORDER BY FECHA, LIB.{W} -- oldest first"},
        OrderCase{"comment_holding_order_by",
                  {},
                  "SELECT * FROM MLQ /* ORDER BY VALOR */",
                  "SELECT * FROM MLQ ORDER BY MLQ.{W} /* ORDER BY VALOR */"},
        // Text that only looks like a clause of the statement.
        OrderCase{"literal_holding_order_by",
                  {},
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'x ORDER BY y' AND EMPLEADO = 'E1'",
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'x ORDER BY y' AND EMPLEADO = 'E1' ORDER BY "
                  "MLQ.{W}"},
        OrderCase{"literal_holding_count",
                  {},
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'COUNT(*)'",
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'COUNT(*)' ORDER BY MLQ.{W}"},
        OrderCase{"quoted_name_holding_order_by",
                  {},
                  "SELECT VALOR AS \"ORDER BY\" FROM MLQ",
                  "SELECT VALOR AS \"ORDER BY\" FROM MLQ ORDER BY MLQ.{W}"},
        OrderCase{"subquery_in_the_condition",
                  {},
                  "SELECT * FROM MLQ WHERE VALOR > (SELECT MAX(VALOR) FROM LIB ORDER BY 1)",
                  "SELECT * FROM MLQ WHERE VALOR > (SELECT MAX(VALOR) FROM LIB ORDER BY 1) ORDER "
                  "BY MLQ.{W}"},
        OrderCase{"expression_without_call",
                  {},
                  "SELECT (VALOR + 1) FROM MLQ",
                  "SELECT (VALOR + 1) FROM MLQ ORDER BY MLQ.{W}"},
        OrderCase{"pg_dollar_quoted_order_by", kPg,
                  "SELECT * FROM MLQ WHERE CONCEPTO = $q$ ORDER BY $q$",
                  "SELECT * FROM MLQ WHERE CONCEPTO = $q$ ORDER BY $q$ ORDER BY MLQ.{W}"},
        OrderCase{"pg_escape_string", kPg, "SELECT * FROM MLQ WHERE CONCEPTO = E'\\' FROM EMP'",
                  "SELECT * FROM MLQ WHERE CONCEPTO = E'\\' FROM EMP' ORDER BY MLQ.{W}"},
        OrderCase{"sqlite_bracket_name", kLite, "SELECT [ORDER BY] FROM MLQ",
                  "SELECT [ORDER BY] FROM MLQ ORDER BY MLQ.{W}"},
        // Left as written: aggregates and groups, no rows of a table, writes.
        OrderCase{"count",
                  {},
                  " SELECT COUNT(*) FROM PCD  WHERE  PCD.EMPLEADO = 'E1'",
                  " SELECT COUNT(*) FROM PCD  WHERE  PCD.EMPLEADO = 'E1'"},
        OrderCase{"sum_ordered",
                  {},
                  "SELECT SUM(VALOR) FROM MLQ ORDER BY 1",
                  "SELECT SUM(VALOR) FROM MLQ ORDER BY 1"},
        OrderCase{"aggregate_inside_an_expression",
                  {},
                  "SELECT (MAX(VALOR) + 1) FROM MLQ",
                  "SELECT (MAX(VALOR) + 1) FROM MLQ"},
        OrderCase{"window",
                  {},
                  "SELECT *, row_number() OVER () FROM MLQ",
                  "SELECT *, row_number() OVER () FROM MLQ"},
        OrderCase{"group_by",
                  {},
                  "SELECT CONCEPTO FROM MLQ GROUP BY CONCEPTO ORDER BY CONCEPTO",
                  "SELECT CONCEPTO FROM MLQ GROUP BY CONCEPTO ORDER BY CONCEPTO"},
        OrderCase{"distinct",
                  {},
                  "SELECT DISTINCT CONCEPTO FROM MLQ ORDER BY CONCEPTO",
                  "SELECT DISTINCT CONCEPTO FROM MLQ ORDER BY CONCEPTO"},
        OrderCase{"union",
                  {},
                  "SELECT * FROM MLQ UNION SELECT * FROM MLQ",
                  "SELECT * FROM MLQ UNION SELECT * FROM MLQ"},
        OrderCase{"into", kPg, "SELECT * INTO copy FROM MLQ", "SELECT * INTO copy FROM MLQ"},
        OrderCase{"delete",
                  {},
                  "DELETE FROM PCID  WHERE  PCID.PROCESO  = 'E1'",
                  "DELETE FROM PCID  WHERE  PCID.PROCESO  = 'E1'"},
        OrderCase{"update", {}, "UPDATE MLQ SET VALOR = 0", "UPDATE MLQ SET VALOR = 0"},
        OrderCase{"with",
                  {},
                  "WITH m AS (SELECT * FROM MLQ) SELECT * FROM m",
                  "WITH m AS (SELECT * FROM MLQ) SELECT * FROM m"},
        OrderCase{"no_table", {}, "SELECT 1 WHERE 1 = 0", "SELECT 1 WHERE 1 = 0"},
        OrderCase{"literal_naming_a_table",
                  {},
                  "SELECT 'FROM LIB' FROM EMP",
                  "SELECT 'FROM LIB' FROM EMP"},
        // Left as written: a first table without a write order, or not
        // named plainly.
        OrderCase{"table_without_write_order",
                  {},
                  "SELECT * FROM EMP ORDER BY EMP.EMPLEADO",
                  "SELECT * FROM EMP ORDER BY EMP.EMPLEADO"},
        OrderCase{"trace_by_its_own_number",
                  {},
                  "SELECT * FROM RRU ORDER BY SEC",
                  "SELECT * FROM RRU ORDER BY SEC"},
        OrderCase{"quoted_table",
                  {},
                  "SELECT * FROM \"LIB\" ORDER BY FECHA",
                  "SELECT * FROM \"LIB\" ORDER BY FECHA"},
        OrderCase{"quoted_alias",
                  {},
                  "SELECT * FROM LIB \"l\" ORDER BY FECHA",
                  "SELECT * FROM LIB \"l\" ORDER BY FECHA"},
        OrderCase{"schema_qualified", {}, "SELECT * FROM main.LIB", "SELECT * FROM main.LIB"},
        OrderCase{"subquery_in_from",
                  {},
                  "SELECT * FROM (SELECT * FROM LIB) ORDER BY FECHA",
                  "SELECT * FROM (SELECT * FROM LIB) ORDER BY FECHA"},
        OrderCase{
            "two_statements", {}, "SELECT * FROM MLQ; SELECT 1", "SELECT * FROM MLQ; SELECT 1"},
        // Left as written: text that cannot be read with certainty.
        OrderCase{"unterminated_literal",
                  {},
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'x",
                  "SELECT * FROM MLQ WHERE CONCEPTO = 'x"},
        OrderCase{"unclosed_parenthesis", {}, "SELECT * FROM MLQ WHERE (VALOR > 0",
                  "SELECT * FROM MLQ WHERE (VALOR > 0"},
        OrderCase{"unbalanced_parenthesis",
                  {},
                  "SELECT * FROM MLQ WHERE (VALOR > 0))",
                  "SELECT * FROM MLQ WHERE (VALOR > 0))"}),
    [](const auto& i) { return std::string(i.param.name); });

// Through the backends' own layers: values with quotes reach the database
// intact, and texts that differ only in such values return their own rows.
class ShapedStatementTest : public Scenario {
 protected:
  TableLayer& db() { return backend->tables(); }
  // The shapes the layer has prepared, as it counts them.
  std::size_t PreparedShapes() {
    if (auto* lite = dynamic_cast<sqlite::Tables*>(&db())) return lite->prepared_shapes();
    if (auto* pg = dynamic_cast<postgres::Tables*>(&db())) return pg->prepared_shapes();
    ADD_FAILURE() << "a table layer of no known backend";
    return 0;
  }
};

TEST_P(ShapedStatementTest, StatementsDifferingOnlyInLiteralsReturnTheirOwnRows) {
  const std::vector<std::string> names = {"O'Brien", "''", "a'b''c", "plain", "", "x'OR'1"};
  for (const std::string& n : names)
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES (" + db().FNSQLFMT("P" + n) + ", " +
         db().FNSQLFMT(n) + ")");
  for (const std::string& n : names) {
    db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE EMPLEADO = " +
                                      db().FNSQLFMT(n) + " AND N_PRESTAMO <> 'none'");
    ASSERT_EQ(db().ErrorText(), "") << n;
    ASSERT_EQ(db().NextRow(Table::MSP), 0) << n;
    EXPECT_EQ(records.MSP.N_PRESTAMO.str(), "P" + n);
    EXPECT_NE(db().NextRow(Table::MSP), 0) << n;
  }
  if (auto* lite = dynamic_cast<sqlite::Tables*>(&db())) {
    EXPECT_EQ(lite->prepared_shapes(), 1u);
  }
}

// More shapes than a layer keeps prepared (the SQLite layer 512, then it
// forgets them all and starts again), each met twice: every text still
// runs as its own statement, the literal the code wrote and the value
// bound alike, whatever the layer forgot in between.
TEST_P(ShapedStatementTest, MoreShapesThanTheLayerKeepsEachRunAsTheirOwn) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES ('P1', 'E1'), ('P2', 'E2'), ('P3', 'E3')");
  constexpr int kShapes = 1100;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kShapes; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", shape " + std::to_string(i));
      const std::string n = std::to_string(1 + (i + round) % 3);
      db().RunStatement(Table::MSP, "SELECT EMPLEADO, N_PRESTAMO, '" + std::to_string(i) +
                                        "' FROM MSP WHERE EMPLEADO = " + db().FNSQLFMT("E" + n));
      ASSERT_EQ(db().ErrorText(), "");
      ASSERT_EQ(db().NextRow(Table::MSP), 0) << db().ErrorText();
      ASSERT_EQ(records.MSP.N_PRESTAMO.str(), "P" + n);
      ASSERT_EQ(records.MSP.CLASE_PRE.str(), std::to_string(i));
      ASSERT_NE(db().NextRow(Table::MSP), 0);
    }
  }
}

// Inside a unit, where the PostgreSQL layer runs a statement as its
// prepared shape and fetches its rows whole: a selection and a write that
// differ only in their values each do their own, quotes and backslashes
// reaching the database as given, through one prepared statement each
// (on the server too).
TEST_P(ShapedStatementTest, AUnitsStatementsDifferingOnlyInValuesRunThroughOneShapeEach) {
  const std::vector<std::string> names = {"O'Brien", "''", "a'b''c", "b\\s\\'", "",
                                          "x'OR'1"};
  for (const std::string& n : names)
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES (" + db().FNSQLFMT("P" + n) + ", " +
         db().FNSQLFMT(n) + ")");
  const std::size_t before = PreparedShapes();
  ASSERT_EQ(db().BeginUnit(), "");
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE EMPLEADO = " + db().FNSQLFMT(n) +
                                      " AND N_PRESTAMO <> 'none'");
    ASSERT_EQ(db().ErrorText(), "");
    ASSERT_EQ(db().NextRow(Table::MSP), 0);
    EXPECT_EQ(records.MSP.N_PRESTAMO.str(), "P" + n);
    EXPECT_NE(db().NextRow(Table::MSP), 0);
    EXPECT_EQ(db().ErrorCode(), kNoRow);
    db().RunStatement(Table::WDUM, "UPDATE MSP SET OBSERVACION = " + db().FNSQLFMT("of " + n) +
                                       " WHERE EMPLEADO = " + db().FNSQLFMT(n));
    ASSERT_EQ(db().ErrorText(), "");
  }
  ASSERT_EQ(db().EndUnit(true), "");
  ASSERT_EQ(db().Flush(), "");
  for (const auto& row : Rows("SELECT EMPLEADO, OBSERVACION FROM MSP")) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[1], "of " + row[0]);
  }
  EXPECT_EQ(Count("MSP", "OBSERVACION <> ''"), static_cast<int64_t>(names.size()));
  EXPECT_EQ(PreparedShapes(), before + 2);
  if (Db().server) {
    EXPECT_EQ(Value("SELECT COUNT(*) FROM pg_prepared_statements WHERE name LIKE 'kv\\_shape\\_%'"),
              std::to_string(before + 2));
  }
}

// A result read in part inside a unit reads on after the unit is kept,
// with the rows as they were when its statement ran, whatever was written
// since; a dropped unit's result is gone with it, and the table's next
// statement reads afresh. Alone and inside a host transaction (the dry
// run's layer).
TEST_P(ShapedStatementTest, AUnitsResultReadsOnOnceKeptAndIsGoneOnceDropped) {
  // Dropped first, in a host transaction first: a unit makes the SQLite
  // layer's snapshot table of its result.
  for (bool hosted : {true, false}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(hosted ? "in a host transaction, " : "") +
                   (keep ? "kept" : "dropped"));
      Exec("DELETE FROM LIB");
      Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, VALOR) VALUES ('E1', 'P1', '001', "
           "10), ('E1', 'P1', '002', 20), ('E1', 'P1', '003', 30)");
      std::unique_ptr<TransactionTables> held;
      if (hosted) {
        ASSERT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
        held = std::make_unique<TransactionTables>(*backend);
      }
      TableLayer& on = held ? static_cast<TableLayer&>(*held) : db();
      ASSERT_EQ(on.BeginUnit(), "");
      on.RunStatement(Table::LIB, "SELECT * FROM LIB WHERE LIB.EMPLEADO = " +
                                         on.FNSQLFMT("E1") + " ORDER BY LIB.CUOTA_P");
      ASSERT_EQ(on.NextRow(Table::LIB), 0) << on.ErrorText();
      EXPECT_EQ(records.LIB.CUOTA_P.str(), "001");
      ASSERT_EQ(on.EndUnit(keep), "");
      if (keep) {
        // Another unit changes one of the pending rows and deletes another.
        ASSERT_EQ(on.BeginUnit(), "");
        on.RunStatement(Table::WDUM, "UPDATE LIB SET VALOR = 99 WHERE CUOTA_P = " +
                                            on.FNSQLFMT("002"));
        ASSERT_EQ(on.ErrorText(), "");
        on.RunStatement(Table::WDUM, "DELETE FROM LIB WHERE CUOTA_P = " +
                                            on.FNSQLFMT("003"));
        ASSERT_EQ(on.ErrorText(), "");
        ASSERT_EQ(on.EndUnit(true), "");
        std::string rest;
        while (on.NextRow(Table::LIB) == 0)
          rest += records.LIB.CUOTA_P.str() + "=" + std::to_string(std::lround(records.LIB.VALOR)) +
                  " ";
        EXPECT_EQ(on.ErrorCode(), kNoRow) << on.ErrorText();
        EXPECT_EQ(rest, "002=20 003=30 ");
        EXPECT_EQ(Count("LIB"), 2);
      } else {
        EXPECT_NE(on.NextRow(Table::LIB), 0);
        EXPECT_NE(records.LIB.CUOTA_P.str(), "002");
      }
      on.RunStatement(Table::LIB, "SELECT * FROM LIB WHERE LIB.EMPLEADO = " +
                                         on.FNSQLFMT("E1") + " ORDER BY LIB.CUOTA_P");
      ASSERT_EQ(on.NextRow(Table::LIB), 0) << on.ErrorText();
      EXPECT_EQ(records.LIB.CUOTA_P.str(), "001");
      if (held) {
        EXPECT_EQ(held->ended(), "");
        ASSERT_EQ(backend->Rollback(), "");
      }
    }
  }
}

// A statement the database refuses says the same inside a unit as outside
// one, where the PostgreSQL layer prepares it, and the unit's next
// operation is refused naming that failure where it spoiled the unit.
TEST_P(ShapedStatementTest, AFailedStatementSaysTheSameInsideAUnitAsOutside) {
  const auto bad = [&] {
    return "SELECT * FROM MSP WHERE NO_SUCH_COLUMN = " + db().FNSQLFMT("v");
  };
  db().RunStatement(Table::LIB, bad());
  ASSERT_TRUE(db().Error().failed());
  const ErrorState outside = db().Error();
  ASSERT_EQ(db().BeginUnit(), "");
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time);
    db().RunStatement(Table::LIB, bad());
    EXPECT_EQ(db().ErrorText(), outside.text);
    EXPECT_EQ(db().BackendMessage(), outside.backend);
    EXPECT_EQ(db().ErrorCode(), outside.code);
    if (time == 0) {
      records.MSP.N_PRESTAMO = "P1";
      db().FetchByKey(Table::MSP, Key::MSPLLAVE);
      if (db().ErrorCode() != kNoRow) {
        EXPECT_NE(db().ErrorText().find(outside.text), std::string::npos) << db().ErrorText();
      }
      ASSERT_EQ(db().EndUnit(false), "");
      ASSERT_EQ(db().BeginUnit(), "");
    }
  }
  ASSERT_EQ(db().EndUnit(false), "");
}

TEST_P(ShapedStatementTest, LiteralWrittenByTheCodeIsNotTakenForAValue) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES ('P1', 'E1')");
  // 'E1' was issued but the statement compares with a literal of its own
  // text that happens to look the same, and with an identifier alias.
  std::string issued = db().FNSQLFMT("E1");
  db().RunStatement(Table::MSP, "SELECT *, 1 AS \"'E1'\" FROM MSP WHERE "
                                "EMPLEADO = " + issued + " OR EMPLEADO = 'nobody'");
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_EQ(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(records.MSP.N_PRESTAMO.str(), "P1");
}

// A text with a mark of its own runs as it is: were the issued literal
// bound, it would go to the first mark, the text's own #a, and the row
// would not be found.
TEST_P(ShapedStatementTest, TextWithItsOwnMarkRunsAsWritten) {
  if (!Db().file) GTEST_SKIP() << "#name is a mark to SQLite alone";
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES ('P1', 'E1')");
  db().RunStatement(Table::MSP,
                    "SELECT * FROM MSP WHERE #a IS NULL AND EMPLEADO = " + db().FNSQLFMT("E1"));
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_EQ(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(records.MSP.N_PRESTAMO.str(), "P1");
  EXPECT_NE(db().NextRow(Table::MSP), 0);
}

TEST_P(ShapedStatementTest, FailingStatementKeepsItsOwnTextInTheMessage) {
  db().RunStatement(Table::MSP, "SELECT * FROM NO_SUCH_TABLE WHERE A = " + db().FNSQLFMT("v"));
  EXPECT_TRUE(db().Error().failed());
  std::string message = db().BackendMessage();
  for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(message.find("no_such_table"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Backends, ShapedStatementTest, ::testing::ValuesIn(TestBackends()),
                         BackendName);

// A stop is shown only once what the run wrote before it is committed: a
// second connection, opened while the stop is on the screen, sees it all.
class GroupCommitTest : public PayrollScenario {};

TEST_P(GroupCommitTest, WritesBeforeAStopAreCommittedWhenItIsShown) {
  SeedPeriod();
  Concepts("C1", "K01", "I01");
  Employee("E1");
  Loan("E1", "P1", "C1", 1000, 100, 1000);
  Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR, TP_CUOTA) "
       "VALUES ('E1', 'P1', '001', 'K01', '2026-01-15', 60, '1')");
  Movement("E1", "P1", "K01", 100);
  RecordingTables rec(backend->tables());
  layer = &rec;
  // The count of the period's journal comes after every write of the close.
  rec.refuse = [](Table t, std::string_view sql) {
    return t == Table::WDUM && sql.find("COUNT(*) FROM PCID") != std::string_view::npos;
  };
  int64_t seen = -1;
  console.end_program = [&](std::string_view) {
    Records other{};
    ClearAll(other);
    std::string error;
    auto second = OpenDatabase(target_, other, OpenMode::kExisting, error);
    if (!second) return true;
    auto rows = second->Query("SELECT COUNT(*) FROM PCID", error);
    if (error.empty() && !rows.empty()) seen = std::stoll(rows[0][0]);
    return true;
  };
  RunKvalt();
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_GT(Count("PCID"), 0);
  EXPECT_EQ(seen, Count("PCID"));
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupCommitTest, ::testing::ValuesIn(TestBackends()),
                         BackendName);

}  // namespace
}  // namespace kvalt::testing
