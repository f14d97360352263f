// The row statements both table layers prepare: the same text on each
// database but for its parameter marks, the write-back's key marks counted
// on after the columns it sets, and no column the database numbers itself.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "host/postgres/backend.h"
#include "host/db/row_statements.h"
#include "host/sqlite/backend.h"

namespace kvalt {
namespace {

// The calendar row: seven columns, five of them its key.
struct TextCase {
  const char* name;
  const Dialect* dialect;
  std::string (*build)(const TableDef&, const Dialect&);
  std::string text;
};

std::string Keyed(const TableDef& d, const Dialect& sql) {
  return KeyedSelect(d, *d.primary, sql);
}

class RowStatementTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RowStatementTextTest, CalendarRow) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.build(Dictionary(Table::CPR), *c.dialect), c.text);
}

const Dialect* const kLite = &sqlite::kDialect;
const Dialect* const kPg = &postgres::kDialect;

INSTANTIATE_TEST_SUITE_P(
    Cases, RowStatementTextTest,
    ::testing::Values(
        TextCase{"sqlite_keyed", kLite, &Keyed,
                 "SELECT TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN FROM CPR WHERE "
                 "TIPO_NOM = ? AND CLASE_NOM = ? AND ANO = ? AND MES = ? AND PERIODO = ? LIMIT 1"},
        TextCase{"postgres_keyed", kPg, &Keyed,
                 "SELECT TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN FROM CPR WHERE "
                 "TIPO_NOM = $1 AND CLASE_NOM = $2 AND ANO = $3 AND MES = $4 AND PERIODO = $5 "
                 "LIMIT 1"},
        TextCase{"sqlite_insert", kLite, &RowInsert,
                 "INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES "
                 "(?, ?, ?, ?, ?, ?, ?)"},
        TextCase{"postgres_insert", kPg, &RowInsert,
                 "INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES "
                 "($1, $2, $3, $4, $5, $6, $7)"},
        TextCase{"sqlite_update", kLite, &RowUpdate,
                 "UPDATE CPR SET TIPO_NOM = ?, CLASE_NOM = ?, ANO = ?, MES = ?, PERIODO = ?, "
                 "F_INI = ?, F_FIN = ? WHERE TIPO_NOM = ? AND CLASE_NOM = ? AND ANO = ? AND "
                 "MES = ? AND PERIODO = ?"},
        TextCase{"postgres_update", kPg, &RowUpdate,
                 "UPDATE CPR SET TIPO_NOM = $1, CLASE_NOM = $2, ANO = $3, MES = $4, PERIODO = $5, "
                 "F_INI = $6, F_FIN = $7 WHERE TIPO_NOM = $8 AND CLASE_NOM = $9 AND ANO = $10 AND "
                 "MES = $11 AND PERIODO = $12"},
        TextCase{"sqlite_delete", kLite, &RowDelete,
                 "DELETE FROM CPR WHERE TIPO_NOM = ? AND CLASE_NOM = ? AND ANO = ? AND MES = ? "
                 "AND PERIODO = ?"},
        TextCase{"postgres_delete", kPg, &RowDelete,
                 "DELETE FROM CPR WHERE TIPO_NOM = $1 AND CLASE_NOM = $2 AND ANO = $3 AND MES = $4 "
                 "AND PERIODO = $5"}),
    [](const auto& i) { return std::string(i.param.name); });

// The marks of a text in order: "?" each, or the numbers of "$n".
std::vector<std::string> Marks(const std::string& text) {
  static const std::regex mark(R"(\?|\$[0-9]+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator();
       ++it)
    out.push_back(it->str());
  return out;
}

// Every table with a key, on both databases: one mark per value the layer
// binds, numbered 1 to n in the order it binds them, and the write order
// never named, so that the database numbers it at every insert.
TEST(RowStatements, EveryTableBindsOneMarkPerValueInOrder) {
  for (const Dialect* d : {kLite, kPg}) {
    for (const TableDef& t : AllTables()) {
      if (!t.primary) continue;
      SCOPED_TRACE(std::string(t.name) + (d == kLite ? " sqlite" : " postgresql"));
      const std::size_t n = t.columns.size(), k = t.primary->columns.size();
      const struct {
        std::string text;
        std::size_t values;
      } built[] = {{KeyedSelect(t, *t.primary, *d), k},
                   {RowInsert(t, *d), n},
                   {RowUpdate(t, *d), n + k},
                   {RowDelete(t, *d), k}};
      for (const auto& b : built) {
        const std::vector<std::string> marks = Marks(b.text);
        ASSERT_EQ(marks.size(), b.values) << b.text;
        for (std::size_t i = 0; i < marks.size(); ++i)
          EXPECT_EQ(marks[i], d == kLite ? "?" : "$" + std::to_string(i + 1)) << b.text;
        for (const Column& c : t.statement_only)
          EXPECT_EQ(b.text.find(std::string(c.name)), std::string::npos) << b.text;
      }
    }
  }
}

}  // namespace
}  // namespace kvalt
