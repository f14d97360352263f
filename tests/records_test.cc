// The record dictionary: column counts and order, the loan/history position
// correspondence, field widths, clearing and copy by name.
#include <gtest/gtest.h>

#include <string>

#include "kvalt/records.h"

namespace kvalt {
namespace {

// Looks only through the record's own columns, so a statement-only column also gives 0. Places
// count from 1, which leaves 0 free to mean that the table has no column of that name.
int PlaceOf(Table t, std::string_view name) {
  const TableDef& d = Dictionary(t);
  for (std::size_t i = 0; i < d.columns.size(); ++i)
    if (d.columns[i].name == name) return static_cast<int>(i) + 1;  // 1-based
  return 0;
}

TEST(Dictionary, ColumnCountsOfTheTables) {
  struct Case {
    Table t;
    std::size_t columns;
  } cases[] = {{Table::MSP, 69}, {Table::HIP, 68}, {Table::LIB, 16}, {Table::PCID, 77},
               {Table::CMP, 7},  {Table::CPR, 7},  {Table::MLQ, 5},  {Table::RRU, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Dictionary(c.t).name));
    EXPECT_EQ(Dictionary(c.t).columns.size(), c.columns);
  }
  EXPECT_EQ(AllTables().size(), kTableCount);
}

TEST(Dictionary, HistoryColumnsStandWhereTheLoanSaysTheyDo) {
  const TableDef& msp = Dictionary(Table::MSP);
  const TableDef& hip = Dictionary(Table::HIP);
  for (std::size_t i = 0; i < msp.columns.size(); ++i) {
    int m = static_cast<int>(i) + 1;
    // The history holds two neighbouring blocks in swapped order: loan column 36 stands at 36 + 9
    // = 45 and loan column 40 at 40 - 3 = 37. The loan's column 68 is missing there, so 69 moves
    // up to 68.
    int expected = m <= 34 ? m
                   : m <= 37 ? m + 9     // 35..37 -> 44..46
                   : m <= 46 ? m - 3     // 38..46 -> 35..43
                   : m <= 67 ? m
                   : m == 68 ? 0         // no such column in the history
                             : 68;       // 69 -> 68
    const Column& c = msp.columns[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(PlaceOf(Table::HIP, c.name), expected);
    // An expected place of 0 must not reach the index below, where 0 - 1 would wrap to a huge
    // unsigned number.
    if (expected) {
      const Column& h = hip.columns[static_cast<std::size_t>(expected - 1)];
      // Equal types and widths let a loan go into its history and come back without its text being
      // cut.
      EXPECT_EQ(h.type, c.type);
      EXPECT_EQ(h.width, c.width);
    } else {
      EXPECT_EQ(c.type, ColType::CSTRING);
      EXPECT_EQ(c.width, 21);
    }
  }
}

TEST(Dictionary, NamedColumnsKeepTheirRecordOrderAndWidths) {
  EXPECT_LT(PlaceOf(Table::MSP, "EMPLEADO"), PlaceOf(Table::MSP, "N_PRESTAMO"));
  EXPECT_LT(PlaceOf(Table::MSP, "COD_FPF"), PlaceOf(Table::MSP, "ACUM_IC"));
  EXPECT_GT(PlaceOf(Table::MSP, "TP_AMORTIZA"), 0);
  EXPECT_EQ(PlaceOf(Table::PCD, "IND"), 14);
  EXPECT_EQ(PlaceOf(Table::PCID, "NROCONTRATO"), 77);
  EXPECT_EQ(PlaceOf(Table::PCID, "CNSPCID"), 2);
  EXPECT_EQ(sizeof(MSPRecord{}.N_PRESTAMO), 13u);
  // The whole 1500 bytes are text, with no room for a terminator; the clearing test below reads
  // them all back as blanks.
  EXPECT_EQ(sizeof(RRURecord{}.LINEA), 1500u);
  // Statement-only columns follow the record.
  // The write order comes last, where a table made before it gets it.
  ASSERT_EQ(Dictionary(Table::MLQ).statement_only.size(), 7u);
  // The size is asserted rather than expected, so a shorter list ends the test before entries 0
  // and 6 are read.
  EXPECT_EQ(Dictionary(Table::MLQ).statement_only[0].name, "ESTADO");
  EXPECT_EQ(Dictionary(Table::MLQ).statement_only[6].type, ColType::WRITE_ORDER);
  EXPECT_EQ(Dictionary(Table::VAC).statement_only[2].name, "F_SAL_R");
}

TEST(Dictionary, KeysNameTheirColumns) {
  const KeyDef& pcd = KeyOf(Key::PCDLLAVE);
  std::string cols;
  // Key columns are held as indexes from 0, unlike the places PlaceOf gives, so they go into the
  // column list without subtracting 1.
  for (uint16_t p : pcd.columns) cols += std::string(Dictionary(Table::PCD).columns[p].name) + " ";
  EXPECT_EQ(cols, "TIPO_NOM CLASE_NOM EMPLEADO N_PRESTAMO ANO_PRO MES_PRO PERIODO ");
  // This compares addresses: the table must point at the very key definition that KeyOf returns,
  // and an equal copy would fail.
  EXPECT_EQ(Dictionary(Table::LIB).primary, &KeyOf(Key::LIBLLAVE));
  EXPECT_EQ(Dictionary(Table::MLQ).primary, nullptr);
}

// Messages give a column's gloss beside its name and list several as
// "(NAME: gloss; NAME: gloss)": every column has one, short, that cannot
// break such a list.
TEST(Dictionary, EveryColumnHasAShortGloss) {
  for (const TableDef& d : AllTables())
    for (auto columns : {d.columns, d.statement_only})
      for (const Column& c : columns) {
        SCOPED_TRACE(std::string(d.name) + "." + std::string(c.name));
        EXPECT_FALSE(c.gloss.empty());
        EXPECT_LE(c.gloss.size(), 40u);
        EXPECT_EQ(c.gloss.find_first_of(";:()"), std::string_view::npos) << c.gloss;
      }
}

TEST(Fields, TextIsCutToItsWidth) {
  CStr<13> process;
  process = "PROCESO-DE-CIERRE";
  // One of the 13 bytes is kept for the terminator, so 12 of the 17 characters remain.
  EXPECT_EQ(process.view(), "PROCESO-DE-C");
  process = "AB";
  // A shorter value must leave nothing of the longer one before it in view.
  EXPECT_EQ(process.view(), "AB");
  Str<5> fixed;
  fixed = "ab";
  // The fixed field has no terminator: short text is padded with blanks to the full width, and
  // text of five or more characters fills all five.
  EXPECT_EQ(fixed.view(), "ab   ");
  fixed = "abcdefgh";
  EXPECT_EQ(fixed.view(), "abcde");
}

TEST(Records, ClearingEmptiesTextAndZeroesNumbers) {
  Records r{};
  // The record starts out zeroed, so it is filled with a nonzero pattern first; otherwise the
  // checks would pass even if ClearAll did nothing.
  std::memset(&r, 0x5a, sizeof r);
  ClearAll(r);
  EXPECT_EQ(r.MSP.N_PRESTAMO.view(), "");
  EXPECT_EQ(r.MSP.MONTO_T, 0.0);
  EXPECT_EQ(r.MSP.F_ULT_INT, 0);
  EXPECT_EQ(r.PCID.CNS, 0);
  // A fixed-width field is cleared to blanks over its whole width, so it never compares equal to
  // an empty string.
  EXPECT_EQ(r.RRU.LINEA.view(), std::string(1500, ' '));
}

TEST(Records, CopyByNameMirrorsALoanIntoItsHistoryAndBack) {
  Records r{};
  ClearAll(r);
  r.MSP.N_PRESTAMO = "P-001";
  r.MSP.F_APROBACION = 1234;     // loan column 35, history column 44
  r.MSP.TOPE_DSCTO = 99.5;       // loan column 46, history column 43
  r.MSP.HORA_MODIFICA = 42;      // loan column 69, history column 68
  r.MSP.CDG_AUTORIZA = "AUT-7";  // no history column
  r.MSP.DESTINO = "vivienda";
  // Columns are paired by name. A copy by position would put loan column 35 into history column
  // 35, which belongs to loan column 38.
  CopyByName(Table::MSP, &r.MSP, Table::HIP, &r.HIP);
  EXPECT_EQ(r.HIP.N_PRESTAMO.view(), "P-001");
  EXPECT_EQ(r.HIP.F_APROBACION, 1234);
  EXPECT_EQ(r.HIP.TOPE_DSCTO, 99.5);
  EXPECT_EQ(r.HIP.HORA_MODIFICA, 42);
  EXPECT_EQ(r.HIP.DESTINO.view(), "vivienda");

  MSPRecord back;
  Clear(back);
  // The history has no such column, so this mark shows that the copy back leaves a target column
  // without a source untouched instead of clearing it.
  back.CDG_AUTORIZA = "left alone";
  CopyByName(Table::HIP, &r.HIP, Table::MSP, &back);
  EXPECT_EQ(back.TOPE_DSCTO, 99.5);
  EXPECT_EQ(back.HORA_MODIFICA, 42);
  EXPECT_EQ(back.CDG_AUTORIZA.view(), "left alone");
}

TEST(Records, CopyByNameCutsTextToTheNarrowerColumn) {
  Records r{};
  ClearAll(r);
  // A journal installment number (12 characters) into the installment's own.
  r.PCID.CUOTA_P = "123456";
  CopyByName(Table::PCID, &r.PCID, Table::LIB, &r.LIB);
  // The installment's own column keeps three characters, so the copy drops the end of the number
  // without an error: "123456" arrives as "123".
  EXPECT_EQ(r.LIB.CUOTA_P.view(), "123");
}

TEST(Module, AmortizationTypeIsTwelveBlanks) {
  // A newly made Module must already hold the full 12 blanks; an empty text would not match.
  EXPECT_EQ(Module().TP_AMORTIZA.view(), std::string(12, ' '));
}

}  // namespace
}  // namespace kvalt
