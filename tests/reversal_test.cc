// The reversal over journals written by hand: each kind undone, its edge
// cases, the order of undo, and what is kept when the entries cannot be read.
#include <gtest/gtest.h>

#include <memory>

#include "fixture.h"
#include "recording_tables.h"

namespace kvalt::testing {
namespace {

class ReversalTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    SeedPeriod();
    recorder = std::make_unique<RecordingTables>(backend->tables());
    layer = recorder.get();
  }
  // A journal entry of the default process and period. `columns` and
  // `values` add payload fields, as SQL.
  void Entry(const std::string& stamp, const std::string& kind, const std::string& columns = "",
             const std::string& values = "") {
    Exec("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO" +
         (columns.empty() ? "" : ", " + columns) + ") VALUES ('CIERRE01', '" + stamp + "', '" +
         kind + "', '01', '01', '2026', '12', '1'" + (values.empty() ? "" : ", " + values) + ")");
  }
  void Installment(const std::string& cuota, double valor, double pagado) {
    Exec(
        "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, VALOR, ACUM_PAG) VALUES "
        "('E1', 'P1', '" +
        cuota + "', 'K01', " + std::to_string(valor) + ", " + std::to_string(pagado) + ")");
  }
  std::unique_ptr<RecordingTables> recorder;
};

TEST_P(ReversalTest, WithoutEntriesOnlyTheCountRuns) {
  RunReverse();
  EXPECT_EQ(recorder->statements.size(), 1u);
  EXPECT_EQ(recorder->statements[0].table, Table::WDUM);
  EXPECT_EQ(glo.TREG, 0);
}

TEST_P(ReversalTest, MarkerAloneIsDeletedWithEmptyEmployeeProgress) {
  Entry("1", "MSPVACIO");
  RunReverse();
  EXPECT_EQ(Count("PCID"), 0);
  bool shown = false;
  for (auto& p : console.progress) shown |= p.text == " Reversa " && p.per_mille == 1000;
  EXPECT_TRUE(shown);
  EXPECT_EQ(report.journal_markers, 1);
}

TEST_P(ReversalTest, LoanColumnsComeBackAndOtherPaymentsOnlyTheIndicator) {
  Exec(
      "INSERT INTO MSP (EMPLEADO, N_PRESTAMO, IND_PAG, F_ULT_DSCTO, ACUM_PAG, F_ULT_INT, MONTO_T, "
      "ACUM_IC, ACUM_SEG, MONTO) VALUES ('E1', 'P1', '1', '2026-12-15', 500, '2026-12-15', 900, "
      "40, 8, 77), ('E2', 'P2', '2', '2026-12-15', 10, " +
      NoDate() + ", 20, 0, 0, 0)");
  Entry("1", "MSP", "EMPLEADO, CNSDEMODULO, IND_PAG, F1, ACUM_PAG, F2, MONTO_T, ACUM_IC, ACUM_SEG",
        "'E1', 'P1', '', '2026-11-30', 400, '2026-11-30', 880, 20, 6");
  Entry("2", "OTROPAG", "EMPLEADO, CNSDEMODULO, IND_PAG, ACUM_PAG", "'E2', 'P2', '1', 999");
  RunReverse();
  EXPECT_EQ(Rows("SELECT N_PRESTAMO, IND_PAG, F_ULT_DSCTO, ACUM_PAG, F_ULT_INT, MONTO_T, ACUM_IC, "
                 "ACUM_SEG, MONTO FROM MSP ORDER BY N_PRESTAMO"),
            (std::vector<std::vector<std::string>>{
                {"P1", "", "2026-11-30", "400", "2026-11-30", "880", "20", "6", "77"},
                {"P2", "1", "2026-12-15", "10", "", "20", "0", "0", "0"}}));
  EXPECT_EQ(Count("PCID"), 0);
}

TEST_P(ReversalTest, KindsAreReadClippedAndInAnyCase) {
  Installment("001", 100, 100);
  Entry("1", "putlib  ", "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, VALOR, ACUM_PAG",
        "'E1', 'P1', '001', 'K01', 100, 30");
  Entry("2", "Viejo", "EMPLEADO", "'E9'");
  RunReverse();
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM LIB"), "30");
  // A kind outside the nine is passed over and stays. The delete names the
  // kinds as the close writes them, so an entry written in lower case by
  // some other writer is undone but stays too.
  EXPECT_EQ(Rows("SELECT CIERREDE FROM PCID ORDER BY CNSPCID"),
            (std::vector<std::vector<std::string>>{{"putlib  "}, {"Viejo"}}));
  EXPECT_EQ(report.journal_entries_of_other_kinds, 1);
}

TEST_P(ReversalTest, RowChangedTwiceEndsAsBeforeTheFirstChange) {
  Installment("001", 100, 100);
  // Two movements paid 60 then 40; written to the table newest first, so
  // that the table's own order cannot decide.
  Entry("2026122200000002", "PUTLIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, VALOR, ACUM_PAG",
        "'E1', 'P1', '001', 'K01', 100, 60");
  Entry("2026122200000001", "PUTLIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, VALOR, ACUM_PAG",
        "'E1', 'P1', '001', 'K01', 100, 0");
  RunReverse();
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM LIB"), "0");
}

TEST_P(ReversalTest, InstallmentKindsAndTheirRowsPresentOrMissing) {
  Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO) VALUES ('E1', 'P1')");
  Installment("001", 100, 100);  // changed by the close
  Installment("013", 40, 0);     // added by the close
  const std::string cols =
      "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, F1, TP_ASOC, CADA_D, F2, CPTO_ASOC, TP_CES, "
      "VALOR, ACUM_PAG, VAL_POR, TP_CUOTA, TP_CPTO, PORCENT";
  Entry("1", "PUTLIB", cols,
        "'E1', 'P1', '001', 'K01', '2026-01-15', 'A', 30, '2026-01-31', 'I01', 'C', 100, 60, "
        "'V', 'R', 'P', 1.5");
  Entry("2", "ADDLIB", cols,
        "'E1', 'P1', '013', 'K01', " + NoDate() + ", '', 0, " + NoDate() +
            ", '', '', 40, 0, '', '', '', 0");
  Entry("3", "BORRALIB", cols,
        "'E1', 'P1', '002', 'K01', '2026-02-15', '', 0, " + NoDate() +
            ", '', '', 100, 0, '', '', '', 0");
  RunReverse();
  const std::string all =
      "SELECT EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, TP_ASOC, CADA_D, FECHA_COBRO, "
      "CPTO_ASOC, TP_CES, VALOR, ACUM_PAG, VAL_POR, TP_CUOTA, TP_CPTO, PORCENT FROM LIB ORDER BY "
      "CUOTA_P";
  const std::vector<std::vector<std::string>> expected = {
      {"E1", "P1", "001", "K01", "2026-01-15", "A", "30", "2026-01-31", "I01", "C", "100", "60",
       "V", "R", "P", "1.5"},
      {"E1", "P1", "002", "K01", "2026-02-15", "", "0", "", "", "", "100", "0", "", "", "", "0"}};
  EXPECT_EQ(Rows(all), expected);

  // The same entries undone again, as after a delete that failed: the added
  // installment is not there, the removed one is, and the rows stay.
  Entry("1", "PUTLIB", cols,
        "'E1', 'P1', '001', 'K01', '2026-01-15', 'A', 30, '2026-01-31', 'I01', 'C', 100, 60, "
        "'V', 'R', 'P', 1.5");
  Entry("2", "ADDLIB", cols,
        "'E1', 'P1', '013', 'K01', " + NoDate() + ", '', 0, " + NoDate() +
            ", '', '', 40, 0, '', '', '', 0");
  Entry("3", "BORRALIB", cols,
        "'E1', 'P1', '002', 'K01', '2026-02-15', '', 0, " + NoDate() +
            ", '', '', 999, 0, '', '', '', 0");
  report = RunReport{};
  RunReverse();
  EXPECT_EQ(Rows(all), expected);
  // Each row already as its entry holds it: nothing to undo, nothing
  // missing.
  EXPECT_EQ(report.journal_entries_already_as_journalled,
            (std::map<std::string, int64_t>{{"ADDLIB", 1}, {"BORRALIB", 1}, {"PUTLIB", 1}}));
  EXPECT_EQ(report.journal_entries_passed_over, (std::map<std::string, int64_t>{}));
  EXPECT_EQ(report.journal_entries_undone, (std::map<std::string, int64_t>{}));

  // An installment to put back that someone deleted since: its row is
  // missing, a finding apart from the rows already as journalled.
  Exec("DELETE FROM LIB WHERE CUOTA_P = '001'");
  Entry("1", "PUTLIB", cols,
        "'E1', 'P1', '001', 'K01', '2026-01-15', 'A', 30, '2026-01-31', 'I01', 'C', 100, 60, "
        "'V', 'R', 'P', 1.5");
  Entry("2", "ADDLIB", cols,
        "'E1', 'P1', '013', 'K01', " + NoDate() + ", '', 0, " + NoDate() +
            ", '', '', 40, 0, '', '', '', 0");
  report = RunReport{};
  RunReverse();
  EXPECT_EQ(report.journal_entries_passed_over, (std::map<std::string, int64_t>{{"PUTLIB", 1}}));
  EXPECT_EQ(report.journal_entries_already_as_journalled,
            (std::map<std::string, int64_t>{{"ADDLIB", 1}}));
}

TEST_P(ReversalTest, LoanAccountEntries) {
  Exec(
      "INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, ANO_PRO, MES_PRO, PERIODO, "
      "SLD_INI, VLR_DBT, VLR_CRD, VLR_INT) VALUES "
      "('01', '01', 'E1', 'P1', '2026', '12', '1', 555, 10, 20, 30), "
      "('01', '01', 'E2', 'P2', '2026', '12', '1', 0, 1, 2, 3)");
  Entry("1", "PUTPCD", "EMPLEADO, CNSDEMODULO, VLR_DBT, VLR_CRD, VLR_INT", "'E1', 'P1', 1, 2, 3");
  Entry("2", "ADDPCD", "EMPLEADO, CNSDEMODULO", "'E2', 'P2'");
  Entry("3", "ADDPCD", "EMPLEADO, CNSDEMODULO", "'E3', 'P3'");  // its row was never made
  RunReverse();
  // Only the three amounts come back; the opening balance keeps its value.
  EXPECT_EQ(Rows("SELECT EMPLEADO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT FROM PCD"),
            (std::vector<std::vector<std::string>>{{"E1", "555", "1", "2", "3"}}));
  EXPECT_EQ(TraceLines(),
            (std::vector<std::string>{"ERROR REVERSANDO PCD P3 ANO MES PERIODO 2026121"}));
  EXPECT_EQ(Count("PCID"), 0);
}

// A removed loan comes back from the whole row the close kept under its
// entry's stamp; from its history row when the journal was written before
// such rows were kept; not at all when it has neither. Its installments'
// entries are newer than its own, so they are undone first: each goes back
// as the journal holds it, at its turn, so that an older entry of it finds
// it there. A loan that cannot come back is an undo not done: every entry
// is kept, its installments are told as standing without it, and the
// reversal run again once the loan's row is back finishes.
TEST_P(ReversalTest, RemovedLoansComeBackFromTheirKeptRowElseTheirHistoryRow) {
  // P0: its whole row kept, and a history row that differs from it.
  Exec("INSERT INTO KVMSP (CNSPCID, EMPLEADO, N_PRESTAMO, MONTO_T, DESTINO, CDG_AUTORIZA, "
       "HORA_MODIFICA) VALUES ('10', 'E0', 'P0', 1234, 'auto', 'AUT-7', 99)");
  Exec("INSERT INTO HIP (EMPLEADO, N_PRESTAMO, MONTO_T, DESTINO) VALUES ('E0', 'P0', 1, 'viejo')");
  Entry("10", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E0', 'P0'");
  Entry("11", "BORRALIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR", "'E0', 'P0', '001', 70");
  // P1: a history row only.
  Exec(
      "INSERT INTO HIP (EMPLEADO, N_PRESTAMO, MONTO_T, F_APROBACION, TOPE_DSCTO, HORA_MODIFICA, "
      "DESTINO) VALUES ('E1', 'P1', 900, '2025-05-05', 250, 42, 'vivienda')");
  Entry("20", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E1', 'P1'");
  Entry("21", "BORRALIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR", "'E1', 'P1', '001', 100");
  // P2: neither. An earlier run of the period paid 5 on its installment
  // 001, which held nothing paid before it.
  const std::string lib = "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, F1, VALOR, ACUM_PAG";
  Entry("25", "PUTLIB", lib, "'E2', 'P2', '001', 'K01', '2026-03-15', 50, 0");
  Entry("30", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E2', 'P2'");
  Entry("31", "BORRALIB", lib, "'E2', 'P2', '001', 'K01', '2026-03-15', 50, 5");
  Entry("32", "BORRALIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR", "'E2', 'P2', '002', 50");
  // The whole row kept for an entry of another period stays with it.
  Exec("INSERT INTO KVMSP (CNSPCID, EMPLEADO, N_PRESTAMO) VALUES ('40', 'E4', 'P4')");
  Exec("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, "
       "EMPLEADO, CNSDEMODULO) VALUES ('CIERRE01', '40', 'BORRAMSP', '01', '01', '2026', '12', "
       "'2', 'E4', 'P4')");
  RunReverse();
  EXPECT_EQ(Rows("SELECT EMPLEADO, N_PRESTAMO, MONTO_T, F_APROBACION, TOPE_DSCTO, HORA_MODIFICA, "
                 "DESTINO, CDG_AUTORIZA FROM MSP ORDER BY N_PRESTAMO"),
            (std::vector<std::vector<std::string>>{
                {"E0", "P0", "1234", "", "0", "99", "auto", "AUT-7"},
                {"E1", "P1", "900", "2025-05-05", "250", "42", "vivienda", ""}}));
  // Every installment back as its oldest entry holds it, P2's too.
  const std::vector<std::vector<std::string>> installments = {{"P0", "001", "70", "0"},
                                                              {"P1", "001", "100", "0"},
                                                              {"P2", "001", "50", "0"},
                                                              {"P2", "002", "50", "0"}};
  const std::string read_installments =
      "SELECT N_PRESTAMO, CUOTA_P, VALOR, ACUM_PAG FROM LIB ORDER BY N_PRESTAMO, CUOTA_P";
  EXPECT_EQ(Rows(read_installments), installments);
  EXPECT_EQ(report.journal_entries_undone["BORRAMSP"], 2);
  EXPECT_EQ(report.journal_entries_undone["BORRALIB"], 4);
  EXPECT_EQ(report.journal_entries_undone["PUTLIB"], 1);
  EXPECT_EQ(report.journal_entries_passed_over.count("BORRAMSP"), 0u);
  EXPECT_EQ(report.loans_not_recreated, 1);
  EXPECT_EQ(report.installments_without_loan, 2);
  // The loan that did not come back is a failed step, with what stands.
  ASSERT_EQ(console.stops.size(), 1u);
  for (const char* says : {"loan P2 of employee E2", "cannot be re-created", "journal entry 30",
                           "KVMSP", "HIP", "journal entries are kept"})
    EXPECT_NE(console.stops[0].find(says), std::string::npos) << says << ": " << console.stops[0];
  // Its installments are told with what their entries hold.
  std::string told;
  for (const std::string& m : console.messages)
    if (m.find("stand without it") != std::string::npos) told += m;
  for (const char* says :
       {"2 installment(s) were put back as the journal holds them", "kvalt check names them",
        "installment 001 of loan P2 of employee E2: concept K01, due 2026-03-15, value 50, paid 5 "
        "(journal entry 31)",
        "installment 002 of loan P2"})
    EXPECT_NE(told.find(says), std::string::npos) << says << ": " << told;
  // Tracing is off: nothing goes to the trace.
  EXPECT_EQ(TraceLines(), std::vector<std::string>{});
  // Nothing is deleted: the entries and the whole rows kept are all there.
  EXPECT_EQ(Count("PCID"), 9);
  EXPECT_EQ(Count("KVMSP"), 2);

  // Once the loan's row is back, the reversal run again finishes, and puts
  // nothing back a second time.
  Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, MONTO_T) VALUES ('E2', 'P2', 100)");
  console.stops.clear();
  console.messages.clear();
  report = RunReport{};
  RunReverse();
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  EXPECT_EQ(report.loans_not_recreated, 0);
  EXPECT_EQ(report.installments_without_loan, 0);
  EXPECT_EQ(Rows(read_installments), installments);
  EXPECT_EQ(Count("MSP"), 3);
  EXPECT_EQ(Rows("SELECT CNSPCID FROM KVMSP"), (std::vector<std::vector<std::string>>{{"40"}}));
  EXPECT_EQ(Rows("SELECT CNSPCID FROM PCID"), (std::vector<std::vector<std::string>>{{"40"}}));
}

// An installment whose loan is not in the journal at all (a journal written
// by hand) goes back as the journal holds it, told as standing without its
// loan; nothing of it failed, and the entry goes with the others.
TEST_P(ReversalTest, InstallmentOfALoanThatIsNotThereGoesBackAndIsTold) {
  Entry("1", "BORRALIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, VALOR",
        "'E7', 'P7', '003', 'K01', 80");
  RunReverse();
  EXPECT_EQ(Rows("SELECT EMPLEADO, N_PRESTAMO, CUOTA_P, VALOR FROM LIB"),
            (std::vector<std::vector<std::string>>{{"E7", "P7", "003", "80"}}));
  EXPECT_EQ(report.installments_without_loan, 1);
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  ASSERT_EQ(console.messages.size(), 1u);
  EXPECT_NE(console.messages[0].find("installment 003 of loan P7 of employee E7"),
            std::string::npos)
      << console.messages[0];
  EXPECT_EQ(TraceLines(), std::vector<std::string>{});
  EXPECT_EQ(Count("PCID"), 0);
}

// The whole rows kept and the entries go together: a delete of the rows
// that fails keeps the entries too, and the next reversal finishes.
TEST_P(ReversalTest, KeptRowsAndEntriesStayTogetherWhenTheirDeleteFails) {
  Exec("INSERT INTO KVMSP (CNSPCID, EMPLEADO, N_PRESTAMO, MONTO_T) VALUES ('1', 'E1', 'P1', 800)");
  Entry("1", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E1', 'P1'");
  Entry("2", "BORRALIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR", "'E1', 'P1', '001', 100");
  recorder->refuse = [](Table t, std::string_view sql) {
    return t == Table::KVMSP && sql.substr(0, 6) == "DELETE";
  };
  RunReverse();
  recorder->refuse = nullptr;
  ASSERT_EQ(console.stops.size(), 1u);
  for (const char* says : {"KVMSP", "failed", "journal entries are kept"})
    EXPECT_NE(console.stops[0].find(says), std::string::npos) << says << ": " << console.stops[0];
  EXPECT_EQ(Count("PCID"), 2);
  EXPECT_EQ(Count("KVMSP"), 1);
  EXPECT_EQ(Rows("SELECT N_PRESTAMO, MONTO_T FROM MSP"),
            (std::vector<std::vector<std::string>>{{"P1", "800"}}));
  EXPECT_EQ(Count("LIB"), 1);

  console.stops.clear();
  RunReverse();
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Count("KVMSP"), 0);
  EXPECT_EQ(Rows("SELECT N_PRESTAMO, MONTO_T FROM MSP"),
            (std::vector<std::vector<std::string>>{{"P1", "800"}}));
  EXPECT_EQ(Count("LIB"), 1);
}

TEST_P(ReversalTest, RebuiltLoanTakesNothingFromTheLoanInTheBufferBefore) {
  // The loan read just before the rebuild has an authorisation code; the
  // rebuilt loan, whose history has no such column, must not inherit it.
  Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CDG_AUTORIZA) VALUES ('E0', 'P0', 'AUT-OTRO')");
  Exec("INSERT INTO HIP (EMPLEADO, N_PRESTAMO) VALUES ('E1', 'P1')");
  Entry("2", "MSP", "EMPLEADO, CNSDEMODULO", "'E0', 'P0'");
  Entry("1", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E1', 'P1'");
  RunReverse();
  EXPECT_EQ(Value("SELECT CDG_AUTORIZA FROM MSP WHERE N_PRESTAMO = 'P1'"), "");
}

TEST_P(ReversalTest, UnreadableEntriesAreKeptNotDeleted) {
  Installment("001", 100, 100);
  Entry("1", "PUTLIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR, ACUM_PAG",
        "'E1', 'P1', '001', 100, 0");
  recorder->refuse = [](Table t, std::string_view sql) {
    return t == Table::PCID && sql.substr(0, 8) == "SELECT *";
  };
  RunReverse();
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_NE(console.stops[0].find("nothing was undone and the entries are kept"), std::string::npos)
      << console.stops[0];
  EXPECT_EQ(Count("PCID"), 1);
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM LIB"), "100");
  EXPECT_TRUE(report.journal_kept);
}

// A read that fails (the database locked past the wait) is no absence: the
// entry is not passed over, every entry of the period is kept, and the next
// reversal, once the cause is gone, undoes them all.
TEST_P(ReversalTest, AFailedReadKeepsEveryEntryForTheNextReversal) {
  struct Case {
    Table table;
    int nth;  // the read of that table that fails, counted from 1
    const char* what;
  };
  const Case cases[] = {
      {Table::WDUM, 1, "the count of the period's entries"},
      {Table::PCID, 2, "the selection of the entries, broken off"},
      {Table::PCID, 6, "an entry read again by its stamp"},
      {Table::MSP, 1, "the loan of an MSP entry"},
      {Table::KVMSP, 1, "the whole row kept of a removed loan"},
      {Table::HIP, 1, "the history row of a removed loan"},
      {Table::LIB, 1, "the installment of a PUTLIB entry"},
      {Table::PCD, 1, "the account row of a PUTPCD entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* t : {"MSP", "HIP", "LIB", "PCD", "PCID", "RRU", "KVMSP"})
      Exec(std::string("DELETE FROM ") + t);
    Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, ACUM_PAG) VALUES ('E1', 'P1', 500)");
    Installment("001", 100, 100);
    Exec(
        "INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, ANO_PRO, MES_PRO, PERIODO, "
        "VLR_DBT) VALUES ('01', '01', 'E1', 'P1', '2026', '12', '1', 10)");
    Exec("INSERT INTO HIP (EMPLEADO, N_PRESTAMO, MONTO_T) VALUES ('E2', 'P2', 900)");
    Entry("1", "BORRAMSP", "EMPLEADO, CNSDEMODULO", "'E2', 'P2'");
    Entry("2", "PUTPCD", "EMPLEADO, CNSDEMODULO, VLR_DBT", "'E1', 'P1', 1");
    Entry("3", "PUTLIB", "EMPLEADO, CNSDEMODULO, CUOTA_P, VALOR, ACUM_PAG",
          "'E1', 'P1', '001', 100, 60");
    Entry("4", "MSP", "EMPLEADO, CNSDEMODULO, ACUM_PAG", "'E1', 'P1', 400");

    recorder->fail_read = [table = c.table, nth = c.nth, n = 0](Table t) mutable {
      return t == table && ++n == nth;
    };
    console.stops.clear();
    RunReverse();
    recorder->fail_read = nullptr;
    const std::string told = console.stops.empty() ? "" : console.stops[0];
    EXPECT_NE(told.find("database is locked"), std::string::npos) << told;
    EXPECT_EQ(Count("PCID"), 4);

    console.stops.clear();
    RunReverse();
    EXPECT_EQ(console.stops, std::vector<std::string>{});
    EXPECT_EQ(Count("PCID"), 0);
    EXPECT_EQ(Rows("SELECT N_PRESTAMO, ACUM_PAG FROM MSP ORDER BY N_PRESTAMO"),
              (std::vector<std::vector<std::string>>{{"P1", "400"}, {"P2", "0"}}));
    EXPECT_EQ(Value("SELECT ACUM_PAG FROM LIB"), "60");
    EXPECT_EQ(Value("SELECT VLR_DBT FROM PCD"), "1");
  }
}

KVALT_SCENARIOS(ReversalTest);

}  // namespace
}  // namespace kvalt::testing
