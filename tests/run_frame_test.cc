// Progress, trace lines, statement assembly and the failure variants of a
// statement, on the run frame itself.
#include <gtest/gtest.h>

#include <memory>

#include "fixture.h"
#include "recording_tables.h"
#include "run/frame.h"

namespace kvalt::testing {
namespace {

// Runs the frame over tables that record each statement sent, so a test can check both the results
// in the database and the exact text that went there.
class RunFrameTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    SeedPeriod();
    // The recorder wraps the backend's own tables and becomes the layer before the context is
    // taken, because the tests later read from it what the run sent. The host rows are prepared on
    // the backend itself and so stay out of the record.
    recorder = std::make_unique<RecordingTables>(backend->tables());
    layer = recorder.get();
    ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
    ctx = Context();
    run = std::make_unique<kvalt::Run>(ctx);
  }
  std::unique_ptr<RecordingTables> recorder;
  HostContext ctx;
  // Declared last so that it is destroyed first, before the context it was built from and the
  // recorder.
  std::unique_ptr<kvalt::Run> run;
};

// The share is cut, not rounded: 2 of 3 is 666.67 and gives 666. At 2500000 the count times 1000
// is 2500000000, more than an int32_t holds, yet 833 must come out.
TEST_P(RunFrameTest, PerMilleIsTruncatedAndZeroWithoutATotal) {
  struct Case {
    int32_t counted, total, per_mille;
  } cases[] = {{1, 3, 333}, {2, 3, 666}, {3, 3, 1000}, {1, 7, 142},
               {1, 0, 0},   {1, 1000000, 0}, {2500000, 3000000, 833}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.counted) + "/" + std::to_string(c.total));
    run->LOC.TOTAL = c.total;
    // CountProgress adds one to the counter before it works out the share, so the counter starts
    // one below the count wanted.
    run->LOC.CONTADOR = c.counted - 1;
    run->CountProgress(" Actualiza el Prestamo P1");
    EXPECT_EQ(glo.TREG, c.per_mille);
    EXPECT_EQ(console.progress.back().per_mille, c.per_mille);
    EXPECT_EQ(console.progress.back().text, " Actualiza el Prestamo P1");
  }
}

TEST_P(RunFrameTest, ProgressTextIsCutTo160) {
  run->ShowProgress(std::string(200, 'x'));
  EXPECT_EQ(glo.NMBEMP.view(), std::string(160, 'x'));
}

TEST_P(RunFrameTest, TraceLinesArePaddedOrCutTo1500AndOnlyWithTheSwitch) {
  run->TraceLine({"EMPLEADO ", "E1"});
  EXPECT_EQ(Count("RRU"), 0);
  run->LOC.DEBUG = 1;
  run->TraceLine({"FILTRADO MSP ", std::string(2000, 's')});
  run->TraceLine({"EMPLEADO ", "E1", " MSP:Acum_Pag ", "150"});
  auto rows = Rows("SELECT LINEA FROM RRU ORDER BY SEC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "FILTRADO MSP " + std::string(1487, 's'));
  // The pieces are joined without separators into 28 bytes, and 1472 blanks fill the line to 1500.
  // The line above it has a 13-byte label, which leaves room for 1487 of the 2000 letters.
  EXPECT_EQ(rows[1][0], "EMPLEADO E1 MSP:Acum_Pag 150" + std::string(1472, ' '));
  // Error lines are written whatever the switch says.
  run->LOC.DEBUG = 0;
  run->ErrorLine({"ERROR REVERSANDO PCD ", "P1"});
  EXPECT_EQ(Count("RRU"), 3);
}

TEST_P(RunFrameTest, TraceInsertLeavesTheOutcomeOfTheOperationBeforeIt) {
  run->LOC.DEBUG = 1;
  Clear(records.MSP);
  records.MSP.N_PRESTAMO = "NADA";
  // No loan has this key, so the read leaves an error text. The trace insert that follows succeeds
  // but must not clear it, or a caller tracing before its error check would miss the failure.
  run->db.GetByKey(Table::MSP, Key::MSPLLAVE);
  ASSERT_NE(run->db.ErrorText(), "");
  run->TraceLine({"EMPLEADO ", "E1"});
  EXPECT_NE(run->db.ErrorText(), "");
  EXPECT_EQ(Count("RRU"), 1);
}

TEST_P(RunFrameTest, StatementIsCutAt10039AndSentClipped) {
  run->SetSql({"SELECT COUNT(*) FROM MSP WHERE MSP.N_PRESTAMO <> ", std::string(12000, ' ')});
  EXPECT_EQ(run->LOC.SQL.view().size(), 10039u);
  // Trailing blanks never reach the database.
  run->SetSql({"SELECT COUNT(*) FROM MSP   "});
  EXPECT_TRUE(run->RunSql(Table::WDUM, Variant::A));
  ASSERT_EQ(recorder->On(Table::WDUM).size(), 1u);
  EXPECT_EQ(recorder->On(Table::WDUM)[0], "SELECT COUNT(*) FROM MSP");
  // A long statement is run exactly as cut.
  std::string where = "SELECT COUNT(*) FROM MSP WHERE MSP.N_PRESTAMO <> ''";
  // The pad brings the text to 10101 bytes, and the cut at 10039 falls inside a column name. Only
  // the recorded text is checked, not whether the statement ran.
  std::string pad;
  while (where.size() + pad.size() < 10100) pad += " OR MSP.N_PRESTAMO <> 'x'";
  run->SetSql({where, pad});
  run->RunSql(Table::WDUM, Variant::A);
  EXPECT_EQ(recorder->On(Table::WDUM)[1], std::string((where + pad).substr(0, 10039)));
}

TEST_P(RunFrameTest, FailureVariantsReportTheirPieces) {
  const std::string sql = "SELECT NO_SUCH FROM MSP";
  // Clears the console first, so each variant is judged by its own output. The extra blank piece
  // shows that the statement is reported without trailing blanks.
  auto fail = [&](Variant v, std::string_view label) {
    console.stops.clear();
    console.clipboard.clear();
    run->SetSql({sql, "  "});
    EXPECT_FALSE(run->RunSql(Table::MSP, v, label));
  };
  fail(Variant::A, "");
  std::string text = run->db.ErrorText(), backend_msg = run->db.BackendMessage();
  ASSERT_NE(text, "");
  EXPECT_EQ(console.stops, (std::vector<std::string>{text + " " + backend_msg}));
  EXPECT_TRUE(console.clipboard.empty());

  // The label goes between the two messages with its own blanks kept, where variant A puts a
  // single blank.
  fail(Variant::B, " LIB  ");
  EXPECT_EQ(console.clipboard, (std::vector<std::string>{sql}));
  EXPECT_EQ(console.stops, (std::vector<std::string>{text + " LIB  " + backend_msg}));

  fail(Variant::C, " MSP ");
  EXPECT_EQ(console.clipboard, (std::vector<std::string>{sql}));
  EXPECT_EQ(console.stops, (std::vector<std::string>{text + " MSP " + backend_msg + " " + sql}));

  int32_t code = 0;
  // This variant writes an error line instead of stopping, even with the trace switch off. The
  // single line found also shows that the variants before it wrote none.
  fail(Variant::D, "");
  code = run->db.ErrorCode();
  EXPECT_TRUE(console.stops.empty());
  auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR DELETE PCID " + sql + " " + text + " " + std::to_string(code));
}

TEST_P(RunFrameTest, JournalStatementsAreBuiltPieceByPiece) {
  request.process = "O'BRIEN";  // a quote in a value must stay inside its literal
  RunKvalt();
  RunReverse();
  const std::string count =
      "SELECT COUNT(*) FROM PCID  WHERE  PCID.PROCESO  = 'O''BRIEN' AND  PCID.TIPO_NOM = '01' "
      "AND  PCID.CLASE_NOM = '01' AND  PCID.ANO = '2026' AND  PCID.MES = '12' AND  "
      "PCID.PERIODO = '1'";
  // The close counts the loans of its two selections with their own
  // conditions before it runs them, for the progress's total.
  const std::string other_loans =
      " SELECT COUNT(*) FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM  <> "
      "'01' AND  EMP.CLASE_NOM <> '01' AND  MSP.IND_PAG   = '1' AND  MSP.TP_AMORTIZA = '        "
      "    '";
  const std::string payroll_loans =
      " SELECT COUNT(*) FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM = "
      "'01' AND  EMP.CLASE_NOM = '01' AND  MSP.TP_AMORTIZA = '            '";
  EXPECT_EQ(recorder->On(Table::WDUM),
            (std::vector<std::string>{"SELECT MAX(PCID.CNSPCID) FROM PCID", other_loans,
                                      payroll_loans, count, count}));
  // Cutting off the head leaves the WHERE clause, which the deletes share. The KVMSP delete finds
  // its rows through PCID, so it would match nothing once the PCID rows were gone.
  const std::string period = count.substr(std::string("SELECT COUNT(*) FROM PCID").size());
  EXPECT_EQ(recorder->On(Table::PCID),
            (std::vector<std::string>{
                "SELECT * FROM PCID" + period,
                "DELETE FROM PCID" + period +
                    " AND  PCID.CIERREDE IN('MSP','BORRAMSP','OTROPAG','PUTLIB','ADDLIB',"
                    "'BORRALIB','ADDPCD','PUTPCD','MSPVACIO')"}));
  // The whole rows kept of removed loans go first, selected by the same period.
  EXPECT_EQ(recorder->On(Table::KVMSP),
            (std::vector<std::string>{"DELETE FROM KVMSP  WHERE  KVMSP.CNSPCID IN (SELECT "
                                      "PCID.CNSPCID FROM PCID" +
                                      period + " AND  PCID.CIERREDE = 'BORRAMSP')"}));
  // Nothing is left, so the CIERREDE values listed in the delete cover every row the run had
  // written.
  EXPECT_EQ(Count("PCID"), 0);
}

KVALT_SCENARIOS(RunFrameTest);

}  // namespace
}  // namespace kvalt::testing
