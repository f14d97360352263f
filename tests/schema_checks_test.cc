// The tables kvalt init makes refuse, by themselves, what a record field
// cannot hold, whoever writes it by plain SQL, and take every boundary value
// that fits; and a database made before they did is left as it is by init.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "admin_helpers.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

// What a database does with a value: takes it, refuses it through the
// column's KVFIT_ check, refuses it through the column's type (or NOT
// NULL), or the case does not apply there.
enum class Outcome { kFits, kCheck, kType, kNotHere };
using enum Outcome;

struct FitCase {
  std::string what;
  std::string table;   // MSP, LIB or RRU: each has a row to update
  std::string column;
  std::string sqlite;  // the literal as SQL on SQLite
  Outcome on_sqlite;
  std::string pg;      // and on PostgreSQL
  Outcome on_pg;
  std::string stored = "";  // what a fitting value reads back as
  std::string pg_stored = "-";  // on PostgreSQL when not the same
  // What is read back, when not the column itself: a double at its ends
  // is printed otherwise by each database and by the fixture.
  std::string read = "";
};

// A row of each table to update, and the columns a new row needs besides
// the one tried, so that it differs from that row by its key.
struct TableRows {
  std::string seed, insert_columns, insert_values, where;
};
TableRows RowsOf(const std::string& table) {
  if (table == "LIB")
    return {"INSERT INTO LIB (N_PRESTAMO, CUOTA_P) VALUES ('P1', '001')", "N_PRESTAMO, CUOTA_P, ",
            "'P9', '001', ", "N_PRESTAMO = 'P1'"};
  if (table == "RRU")
    return {"INSERT INTO RRU (SEC, LINEA) VALUES (1, 'seed')", "SEC, ", "9, ", "SEC = 1"};
  return {"INSERT INTO MSP (N_PRESTAMO) VALUES ('P1')", "N_PRESTAMO, ", "'P9', ",
          "N_PRESTAMO = 'P1'"};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same value on both databases.
FitCase Both(std::string what, std::string table, std::string column, std::string value,
             Outcome sqlite, Outcome pg, std::string stored = "") {
  return {std::move(what), std::move(table), std::move(column), value, sqlite, value, pg,
          std::move(stored)};
}

std::vector<FitCase> Cases() {
  const std::string x80(80, 'x'), n40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xB1";  // 'ñ', two bytes
    return s;
  }();
  const std::string line(1500, 'l');
  return {
      // Text: its width in bytes; trailing blanks do not count.
      Both("exactly the 80 bytes of OBSERVACION", "MSP", "OBSERVACION", "'" + x80 + "'", kFits,
           kFits, x80),
      Both("81 bytes in OBSERVACION", "MSP", "OBSERVACION", "'" + x80 + "y'", kCheck, kCheck),
      Both("40 two-byte letters: 40 characters, 80 bytes", "MSP", "OBSERVACION", "'" + n40 + "'",
           kFits, kFits, n40),
      Both("40 two-byte letters and one more byte: 41 characters, 81 bytes", "MSP", "OBSERVACION",
           "'" + n40 + "y'", kCheck, kCheck),
      Both("80 bytes padded with blanks beyond the width", "MSP", "OBSERVACION",
           "'" + x80 + "      '", kFits, kFits, x80 + "      "),
      Both("the one byte of TP_CES", "LIB", "TP_CES", "'A'", kFits, kFits, "A"),
      Both("one byte padded with blanks", "LIB", "TP_CES", "'A   '", kFits, kFits, "A   "),
      Both("two bytes in TP_CES", "LIB", "TP_CES", "'AB'", kCheck, kCheck),
      Both("one two-byte letter in TP_CES", "LIB", "TP_CES", "'\xC3\xB1'", kCheck, kCheck),
      Both("the 1500 bytes of the fixed-width LINEA", "RRU", "LINEA", "'" + line + "'", kFits,
           kFits, line),
      Both("1501 bytes in LINEA", "RRU", "LINEA", "'" + line + "l'", kCheck, kCheck),
      {"a NUL byte in text", "MSP", "OBSERVACION", "'a' || char(0) || 'b'", kCheck,
       "E'a\\000b'", kType},
      // PostgreSQL's X'41' is a bit string, stored as the text of its bits.
      {"bytes where text belongs", "MSP", "OBSERVACION", "X'41'", kCheck, "", kNotHere},
      // Numbers: finite, and numbers.
      {"infinity", "MSP", "MONTO", "9e999", kCheck, "'Infinity'", kCheck},
      {"minus infinity", "MSP", "MONTO", "-9e999", kCheck, "'-Infinity'", kCheck},
      Both("'Inf'", "MSP", "MONTO", "'Inf'", kCheck, kCheck),
      Both("'-Inf'", "MSP", "MONTO", "'-Inf'", kCheck, kCheck),
      // SQLite turns NaN into NULL, which NOT NULL refuses.
      {"NaN", "MSP", "MONTO", "9e999 - 9e999", kType, "'NaN'", kCheck},
      Both("'NaN' as text", "MSP", "MONTO", "'NaN'", kCheck, kCheck),
      Both("'12,50'", "MSP", "MONTO", "'12,50'", kCheck, kType),
      Both("'1e2x'", "MSP", "MONTO", "'1e2x'", kCheck, kType),
      Both("'12.50', text that is a number", "MSP", "MONTO", "'12.50'", kFits, kFits, "12.5"),
      {"the greatest double", "MSP", "MONTO", "1.7976931348623157e308", kFits,
       "1.7976931348623157e308", kFits, "greatest", "-",
       "CASE WHEN MONTO = 1.7976931348623157e308 THEN 'greatest' END"},
      {"the least double", "MSP", "MONTO", "-1.7976931348623157e308", kFits,
       "-1.7976931348623157e308", kFits, "least", "-",
       "CASE WHEN MONTO = -1.7976931348623157e308 THEN 'least' END"},
      // Whole numbers: in the field's range, no fraction.
      Both("2147483647 in a LONG", "MSP", "N_CUOTAS", "2147483647", kFits, kFits, "2147483647"),
      Both("-2147483648 in a LONG", "MSP", "N_CUOTAS", "-2147483648", kFits, kFits,
           "-2147483648"),
      Both("2147483648 in a LONG", "MSP", "N_CUOTAS", "2147483648", kCheck, kType),
      Both("-2147483649 in a LONG", "MSP", "N_CUOTAS", "-2147483649", kCheck, kType),
      Both("32767 in a SHORT", "MSP", "DIA_CORTE", "32767", kFits, kFits, "32767"),
      Both("-32768 in a SHORT", "MSP", "DIA_CORTE", "-32768", kFits, kFits, "-32768"),
      Both("32768 in a SHORT", "MSP", "DIA_CORTE", "32768", kCheck, kType),
      Both("-32769 in a SHORT", "MSP", "DIA_CORTE", "-32769", kCheck, kType),
      Both("'1.5' in a LONG", "MSP", "N_CUOTAS", "'1.5'", kCheck, kType),
      // PostgreSQL rounds a numeric literal to the column's integer on
      // assignment, before any check sees it: what it stores then fits.
      {"1.5 in a LONG", "MSP", "N_CUOTAS", "1.5", kCheck, "1.5", kNotHere},
      Both("'abc' in a LONG", "MSP", "N_CUOTAS", "'abc'", kCheck, kType),
      // Dates: a calendar day kvalt holds, or no date.
      Both("2026-02-30", "MSP", "F_VENCE", "'2026-02-30'", kCheck, kType),
      Both("2026-02-29, in a year that is not a leap year", "MSP", "F_VENCE", "'2026-02-29'",
           kCheck, kType),
      Both("2024-02-29", "MSP", "F_VENCE", "'2024-02-29'", kFits, kFits, "2024-02-29"),
      Both("2026-02-30 padded with blanks", "MSP", "F_VENCE", "'2026-02-30  '", kCheck, kType),
      Both("15.12.2026", "MSP", "F_VENCE", "'15.12.2026'", kCheck, kType),
      // PostgreSQL reads its basic ISO form as the day.
      {"20261215", "MSP", "F_VENCE", "'20261215'", kCheck, "", kNotHere},
      {"20261215 as a number", "MSP", "F_VENCE", "20261215", kCheck, "20261215", kType},
      Both("infinity", "MSP", "F_VENCE", "'infinity'", kCheck, kCheck),
      Both("-infinity", "MSP", "F_VENCE", "'-infinity'", kCheck, kCheck),
      Both("blanks and junk", "MSP", "F_VENCE", "'   x'", kCheck, kType),
      Both("a date and junk", "MSP", "F_VENCE", "'2026-12-15x'", kCheck, kType),
      // PostgreSQL reads a timestamp or blanks before a date as the day.
      {"a timestamp", "MSP", "F_VENCE", "'2026-12-15 10:30:00'", kCheck, "", kNotHere},
      {"a blank before a date", "MSP", "F_VENCE", "' 2026-12-15'", kCheck, "", kNotHere},
      // Kept as written on SQLite; PostgreSQL keeps the day.
      {"a date padded with blanks", "MSP", "F_VENCE", "'2026-12-15  '", kFits, "'2026-12-15  '",
       kFits, "2026-12-15  ", "2026-12-15"},
      Both("10000-01-01", "MSP", "F_VENCE", "'10000-01-01'", kCheck, kCheck),
      Both("the last date kvalt holds", "MSP", "F_VENCE", "'9999-12-31'", kFits, kFits,
           "9999-12-31"),
      Both("0001-01-01", "MSP", "F_VENCE", "'0001-01-01'", kFits, kFits, "0001-01-01"),
      // Year 0 is ISO text SQLite and kvalt hold; PostgreSQL's calendar has
      // none, and a day before the era reads back with ' BC'.
      {"the first date kvalt holds on SQLite", "MSP", "F_VENCE", "'0000-01-01'", kFits,
       "'0000-01-01'", kType, "0000-01-01"},
      {"a day before the era", "MSP", "F_VENCE", "", kNotHere, "'0001-12-31 BC'", kCheck},
      // No date: '' on SQLite (blanks too), 1799-12-31 on PostgreSQL, which
      // on SQLite would read as no date and is refused there.
      {"no date", "MSP", "F_VENCE", "''", kFits, "'1799-12-31'", kFits, ""},
      {"blanks for no date", "MSP", "F_VENCE", "'   '", kFits, "", kNotHere, "   "},
      {"1799-12-31", "MSP", "F_VENCE", "'1799-12-31'", kCheck, "", kNotHere},
      {"1799-12-31 padded with blanks", "MSP", "F_VENCE", "'1799-12-31 '", kCheck, "", kNotHere},
      Both("1800-01-01, day 1", "MSP", "F_VENCE", "'1800-01-01'", kFits, kFits, "1800-01-01"),
  };
}

class SchemaChecksTest : public Scenario {
 protected:
  // The server's types and catalog.
  bool OnServer() const { return Db().server; }

  // A refusal through the check names it, as the database spells it.
  void ExpectRefused(const FitCase& c, Outcome how, const std::string& sql) {
    const std::string error = backend->Exec(sql);
    ASSERT_NE(error, "") << "the database took: " << sql.substr(0, 200);
    const bool named = Lower(error).find(Lower("KVFIT_" + c.column)) != std::string::npos;
    EXPECT_EQ(named, how == kCheck) << error;
  }
};

TEST_P(SchemaChecksTest, EachValueThatDoesNotFitIsRefusedAndEachBoundaryIsTaken) {
  int fits = 0, refused = 0;
  for (const FitCase& c : Cases()) {
    const Outcome how = OnServer() ? c.on_pg : c.on_sqlite;
    if (how == kNotHere) continue;
    SCOPED_TRACE(c.what + " (" + c.table + "." + c.column + ")");
    ++(how == kFits ? fits : refused);
    const std::string value = OnServer() ? c.pg : c.sqlite;
    const TableRows t = RowsOf(c.table);
    Exec(t.seed);
    const std::string insert = "INSERT INTO " + c.table + " (" + t.insert_columns + c.column +
                               ") VALUES (" + t.insert_values + value + ")";
    const std::string update =
        "UPDATE " + c.table + " SET " + c.column + " = " + value + " WHERE " + t.where;
    const std::string all = "SELECT * FROM " + c.table;
    if (how == kFits) {
      Exec(insert);
      Exec(update);
      const std::string stored = OnServer() && c.pg_stored != "-" ? c.pg_stored : c.stored;
      EXPECT_EQ(Rows("SELECT " + (c.read.empty() ? c.column : c.read) + " FROM " + c.table),
                (std::vector<std::vector<std::string>>{{stored}, {stored}}));
    } else {
      const auto before = Rows(all);
      ExpectRefused(c, how, insert);
      ExpectRefused(c, how, update);
      EXPECT_EQ(Rows(all), before);
    }
    Exec("DELETE FROM " + c.table);
  }
  std::printf("[ figures  ] %d values taken and %d refused, each by insert and update, on %s\n",
              fits, refused, std::string(Db().name).c_str());
}

// kvalt init's statements for the tables as they were before the checks:
// today's with every CONSTRAINT KVFIT_... CHECK (...) clause taken out.
std::string WithoutFitChecks(std::string sql) {
  for (std::size_t at; (at = sql.find(" CONSTRAINT KVFIT_")) != std::string::npos;) {
    std::size_t end = sql.find("CHECK (", at) + 6;
    int depth = 0;
    for (bool quoted = false; end < sql.size(); ++end) {
      if (sql[end] == '\'') quoted = !quoted;
      if (quoted) continue;
      if (sql[end] == '(') ++depth;
      if (sql[end] == ')' && --depth == 0) break;
    }
    sql.erase(at, end + 1 - at);
  }
  return sql;
}

class OlderSchemaTest : public SchemaChecksTest {
 protected:
  // Every table's definition and each check on it, as the database keeps
  // them.
  std::vector<std::vector<std::string>> Schema() {
    if (OnServer())
      return Rows(
          "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), "
          "coalesce((SELECT string_agg(k.conname || ' ' || pg_get_constraintdef(k.oid), ', ' "
          "ORDER BY k.conname) FROM pg_constraint k WHERE k.conrelid = c.oid AND a.attnum = ANY "
          "(k.conkey)), '') FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND "
          "a.attnum > 0 AND NOT a.attisdropped WHERE c.relnamespace = "
          "current_schema()::regnamespace AND c.relkind = 'r' "
          "ORDER BY 1, a.attnum");
    return Rows("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  }
  std::vector<std::vector<std::string>> Of(const std::vector<std::vector<std::string>>& schema,
                                           bool kvmsp) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : schema)
      if ((Lower(row[OnServer() ? 0 : 1]).starts_with("kvmsp")) == kvmsp) out.push_back(row);
    return out;
  }
  TestFolder dir_{"older-schema"};
};

TEST_P(OlderSchemaTest, InitLeavesTablesMadeBeforeTheChecksAsTheyAreAndChecksTheTableItAdds) {
  // The database as kvalt init made it before the checks, with KVMSP, the
  // newest table, not yet there.
  if (OnServer()) {
    ExecUnchecked("DROP TABLE KVMSP");
  } else {
    const auto made = Rows("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                           "tbl_name <> 'KVMSP' ORDER BY type DESC");
    for (const auto& row : Rows("SELECT name FROM sqlite_master WHERE type = 'table'"))
      Exec("DROP TABLE " + row[0]);
    for (const auto& row : made) Exec(WithoutFitChecks(row[2]));
  }
  const auto older = Schema();
  ASSERT_EQ(Lower(::testing::PrintToString(older)).find("kvfit_"), std::string::npos);
  ASSERT_TRUE(Of(older, true).empty());
  EXPECT_EQ(backend->CheckSchema().find("table KVMSP is missing"), 0u) << backend->CheckSchema();

  const CommandResult added = RunKvaltCommand({"init", "--db", target_}, dir_ / "init.txt");
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("tables created"), std::string::npos) << added.output;
  const auto after = Schema();
  EXPECT_EQ(Of(after, false), older);
  EXPECT_NE(Lower(::testing::PrintToString(Of(after, true))).find("kvfit_cnspcid"),
            std::string::npos);
  EXPECT_EQ(backend->CheckSchema(), "");

  // The older tables take what they took; the one added refuses it.
  const std::string long_text(100, 'x');
  Exec("INSERT INTO MSP (N_PRESTAMO, OBSERVACION) VALUES ('P1', '" + long_text + "')");
  EXPECT_NE(backend->Exec("INSERT INTO KVMSP (CNSPCID, N_PRESTAMO, OBSERVACION) VALUES "
                          "('2026122200000001', 'P1', '" + long_text + "')"),
            "");

  const CommandResult again = RunKvaltCommand({"init", "--db", target_}, dir_ / "again.txt");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("every table is already in"), std::string::npos) << again.output;
  EXPECT_EQ(Schema(), after);
  EXPECT_EQ(Value("SELECT OBSERVACION FROM MSP"), long_text);
}

// A database made before the close kept the loans it closes (KVDONE) is
// refused with the words that say how to add the table; kvalt init adds it
// and leaves every other table as it was.
TEST_P(OlderSchemaTest, InitAddsTheTableOfClosedLoansToADatabaseMadeBefore) {
  const auto made = Schema();
  Exec("DROP TABLE KVDONE");
  const std::string refused = backend->CheckSchema();
  EXPECT_EQ(refused.find("table KVDONE is missing"), 0u) << refused;
  EXPECT_NE(refused.find("kvalt init"), std::string::npos) << refused;

  const CommandResult added = RunKvaltCommand({"init", "--db", target_}, dir_ / "init.txt");
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_EQ(backend->CheckSchema(), "");
  EXPECT_EQ(Schema(), made);
}

// The settings table as kvalt init made it before the dictionary held it:
// such a database opens and keeps its settings, init leaves the table as it
// is, and on either table a setting of any length is stored as given.
TEST_P(OlderSchemaTest, SettingsTableMadeBeforeOpensAndTakesSettingsOfAnyLength) {
  const std::string older_vsv =
      OnServer() ? "CREATE TABLE VSV (NOMBRE bpchar COLLATE \"C\" NOT NULL PRIMARY KEY, "
             "VALOR bpchar COLLATE \"C\" NOT NULL DEFAULT '', "
             "DESCRIPCION bpchar COLLATE \"C\" NOT NULL DEFAULT '', "
             "TIPO bpchar COLLATE \"C\" NOT NULL DEFAULT '')"
           : "CREATE TABLE VSV (NOMBRE TEXT NOT NULL COLLATE RTRIM PRIMARY KEY, "
             "VALOR TEXT NOT NULL DEFAULT '' COLLATE RTRIM, "
             "DESCRIPCION TEXT NOT NULL DEFAULT '' COLLATE RTRIM, "
             "TIPO TEXT NOT NULL DEFAULT '' COLLATE RTRIM)";
  const std::string long_name = "HOST:" + std::string(300, 'n');
  const std::string long_value(5000, 'v');
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "table made before" : "table from the dictionary");
    if (older) {
      Exec("DROP TABLE VSV");
      Exec(older_vsv);
      Exec("INSERT INTO VSV (NOMBRE, VALOR) VALUES ('TOLVA:Debug', '1')");
      const auto made = Schema();
      EXPECT_EQ(backend->CheckSchema(), "");
      const CommandResult init = RunKvaltCommand({"init", "--db", target_}, dir_ / "init.txt");
      EXPECT_EQ(init.status, 0) << init.output;
      EXPECT_EQ(Schema(), made);
      const CommandResult got = RunKvaltCommand(
          {"settings", "get", "--db", target_, "TOLVA:Debug"}, dir_ / "get.txt");
      EXPECT_EQ(got.status, 0) << got.output;
      EXPECT_NE(got.output.find('1'), std::string::npos) << got.output;
    } else if (!OnServer()) {
      // PostgreSQL's bpchar holds any text; SQLite's column checks it is text.
      EXPECT_NE(Lower(::testing::PrintToString(Schema())).find("kvfit_valor"), std::string::npos);
    }
    ASSERT_EQ(backend->settings().Set(long_name, long_value), "");
    EXPECT_EQ(backend->settings().Get(long_name).value_or(""), long_value);
    Exec("DELETE FROM VSV WHERE NOMBRE = '" + long_name + "'");
  }
}

// The settings table refuses what no setting is: no value (NULL) and, on
// SQLite, which keeps any value anywhere, a blob or a NUL byte.
TEST_P(SchemaChecksTest, SettingsTableRefusesWhatNoSettingIs) {
  std::vector<std::string> refused = {"NULL"};
  if (!OnServer()) refused.insert(refused.end(), {"x'41'", "'a' || char(0) || 'b'"});
  for (const std::string& v : refused) {
    SCOPED_TRACE(v);
    EXPECT_NE(backend->Exec("INSERT INTO VSV (NOMBRE, VALOR) VALUES ('X', " + v + ")"), "");
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM VSV WHERE NOMBRE = 'X'"), "0");
}

KVALT_SCENARIOS(SchemaChecksTest);
KVALT_SCENARIOS(OlderSchemaTest);

}  // namespace
}  // namespace kvalt::testing
