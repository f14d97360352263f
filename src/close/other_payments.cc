// The marking of other payments: loans of other payrolls, paid indicator
// "1", whose payment form is not "N" are marked "2", journalled first and
// mirrored into their history row, each loan as one unit of work.
#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {

void Run::OTROS_PAGOS() {
  if (Clip(GLO.TIPNMN) != "N") return;
  std::string where = " WHERE  MSP.EMPLEADO = EMP.EMPLEADO  AND  EMP.TIPO_NOM  <> ";
  where += Q(GLO.TIPO_NOM);
  where += " AND  EMP.CLASE_NOM <> ";
  where += Q(GLO.CLASE_NOM);
  where += " AND  MSP.IND_PAG   = ";
  where += Q("1");
  where += " AND  MSP.TP_AMORTIZA = ";
  where += Q(QMAM.TP_AMORTIZA);
  CountLoans(where);
  SetSql(
      {" SELECT * FROM MSP,EMP ", where, " ORDER BY MSP.CLASE_PRE, MSP.EMPLEADO, MSP.N_PRESTAMO"});
  RunSql(Table::MSP, Variant::C, " MSP gen ");
  // Each loan is marked in a unit of its own, on the row as it stands then:
  // the selection's copy may predate a change the close of the loan's own
  // payroll made since, and a loan no longer marked "1" is left alone.
  BeginBatches();
  while (!Interrupted() && NextSelected(true)) {
    CountProgress(" Actualiza Otros Pagos " + std::string(Clip(MSP.N_PRESTAMO)));
    InUnit(true, [this] { MarkSelectedLoan(); });
  }
  EndBatches();
  if (!interrupted_)
    ReadToEnd(Table::MSP, "the loans paid by other payrolls",
              "The loans after it were not marked.");
}

void Run::MarkSelectedLoan() {
  if (ReadLoanAgain("The loan was not marked.") && Clip(MSP.IND_PAG) == "1") MARCA_OTRO_PAGO();
}

void Run::MARCA_OTRO_PAGO() {
  Clear(FPF);
  FPF.COD_FPF = MSP.COD_FPF;
  db.GetByKey(Table::FPF, Key::FPFLLAVE);
  if (!Found(Table::FPF, "payment form " + std::string(Clip(MSP.COD_FPF)),
             "The loan " + std::string(Clip(MSP.N_PRESTAMO)) + " was not marked.")) {
    Clear(FPF);
    return;
  }
  if (LOC.DEBUG)
    TraceLine({" EMPLEADO ", MSP.EMPLEADO, " MSP:N_PRESTAMO ", MSP.N_PRESTAMO, " FPF:Form_Pag ",
               FPF.FORM_PAG});
  if (Clip(FPF.FORM_PAG) == "N") return;
  LoanEntry(EntryKind::LoanMarked);
  LOCPCID.IND_PAG = MSP.IND_PAG;
  if (!GRABA_PCID()) return;
  MSP.IND_PAG = "2";
  db.PutRow(Table::MSP);
  const bool marked = Wrote(Table::MSP, "update", "loan " + std::string(Clip(MSP.N_PRESTAMO)));
  if (marked && report) report->loans_marked_other_payment += 1;
  if (LOC.DEBUG)
    TraceLine({" MODIFICA MSP, EMPLEADO ", MSP.EMPLEADO, " MSP:N_PRESTAMO ", MSP.N_PRESTAMO,
               " MSP:Ind_Pag ", MSP.IND_PAG});
  // A mark that was not written is not mirrored either.
  if (!marked) return;
  ESPEJO_HIP();
}

}  // namespace kvalt
