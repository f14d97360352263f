// The forward close of the loans of the payroll being closed: each loan of
// the selection is either removed (paid off, or of an inactive employee) or
// brought up to date from the period's movements, mirrored into its history,
// journalled and written back when it changed, and its account updated.
#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {

void Run::PASADA_PRESTAMOS() {
  // KVALT takes this path only for a forward run: the reverse flag of PCI
  // has been read there already.
  OTROS_PAGOS();
  if (Interrupted()) return;
  CARGA_QCMP();
  // The total is the loans the selection below goes through, counted with
  // its own condition, so that a finished pass ends at its total.
  const std::string where = PayrollLoansWhere();
  CountLoans(where);
  ResetProgress("0");
  SelectPayrollLoans(where);
  if (part_.selected) part_.selected(part_.selected_context);
  CloseEachSelected();
}

std::string Run::PayrollLoansWhere() {
  std::string where = " WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM = ";
  where += Q(GLO.TIPO_NOM);
  where += " AND  EMP.CLASE_NOM = ";
  where += Q(GLO.CLASE_NOM);
  where += " AND  MSP.TP_AMORTIZA = ";
  where += Q(QMAM.TP_AMORTIZA);
  return where;
}

void Run::CountLoans(std::string_view where) {
  LOC.TOTAL = 0;
  LOC.CONTADOR = 0;
  // Not traced: the trace shows the statements of the close itself.
  SetSql({" SELECT COUNT(*) FROM MSP,EMP ", where});
  const std::string sql(Clip(LOC.SQL));
  db.RunStatement(Table::WDUM, sql);
  const char* kOutcome = "The progress is shown without a total.";
  if (!Found(Table::WDUM, "the count of the loans", kOutcome)) return;
  while (db.NextRow(Table::WDUM) == 0) LOC.TOTAL = static_cast<int32_t>(ToWhole(WDUM.C1));
  if (!ReadToEnd(Table::WDUM, "the count of the loans", kOutcome)) LOC.TOTAL = 0;
}

void Run::SelectPayrollLoans(std::string_view where) {
  SetSql(
      {" SELECT * FROM MSP,EMP ", where, " ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO"});
  if (LOC.DEBUG) TraceLine({"FILTRADO MSP ", Clip(LOC.SQL)});
  RunSql(Table::MSP, Variant::C, " MSP ");
}

void Run::CloseEachSelected() {
  // The selection stays open across the writes and deletes of its current
  // row; no other statement runs on MSP until it is read to its end. It
  // gives the order; each loan is read again in its unit.
  BeginBatches();
  while (!Interrupted() && NextSelected(false)) {
    if (report) report->loans_selected += 1;
    // Every selected loan moves the count, also one removed as paid off or
    // passed over, so that the pass ends at its total; the text changes
    // where the loan's update begins.
    StepProgress();
    if (ClosedBefore()) {
      if (report) report->loans_closed_before += 1;
      continue;
    }
    // The record that the loan is closed goes with its writes: kept with
    // them, or dropped with them.
    InUnit(false, [this] { CloseSelectedLoan(); });
  }
  EndBatches();
  if (!interrupted_ &&
      ReadToEnd(Table::MSP, "the loans of the payroll", "The loans after it were not closed."))
    EndProgressAtCount();
}

void Run::CloseSelectedLoan() {
  if (CloseLoan()) KeepClosedLoan();
}

// One loan, inside its unit: every write below is kept with the others or
// dropped with them, and a step that fails stops (Stop drops the unit).
bool Run::CloseLoan() {
  // The row as it stands now, locked: the selection's copy may predate a
  // change another run made since (the marking of other payments).
  if (!ReadLoanAgain("The loan was not closed.")) return false;
  if (LOC.DEBUG)
    TraceLine({"EMPLEADO ", MSP.EMPLEADO, " MSP:Acum_Pag ", RealText(MSP.ACUM_PAG),
               " MSP:Monto_T ", RealText(MSP.MONTO_T)});
  if (RemovedAsPaidOff()) return true;
  LOC.VLR_CAPITAL = 0;
  LOC.VLR_INTERES = 0;
  LOC.VLR_DEBITO = 0;
  if (!ReadLoanEmployee()) return false;
  ShowProgress(" Actualiza el Prestamo " + std::string(Clip(MSP.N_PRESTAMO)));
  if (RemovedAsInactive()) return true;
  KeepLoanBeforePostings();
  VALORES_MLQ();
  POSTEA_PAGADO();
  POSTEA_CAPITAL();
  POSTEA_CAPITALIZA();
  POSTEA_INTERES();
  POSTEA_SEGURO();
  // A loan whose change was not journalled or not written back keeps its
  // account and its history row as they were: crediting a payment the loan
  // never got would leave them apart. (Inside the unit such a failure
  // stops, which drops the whole loan.)
  if (!WriteBackChangedLoan()) return false;
  // Every processed loan, changed or not, once the loan is written: the
  // history row follows the loan.
  ESPEJO_HIP();
  if (report) report->loans_processed += 1;
  if (ClipUpper(PMP.GEN_AUX) == "G" && ACTUALIZA_PCD()) ENCADENA_SALDOS();
  return true;
}

bool Run::ClosedBefore() const {
  return part_.closed_before && part_.closed_before->count(std::string(Clip(MSP.N_PRESTAMO)));
}

void Run::KeepClosedLoan() {
  if (!part_.done_run || !*part_.done_run) return;
  Clear(KVDONE);
  KVDONE.RUN_ID = part_.done_run;
  KVDONE.N_PRESTAMO = unit_loan_;
  db.InsertRow(Table::KVDONE);
  // The row's words are made only for a failure, not for every loan.
  if (db.Error().failed())
    Wrote(Table::KVDONE, "insert", "the record that loan " + unit_loan_ + " is closed");
}

bool Run::RemovedAsPaidOff() {
  // Paid off (equal counts): removed before its employee is read, so it
  // shows no progress text of its own (its count has moved already).
  if (MSP.MONTO_T > MSP.ACUM_PAG) return false;
  BORRA_PRESTAMO();
  if (report) report->loans_removed_paid_off += 1;
  return true;
}

bool Run::ReadLoanEmployee() {
  Clear(EMP);
  EMP.EMPLEADO = MSP.EMPLEADO;
  if (db.FetchByKey(Table::EMP, Key::EMPLLAVE) == 0) return true;
  Found(Table::EMP, "employee " + std::string(Clip(MSP.EMPLEADO)),
        "The loan " + std::string(Clip(MSP.N_PRESTAMO)) + " was passed over.");
  return false;
}

bool Run::RemovedAsInactive() {
  if (LOC.DEBUG)
    TraceLine({"ESTADO ", EMP.ESTADO, " PMP:DEL_PREST ", PMP.DEL_PREST});
  if (Clip(EMP.ESTADO).empty() || Clip(PMP.DEL_PREST) != "S") return false;
  BORRA_PRESTAMO();
  if (report) {
    report->loans_removed_inactive += 1;
    report->removed_inactive.insert(std::string(Clip(MSP.N_PRESTAMO)));
  }
  return true;
}

void Run::KeepLoanBeforePostings() {
  LOC.IND_PAG = MSP.IND_PAG;
  LOC.F_Ult_Dscto = MSP.F_ULT_DSCTO;
  LOC.Acum_Pag = MSP.ACUM_PAG;
  LOC.F_Ult_Int = MSP.F_ULT_INT;
  LOC.Monto_T = MSP.MONTO_T;
  LOC.Acum_Seg = MSP.ACUM_SEG;
  LOC.Acum_IC = MSP.ACUM_IC;
  LOC.MODIFICADO = 0;
  if (LOC.DEBUG)
    TraceLine({"Glo:TipNmn ", GLO.TIPNMN, " MSP:Ind_Pag ", MSP.IND_PAG, " PMP:Gen_Aux ",
               PMP.GEN_AUX});
}

bool Run::WriteBackChangedLoan() {
  if (LOC.MODIFICADO != 1) return true;
  // The entry holds the columns as they were before the postings: what the
  // reversal puts back.
  LoanEntry(EntryKind::LoanChanged);
  LOCPCID.IND_PAG = LOC.IND_PAG;
  LOCPCID.F1 = LOC.F_Ult_Dscto;
  LOCPCID.ACUM_PAG = LOC.Acum_Pag;
  LOCPCID.F2 = LOC.F_Ult_Int;
  LOCPCID.MONTO_T = LOC.Monto_T;
  LOCPCID.ACUM_SEG = LOC.Acum_Seg;
  LOCPCID.ACUM_IC = LOC.Acum_IC;
  bool written = GRABA_PCID();
  if (written) {
    db.PutRow(Table::MSP);
    written = Wrote(Table::MSP, "update", "loan " + std::string(Clip(MSP.N_PRESTAMO)));
    if (written && report) report->loans_changed += 1;
  }
  if (LOC.DEBUG)
    TraceLine({" MODIFICA MSP, EMPLEADO ", MSP.EMPLEADO, " MSP:N_PRESTAMO ",
               MSP.N_PRESTAMO, " LOC:IND_PAG ", LOC.IND_PAG, " LOC:F_Ult_Dscto ",
               DateText(LOC.F_Ult_Dscto), " LOC:Acum_Pag ", RealText(LOC.Acum_Pag),
               " LOC:Monto_T ", RealText(LOC.Monto_T), " LOC:Acum_Seg ",
               RealText(LOC.Acum_Seg), " PMP:Gen_Aux ", PMP.GEN_AUX});
  return written;
}

}  // namespace kvalt
