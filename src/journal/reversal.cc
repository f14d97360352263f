// The reversal: undoes the close of the process and period named by the
// host from its journal entries. So far it counts the period's entries; the
// undo steps follow.
#include "data/text.h"
#include "run/frame.h"

namespace kvalt {

void Run::REVERSA() {
  GLO.TREG = 0;
  ShowProgress("");
  SetSql({"SELECT COUNT(*) FROM PCID  WHERE  PCID.PROCESO  = ", Q(PCI.PROCESO), " AND ",
          " PCID.TIPO_NOM = ", Q(GLO.TIPO_NOM), " AND ", " PCID.CLASE_NOM = ",
          Q(GLO.CLASE_NOM), " AND ", " PCID.ANO = ", Q(GLO.ANO), " AND ",
          " PCID.MES = ", Q(GLO.MES), " AND ", " PCID.PERIODO = ", Q(GLO.PRD)});
  RunSql(Table::WDUM, Variant::A);
  while (db.NextRow(Table::WDUM) == 0) LOC.TOTAL = static_cast<int32_t>(ToWhole(WDUM.C1));
  if (LOC.TOTAL <= 0) return;
}

}  // namespace kvalt
