// Loan removal: a paid-off loan, or one of an inactive employee, is deleted
// with all its installments. Each row is journalled before it goes, so a
// reversal can rebuild the loan from its history row and the installments
// from their entries.
#include "run/frame.h"

namespace kvalt {

void Run::BORRA_PRESTAMO() {
  Clear(LOCPCID);
  LOCPCID.CIERREDE = "BORRAMSP";
  LOCPCID.EMPLEADO = MSP.EMPLEADO;
  LOCPCID.CNSDEMODULO = MSP.N_PRESTAMO;
  GRABA_PCID();
  // The buffer keeps the loan: its installments are selected by it.
  db.DeleteRow(Table::MSP);
  BORRA_CUOTAS();
}

void Run::BORRA_CUOTAS() {
  SetSql({"Select * from LIB  WHERE  LIB.EMPLEADO = ", Q(MSP.EMPLEADO), " AND ",
          " LIB.N_PRESTAMO = ", Q(MSP.N_PRESTAMO), " ORDER BY LIB.FECHA"});
  RunSql(Table::LIB, Variant::B, " LIB  ");
  while (db.NextRow(Table::LIB) == 0) {
    Clear(LOCPCID);
    LOCPCID.CIERREDE = "BORRALIB";
    COPIA_LIB_PCID();
    db.DeleteRow(Table::LIB);
  }
}

}  // namespace kvalt
