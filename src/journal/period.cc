// The pieces that select the journal entries of the process and payroll
// period being closed, shared by the count, the selection and the delete.
#include "run/frame.h"

namespace kvalt {

std::string Run::PeriodPieces() {
  std::string s = Q(PCI.PROCESO);
  s += " AND ";
  s += " PCID.TIPO_NOM = ";
  s += Q(GLO.TIPO_NOM);
  s += " AND ";
  s += " PCID.CLASE_NOM = ";
  s += Q(GLO.CLASE_NOM);
  s += " AND ";
  s += " PCID.ANO = ";
  s += Q(GLO.ANO);
  s += " AND ";
  s += " PCID.MES = ";
  s += Q(GLO.MES);
  s += " AND ";
  s += " PCID.PERIODO = ";
  s += Q(GLO.PRD);
  return s;
}

}  // namespace kvalt
