// Loan removal: a paid-off loan, or one of an inactive employee, is deleted
// with all its installments. Each row is journalled before it goes, and the
// loan's whole row is kept in KVMSP under its entry's stamp, so that a
// reversal rebuilds the loan exactly and the installments from their entries.
#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {

void Run::BORRA_PRESTAMO() {
  LoanEntry(EntryKind::LoanRemoved);
  if (!GRABA_PCID()) return;
  // The entry names the loan; the before-image is all of it. Without it
  // the loan could come back only as its history row tells, or not at all.
  Clear(KVMSP);
  CopyByName(Table::MSP, &MSP, Table::KVMSP, &KVMSP);
  KVMSP.CNSPCID = PCID.CNSPCID;
  db.InsertRow(Table::KVMSP);
  if (db.Error().failed()) {
    const std::string why = WithBackendWords(db.ErrorText(), db.BackendMessage());
    Stop("The insert of the whole row of loan " + std::string(Clip(MSP.N_PRESTAMO)) +
         " in table KVMSP failed: " + why +
         ". Without it a reversal could not give the loan back as it is, so the loan is not "
         "removed: " +
         UnitStops());
    return;
  }
  // The buffer keeps the loan: its installments are selected by it. A loan
  // that could not be deleted keeps them too.
  db.DeleteRow(Table::MSP);
  if (!Wrote(Table::MSP, "delete", "loan " + std::string(Clip(MSP.N_PRESTAMO)))) return;
  BORRA_CUOTAS();
}

void Run::BORRA_CUOTAS() {
  SetSql({"Select * from LIB  WHERE  LIB.EMPLEADO = ", Q(MSP.EMPLEADO), " AND ",
          " LIB.N_PRESTAMO = ", Q(MSP.N_PRESTAMO), " ORDER BY LIB.FECHA"});
  RunSql(Table::LIB, Variant::B, " LIB  ");
  while (db.NextRow(Table::LIB) == 0) {
    LoanEntry(EntryKind::InstallmentRemoved);
    if (!COPIA_LIB_PCID()) continue;
    db.DeleteRow(Table::LIB);
    Wrote(Table::LIB, "delete", Installment());
  }
  ReadToEnd(
      Table::LIB, "the installments of loan " + std::string(Clip(MSP.N_PRESTAMO)),
      "Its installments cannot all be deleted with it, so the loan is not removed: " + UnitStops());
}

}  // namespace kvalt
