// Loan removal: a paid-off loan, or one of an inactive employee, is deleted
// with all its installments. Each row is journalled before it goes, so a
// reversal can rebuild the loan from its history row and the installments
// from their entries.
#include "data/text.h"
#include "run/frame.h"

namespace kvalt {

void Run::BORRA_PRESTAMO() {
  Clear(LOCPCID);
  LOCPCID.CIERREDE = "BORRAMSP";
  LOCPCID.EMPLEADO = MSP.EMPLEADO;
  LOCPCID.CNSDEMODULO = MSP.N_PRESTAMO;
  if (!GRABA_PCID()) return;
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
    Clear(LOCPCID);
    LOCPCID.CIERREDE = "BORRALIB";
    if (!COPIA_LIB_PCID()) continue;
    db.DeleteRow(Table::LIB);
    Wrote(Table::LIB, "delete", Installment());
  }
  ReadToEnd(Table::LIB, "the installments of loan " + std::string(Clip(MSP.N_PRESTAMO)),
            "The installments after it were not deleted.");
}

}  // namespace kvalt
