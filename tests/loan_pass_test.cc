// The loan pass: one loan closed end to end, which loans are kept, removed
// or passed over and in what order, the progress and trace of the pass, and
// what a failed statement of the close shows and leaves.
#include <gtest/gtest.h>

#include <functional>

#include "close_fixture.h"

namespace kvalt::testing {
namespace {

class LoanPassTest : public CloseScenario {
 protected:
  // Runs the close with the first statement on `t` that starts with
  // `starts` refused, and checks the stop it brings by its variant: the
  // label's (and the statement copied for the user) or variant A's. With
  // `alone`, that stop must be the run's only one. The run goes on.
  void ExpectStopByVariant(Table t, const char* starts, const char* label, bool shows_statement,
                           bool alone) {
    const auto [text, backend_says] = InjectedFailure();
    std::string failed;
    faults->refuse = [&](Table on, std::string_view sql) {
      if (on != t || sql.substr(0, std::string_view(starts).size()) != starts) return false;
      failed = sql;
      return true;
    };
    RunKvalt();
    faults->refuse = nullptr;
    ASSERT_FALSE(failed.empty());
    if (alone)
      ASSERT_EQ(console.stops.size(), 1u);
    else
      ASSERT_GE(console.stops.size(), 1u);
    std::string expected = label ? text + label + backend_says : text + " " + backend_says;
    if (shows_statement) expected += " " + failed;
    EXPECT_EQ(console.stops[0], expected);
    EXPECT_EQ(console.clipboard,
              label ? std::vector<std::string>{failed} : std::vector<std::string>{});
    EXPECT_FALSE(report.ended_by_user);
    EXPECT_EQ(console.progress.back().text, "");
  }

  std::string Selection() {
    return " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM = " +
           Q("01") + " AND " + " EMP.CLASE_NOM = " + Q("01") + " AND " +
           " MSP.TP_AMORTIZA = " + Q("            ") +
           " ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO";
  }
  std::string Movements(const std::string& loan, const std::string& emp) {
    return "SELECT * FROM MLQ  WHERE  MLQ.N_PRESTAMO = " + Q(loan) + " AND " +
           " MLQ.ESTADO   = " + Q(" ") + " AND " + " MLQ.EMPLEADO = " + Q(emp) + " AND " +
           " MLQ.TIPO_NOM    = " + Q("01") + " AND " + " MLQ.CLASE_NOM   = " + Q("01") +
           " AND " + " MLQ.ANO     = " + Q("2026") + " AND " + " MLQ.MES     = " + Q("12") +
           " AND " + " MLQ.PERIODO = " + Q("1");
  }
  std::string Installments(const std::string& concept_code, const std::string& assoc = "") {
    return "Select * from LIB  WHERE  LIB.EMPLEADO = " + Q("E1") + " AND " +
           " LIB.N_PRESTAMO = " + Q("P1") + " AND " + " LIB.CONCEPTO = " + Q(concept_code) +
           " AND " + " LIB.CPTO_ASOC = " + Q(assoc) + " AND " + " LIB.TP_CUOTA = " + Q("1") +
           " ORDER BY LIB.FECHA";
  }
};

TEST_P(LoanPassTest, OneLoanWithCapitalAndInterestIsClosedAndJournalled) {
  SeedOneLoanDue();
  Exec("UPDATE PMP SET GEN_AUX = 'G'");
  RunKvalt();

  RowMap m = One(Table::MSP, "N_PRESTAMO = 'P1'");
  EXPECT_DOUBLE_EQ(D(m["ACUM_PAG"]), 580);  // 400 + capital 150 + interest 30
  EXPECT_DOUBLE_EQ(D(m["MONTO_T"]), 1030);
  EXPECT_DOUBLE_EQ(D(m["ACUM_IC"]), 80);
  EXPECT_EQ(m["F_ULT_DSCTO"], "2026-12-15");
  EXPECT_EQ(m["F_ULT_INT"], "2026-12-15");
  EXPECT_DOUBLE_EQ(D(m["MONTO"]), 1000);
  EXPECT_DOUBLE_EQ(D(m["ACUM_SEG"]), 0);
  EXPECT_EQ(m["IND_PAG"], "");
  EXPECT_EQ(m["CDG_AUTORIZA"], "AUT-P1");

  // Capital pays the oldest open installments; interest its own.
  auto lib = Read(Table::LIB, "", "CUOTA_P");
  ASSERT_EQ(lib.size(), 4u);
  EXPECT_DOUBLE_EQ(D(lib[0]["ACUM_PAG"]), 100);
  EXPECT_DOUBLE_EQ(D(lib[1]["ACUM_PAG"]), 100);
  EXPECT_DOUBLE_EQ(D(lib[2]["ACUM_PAG"]), 50);
  EXPECT_DOUBLE_EQ(D(lib[3]["ACUM_PAG"]), 30);

  // The history row holds the loan as posted.
  RowMap h = One(Table::HIP, "N_PRESTAMO = 'P1'");
  EXPECT_DOUBLE_EQ(D(h["ACUM_PAG"]), 580);
  EXPECT_DOUBLE_EQ(D(h["MONTO_T"]), 1030);
  EXPECT_EQ(h["F_ULT_INT"], "2026-12-15");
  EXPECT_EQ(h["OBSERVACION"], "loan P1");

  auto j = Journal();
  ASSERT_EQ(JournalKinds(), (std::vector<std::string>{"PUTLIB P1 002", "PUTLIB P1 003",
                                                      "PUTLIB P1 004", "MSP P1", "ADDPCD P1"}));
  // Each installment entry holds the row before its change.
  EXPECT_EQ(j[0]["EMPLEADO"], "E1");
  EXPECT_EQ(j[0]["CONCEPTO"], "K1");
  EXPECT_EQ(j[0]["F1"], "2026-12-15");
  EXPECT_EQ(j[0]["F2"], "2026-12-15");
  EXPECT_DOUBLE_EQ(D(j[0]["VALOR"]), 100);
  EXPECT_DOUBLE_EQ(D(j[0]["ACUM_PAG"]), 0);
  EXPECT_EQ(j[0]["TP_CUOTA"], "1");
  EXPECT_EQ(j[0]["TP_CES"], "C");
  EXPECT_EQ(j[0]["TP_CPTO"], "X");
  EXPECT_EQ(j[0]["CADA_D"], "15");
  EXPECT_EQ(j[2]["CONCEPTO"], "I1");
  EXPECT_DOUBLE_EQ(D(j[2]["VALOR"]), 30);
  // The loan entry holds the loan before the postings.
  RowMap e = j[3];
  EXPECT_EQ(e["EMPLEADO"], "E1");
  EXPECT_EQ(e["IND_PAG"], "");
  EXPECT_EQ(e["F1"], "2026-11-30");
  EXPECT_EQ(e["F2"], "2026-11-30");
  EXPECT_DOUBLE_EQ(D(e["ACUM_PAG"]), 400);
  EXPECT_DOUBLE_EQ(D(e["MONTO_T"]), 1000);
  EXPECT_DOUBLE_EQ(D(e["ACUM_SEG"]), 0);
  EXPECT_DOUBLE_EQ(D(e["ACUM_IC"]), 50);
  EXPECT_EQ(e["CUOTA_P"], "");
  EXPECT_EQ(e["CONCEPTO"], "");
  EXPECT_DOUBLE_EQ(D(e["VALOR"]), 0);
  for (auto& r : j) {
    EXPECT_EQ(r["PROCESO"], "CIERRE01");
    EXPECT_EQ(r["PERIODO"], "1");
    EXPECT_EQ(r["USUARIO"], "ana");
  }

  // The period's account row takes the capital and interest posted.
  RowMap pcd = One(Table::PCD, "N_PRESTAMO = 'P1'");
  EXPECT_DOUBLE_EQ(D(pcd["VLR_CRD"]), 150);
  EXPECT_DOUBLE_EQ(D(pcd["VLR_INT"]), 30);

  EXPECT_EQ(report.loans_processed, 1);
  EXPECT_EQ(report.loans_changed, 1);
  EXPECT_EQ(report.installments_changed, 3);
  EXPECT_EQ(report.journal_entries["MSP"], 1);
  EXPECT_EQ(report.journal_entries.count("MSPVACIO"), 0u);

  // Every statement of the pass, as built from its pieces.
  EXPECT_EQ(Statements(Table::CMP),
            (std::vector<std::string>{" SELECT * FROM CMP  ORDER BY CMP.CLASE_PRE"}));
  ASSERT_FALSE(Statements(Table::MSP).empty());
  EXPECT_EQ(Statements(Table::MSP).back(), Selection());
  EXPECT_EQ(Statements(Table::MLQ), (std::vector<std::string>{Movements("P1", "E1")}));
  EXPECT_EQ(Statements(Table::LIB),
            (std::vector<std::string>{Installments("K1"), Installments("I1")}));
}

TEST_P(LoanPassTest, TraceOfOneLoan) {
  SeedOneLoanDue();
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();
  std::vector<std::string> expected = {
      "PCI:REVERSAR 0",
      " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO K1 QCMP:TIPO K",
      " CARGA QCMP, QCMP:CLASE_PRE LIB QCMP:CONCEPTO I1 QCMP:TIPO I",
      "FILTRADO MSP " + Selection(),
      "EMPLEADO E1 MSP:Acum_Pag 400 MSP:Monto_T 1000",
      "ESTADO  PMP:DEL_PREST S",
      "Glo:TipNmn N MSP:Ind_Pag  PMP:Gen_Aux",
      " FILTRO MLQ " + Movements("P1", "E1"),
      " QCMP:CLASE_PRE LIB QCMP:CONCEPTO K1 VALOR 150 MSP:CLASE_PRE LIB MLQ:CONCEPTO K1",
      " QCMP:TIPO K VALOR 150",
      " QCMP:CLASE_PRE LIB QCMP:CONCEPTO I1 VALOR 30 MSP:CLASE_PRE LIB MLQ:CONCEPTO I1",
      " QCMP:TIPO I VALOR 30",
      " WVALOR[1] 150 WVALOR[2] 0 WVALOR[3] 30 WVALOR[4] 0 WVALOR[5] 0",
      " KAPITAL WVALOR[1] 150 MSP:F_Ult_Dscto 15.12.2026 MSP:Acum_Pag 550",
      " INTERESES WVALOR[3] 30 MSP:F_Ult_int 15.12.2026 MSP:Acum_Pag 580 MSP:Monto_T 1030",
      // The snapshot, not the posted values.
      " MODIFICA MSP, EMPLEADO E1 MSP:N_PRESTAMO P1 LOC:IND_PAG  LOC:F_Ult_Dscto 30.11.2026 "
      "LOC:Acum_Pag 400 LOC:Monto_T 1000 LOC:Acum_Seg 0 PMP:Gen_Aux",
      "VA A CONTARPCID",
      "FINALIZO"};
  EXPECT_EQ(TraceLines(), expected);
}

// Paid off (also both 0 and paid beyond the total): removed before the
// employee is read. An employee that cannot be fetched: passed over, not
// counted. Inactive employee: counted, then removed only under "S".
TEST_P(LoanPassTest, WhichLoansAreRemovedProcessedOrPassedOver) {
  struct Case {
    const char* del_prest;
    bool inactive_removed;
  } cases[] = {{"S", true}, {"S ", true}, {"s", false}, {"N", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("DEL_PREST '") + c.del_prest + "'");
    Wipe(c.del_prest);
    for (const char* e : {"E0", "E1", "E2", "E3", "E4", "E5"}) Employee(e);
    Employee("E6", "R");
    Class("LIB", "K1");
    AddLoan({.emp = "E0", .loan = "P0", .monto_t = 0, .acum_pag = 0});
    AddLoan({.emp = "E1", .loan = "P1", .monto_t = 500, .acum_pag = 500});
    AddLoan({.emp = "E2", .loan = "P2", .monto_t = 500, .acum_pag = 600});
    AddLoan({.emp = "E3", .loan = "P3", .monto_t = 500, .acum_pag = 499.99});
    AddLoan({.emp = "E4", .loan = "P4"});
    AddLoan({.emp = "E5", .loan = "P5"});
    AddLoan({.emp = "E6", .loan = "P6"});
    AddInstallment({.cuota = "001", .emp = "E1", .loan = "P1"});
    faults->fail_fetch = [this](Table t) {
      return t == Table::EMP && records.EMP.EMPLEADO.view() == "E4";
    };
    RunKvalt();
    faults->fail_fetch = nullptr;

    std::vector<std::string> kinds = {"BORRAMSP P0", "BORRAMSP P1", "BORRALIB P1 001",
                                      "BORRAMSP P2"};
    if (c.inactive_removed) kinds.push_back("BORRAMSP P6");
    EXPECT_EQ(JournalKinds(), kinds);
    std::vector<std::vector<std::string>> left = {{"P3"}, {"P4"}, {"P5"}};
    if (!c.inactive_removed) left.push_back({"P6"});
    EXPECT_EQ(Rows("SELECT N_PRESTAMO FROM MSP ORDER BY N_PRESTAMO"), left);
    // Only processed loans are mirrored; the one passed over is not.
    std::vector<std::vector<std::string>> mirrored = {{"P3"}, {"P5"}};
    if (!c.inactive_removed) mirrored.push_back({"P6"});
    EXPECT_EQ(Rows("SELECT N_PRESTAMO FROM HIP ORDER BY N_PRESTAMO"), mirrored);

    // Every selected loan is counted, removed or passed over too; the text
    // is shown for the loans whose employee was found after the paid-off
    // test.
    std::vector<std::string> texts;
    std::vector<int32_t> per_mille;
    for (auto& p : console.progress) {
      texts.push_back(p.text);
      per_mille.push_back(p.per_mille);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"", "0", " Actualiza el Prestamo P3",
                                               " Actualiza el Prestamo P5",
                                               " Actualiza el Prestamo P6", ""}));
    EXPECT_EQ(per_mille[1], 0);
    EXPECT_EQ(per_mille[2], 571);  // 4 of the 7 selected: P0 to P2 went before it
    EXPECT_EQ(glo.TREG, 1000);     // the pass ends at its total
    EXPECT_EQ(report.loans_removed_paid_off, 3);
    EXPECT_EQ(report.loans_removed_inactive, c.inactive_removed ? 1 : 0);
    EXPECT_EQ(report.loans_processed, c.inactive_removed ? 2 : 3);
  }
}

// The count of the loans and their selection are two statements: a loan
// another run removes between them (a partition closing beside this one)
// leaves the selection short of the count. The finished pass still ends
// at 100% of what it went through, as the command's display shows it.
TEST_P(LoanPassTest, APassEndsAtTheLoansItSelectedNotAtTheirEarlierCount) {
  for (const char* e : {"E1", "E2", "E3"}) Employee(e);
  Class("LIB", "K1");
  AddLoan({.emp = "E1", .loan = "P1"});
  AddLoan({.emp = "E2", .loan = "P2"});
  AddLoan({.emp = "E3", .loan = "P3"});
  struct Shown {
    int32_t counted, total;
  };
  std::vector<Shown> shown;
  struct Counting final : public Console {
    std::vector<Shown>* into;
    void Refresh(const Globals&) override {}
    void Progress(const Globals&, int32_t counted, int32_t total) override {
      into->push_back({counted, total});
    }
    bool StopWithMessage(std::string_view) override { return false; }
    void ShowMessage(std::string_view) override {}
    void CopyToClipboard(std::string_view) override {}
  } counting;
  counting.into = &shown;
  faults->refuse = [this](Table t, std::string_view sql) {
    // The pass's own selection (the marking of other payments selects
    // other payrolls' loans, "TIPO_NOM  <>").
    if (t == Table::MSP && sql.find(" SELECT * FROM MSP,EMP ") == 0 &&
        sql.find("EMP.TIPO_NOM = ") != std::string_view::npos) {
      EXPECT_EQ(backend->Exec("DELETE FROM MSP WHERE N_PRESTAMO = 'P2'"), "");
    }
    return false;
  };
  ASSERT_EQ(PrepareHostRows(Layer(), records, glo, request), "");
  HostContext ctx = Context();
  ctx.console = &counting;
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  faults->refuse = nullptr;
  EXPECT_EQ(report.loans_selected, 2);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().counted, 2);
  EXPECT_EQ(shown.back().total, 2);
  EXPECT_EQ(glo.TREG, 1000);
}

// The selection takes the loans of employees of the payroll being closed
// with a blank amortisation type, by class, employee and loan number.
TEST_P(LoanPassTest, SelectionAndOrder) {
  Employee("E1");
  Employee("E2");
  Employee("X1", "", "02", "02");
  Employee("X2", "", "01", "02");
  Employee("X3", "", "02", "01");
  Class("AAA", "K1");
  Class("BBB", "K1");
  AddLoan({.emp = "E2", .loan = "P1", .clase = "AAA"});
  AddLoan({.emp = "E1", .loan = "P9", .clase = "BBB"});
  AddLoan({.emp = "E1", .loan = "P3", .clase = "AAA"});
  AddLoan({.emp = "E1", .loan = "P2", .clase = "AAA"});
  // Paid off, so touching them would remove them.
  AddLoan({.emp = "X1", .loan = "Q1", .acum_pag = 1000});
  AddLoan({.emp = "X2", .loan = "Q2", .acum_pag = 1000});
  AddLoan({.emp = "X3", .loan = "Q3", .acum_pag = 1000});
  AddLoan({.emp = "E1", .loan = "Q4", .acum_pag = 1000, .tp_amortiza = "F"});
  RunKvalt();
  std::vector<std::string> texts;
  for (auto& p : console.progress) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "", "0", " Actualiza el Prestamo P2", " Actualiza el Prestamo P3",
                       " Actualiza el Prestamo P1", " Actualiza el Prestamo P9", ""}));
  EXPECT_EQ(Count("MSP"), 8);
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"MSPVACIO "}));
}

// The selection stays open while its current row is written or deleted:
// the loans after a removal and after a write-back are still closed.
TEST_P(LoanPassTest, RemovalInTheMiddleOfThePass) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({.loan = "P1"});
  AddLoan({.loan = "P2", .acum_pag = 1000});
  AddLoan({.loan = "P3"});
  AddLoan({.loan = "P4"});
  for (const char* loan : {"P1", "P2", "P3", "P4"})
    AddInstallment({.cuota = "001", .loan = loan});
  AddInstallment({.cuota = "002", .fecha = "2026-11-30", .loan = "P2"});
  for (const char* loan : {"P1", "P3", "P4"}) AddMovement({.valor = 60, .loan = loan});
  RunKvalt();
  EXPECT_EQ(JournalKinds(),
            (std::vector<std::string>{"PUTLIB P1 001", "MSP P1", "BORRAMSP P2",
                                      "BORRALIB P2 002", "BORRALIB P2 001", "PUTLIB P3 001",
                                      "MSP P3", "PUTLIB P4 001", "MSP P4"}));
  for (const char* loan : {"P1", "P3", "P4"})
    EXPECT_DOUBLE_EQ(D(Value(std::string("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = '") +
                             loan + "'")),
                     460);
  EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P2'"), 0);
  EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P2'"), 0);
}

// Nothing posted: the loan is mirrored, but neither journalled nor written.
TEST_P(LoanPassTest, UnchangedLoanIsMirroredButNotJournalled) {
  Employee("E1");
  Class("LIB", "K1", "", "", "IM1");
  AddLoan({});
  AddInstallment({.cuota = "001", .concepto = "IM1"});
  AddMovement({.concepto = "IM1", .valor = 25});  // summed, spread, never posted
  AddMovement({.concepto = "K1", .valor = 0});
  AddMovement({.concepto = "K1", .valor = 80, .estado = "A"});  // not read
  Exec("UPDATE MSP SET HORA_MODIFICA = 4242");
  RunKvalt();
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"PUTLIB P1 001"}));
  EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM LIB")), 25);
  EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM MSP")), 400);
  EXPECT_EQ(Value("SELECT HORA_MODIFICA FROM HIP WHERE N_PRESTAMO = 'P1'"), "4242");
  EXPECT_EQ(report.loans_processed, 1);
  EXPECT_EQ(report.loans_changed, 0);
}

// Each statement of the close that fails stops by its variant; when the
// user goes on, the routine reads no row and the run carries on.
TEST_P(LoanPassTest, StatementFailuresStopByTheirVariant) {
  struct Case {
    Table table;
    const char* starts;
    const char* label;  // nullptr: variant A
    bool shows_statement;
  } cases[] = {
      {Table::CMP, " SELECT * FROM CMP", nullptr, false},
      {Table::MSP, " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM = ",
       " MSP ", true},
      {Table::MLQ, "SELECT * FROM MLQ", nullptr, false},
      {Table::LIB, "Select * from LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'P1'",
       " lib ", true},
      {Table::LIB, "SELECT * FROM LIB", " LIB  ", false},
      {Table::LIB, "Select * from LIB  WHERE  LIB.EMPLEADO = 'E2'", " LIB  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    Wipe();
    Employee("E1");
    Employee("E2");
    Class("LIB", "K1", "", "", "", "S1");
    AddLoan({});
    AddInstallment({.cuota = "001", .concepto = "S1", .tp_asoc = "R", .cpto_asoc = "SV"});
    AddMovement({.concepto = "S1", .valor = 15, .cpto_asoc = "SV"});
    AddLoan({.emp = "E2", .loan = "P2", .acum_pag = 1000});
    AddInstallment({.cuota = "001", .emp = "E2", .loan = "P2"});
    ExpectStopByVariant(c.table, c.starts, c.label, c.shows_statement, false);
  }
}

// The statements of the marking, the interest date and the loan account,
// on a payroll that runs them all: each stops by its variant, and going on
// the routine reads no row.
TEST_P(LoanPassTest, StatementFailuresOfTheOtherRoutinesStopByTheirVariant) {
  auto interest_date = [&] { return One(Table::MSP, "N_PRESTAMO = 'P1'")["F_ULT_INT"]; };
  auto p1_as_before = [&] {
    EXPECT_EQ(interest_date(), "");
    EXPECT_DOUBLE_EQ(D(One(Table::MSP, "N_PRESTAMO = 'P1'")["ACUM_PAG"]), 400);
    EXPECT_EQ(Count("PCD", "N_PRESTAMO = 'P1' AND MES_PRO = '12'"), 0);
    EXPECT_EQ(Count("PCID", "CNSDEMODULO = 'P1'"), 0);
    EXPECT_EQ(Count("HIP", "N_PRESTAMO = 'P1'"), 0);
    EXPECT_EQ(report.loans_not_closed, 1);
    // The loan of the other payroll was marked in its own unit.
    EXPECT_EQ(One(Table::MSP, "N_PRESTAMO = 'Q1'")["IND_PAG"], "2");
  };
  struct Case {
    Table table;
    const char* starts;
    const char* label;  // nullptr: variant A
    bool shows_statement;
    std::function<void()> holds;
  } cases[] = {
      {Table::MSP,
       " SELECT * FROM MSP,EMP  WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM  <> ",
       " MSP gen ", true,
       [&] {
         EXPECT_EQ(One(Table::MSP, "N_PRESTAMO = 'Q1'")["IND_PAG"], "1");
         EXPECT_DOUBLE_EQ(D(One(Table::MSP, "N_PRESTAMO = 'P1'")["ACUM_PAG"]), 430);
       }},
      // Inside the loan, each failure rolls the loan back whole: no
      // interest date, no account row, no entry of it.
      {Table::VAC, "SELECT * FROM VAC", " VAC  ", false, [&] { p1_as_before(); }},
      {Table::CPR, "SELECT * FROM CPR", " CPR  ", false, [&] { p1_as_before(); }},
      {Table::WDUM, " SELECT COUNT(*) FROM PCD", nullptr, false, [&] { p1_as_before(); }},
      {Table::PCD, " SELECT * FROM PCD", nullptr, false, [&] { p1_as_before(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    ClearAll(records);
    Wipe("S", "G");
    for (const char* t : {"CPT", "CNM", "VAC", "FPF"}) Exec(std::string("DELETE FROM ") + t);
    Employee("E1");
    Employee("X1", "", "02", "02");
    Exec("UPDATE EMP SET F_CORTE = '2026-12-15'");
    Class("LIB", "K1", "", "I1");
    Exec("INSERT INTO CPT (CONCEPTO, RUTINA) VALUES ('I1', 'RTPNI')");
    Exec("INSERT INTO CNM (CLASE_NOM, AJUSTA_PRD) VALUES ('01', 'S')");
    Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('EF', 'C')");
    Exec(
        "INSERT INTO VAC (EMPLEADO, F_SALIDA, F_REGRESO, ESTADO, ANO, CNS, F_SAL_R) VALUES "
        "('E1', '2026-11-20', '2026-12-05', '1', '2026', 1, '2026-11-20')");
    AddLoan({});
    AddInstallment({.cuota = "001", .concepto = "I1", .valor = 30});
    AddMovement({.concepto = "I1", .valor = 30});
    Exec(
        "INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CLASE_PRE, ANO_PRO, "
        "MES_PRO, PERIODO, SLD_INI, VLR_DBT, VLR_CRD, VLR_INT) VALUES "
        "('01', '01', 'E1', 'P1', 'LIB', '2026', '11', '1', 0, 1000, 100, 0)");
    AddLoan({.emp = "X1", .loan = "Q1", .ind_pag = "1"});
    ExpectStopByVariant(c.table, c.starts, c.label, c.shows_statement, true);
    if (HasFatalFailure()) return;
    c.holds();
  }
}

// A loan whose change was not journalled, or not written back, keeps its
// account as it was: it is not credited for a payment the loan never got.
TEST_P(LoanPassTest, LoanLeftUnchangedKeepsItsAccount) {
  struct Case {
    const char* name;
    bool refuse_entry;  // else the write-back of the loan is refused
    std::vector<const char*> words;
  } cases[] = {
      {"entry refused",
       true,
       {"journal entry MSP of loan P1", "could not be undone",
        "so the close of the loan stops here"}},
      {"write-back refused", false, {"update of loan P1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAll(records);
    Wipe("S", "G");
    SeedOneLoanDue();
    if (c.refuse_entry)
      faults->fail_insert = [&](Table t) {
        return t == Table::PCID && records.PCID.CIERREDE.view() == "MSP";
      };
    else
      faults->refuse_put = Table::MSP;
    RunKvalt();
    faults->fail_insert = nullptr;
    faults->refuse_put.reset();
    EXPECT_EQ(console.stops.size(), 1u);
    const std::string stop = console.stops.empty() ? std::string() : console.stops[0];
    for (const char* w : c.words) EXPECT_NE(stop.find(w), std::string::npos) << stop;
    EXPECT_DOUBLE_EQ(D(One(Table::MSP, "N_PRESTAMO = 'P1'")["ACUM_PAG"]), 400);
    EXPECT_EQ(Count("PCD"), 0);
    for (const std::string& k : JournalKinds()) EXPECT_NE(k.rfind("ADDPCD", 0), 0u) << k;
  }
}

KVALT_SCENARIOS(LoanPassTest);

}  // namespace
}  // namespace kvalt::testing
