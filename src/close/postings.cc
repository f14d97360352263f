// Loan postings: the period's sums by kind applied to the loan in the MSP
// buffer, one routine per kind. They change only the buffer and the period
// amounts of the loan account; the loan pass journals and writes the row.
#include <cmath>
#include <limits>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// A day number held as REAL, as a stored date: whole days, any fraction
// dropped; a value no date can hold is no date.
Date WholeDays(double day) {
  if (!std::isfinite(day) || day < 0 || day > std::numeric_limits<Date>::max()) return 0;
  return static_cast<Date>(std::trunc(day));
}

}  // namespace

void Run::POSTEA_PAGADO() {
  if (!(WVALOR[kPaid] > 0)) return;
  MSP.IND_PAG = "2";
  LOC.MODIFICADO = 1;
}

void Run::POSTEA_CAPITAL() {
  if (!(WVALOR[kCapital] > 0)) return;
  LOC.VLR_CAPITAL += WVALOR[kCapital];
  MSP.F_ULT_DSCTO = CPR.F_FIN;
  MSP.ACUM_PAG += WVALOR[kCapital];
  LOC.MODIFICADO = 1;
  if (LOC.DEBUG)
    TraceLine({" KAPITAL WVALOR[1] ", RealText(WVALOR[kCapital]), " MSP:F_Ult_Dscto ",
               DateText(MSP.F_ULT_DSCTO), " MSP:Acum_Pag ", RealText(MSP.ACUM_PAG)});
}

void Run::POSTEA_CAPITALIZA() {
  if (!(WVALOR[kCapitalised] > 0)) return;
  LOC.VLR_DEBITO = WVALOR[kCapitalised];
  MSP.MONTO_T += WVALOR[kCapitalised];
  LOC.MODIFICADO = 1;
  if (LOC.DEBUG)
    TraceLine({" CAPITALIZAR WVALOR[2] ", RealText(WVALOR[kCapitalised]), " MSP:Monto_T ",
               RealText(MSP.MONTO_T)});
}

void Run::POSTEA_INTERES() {
  if (!(WVALOR[kInterest] > 0)) return;
  LOC.F_INTERES = CPR.F_FIN;
  if (EMP.F_CORTE == CPR.F_FIN) FECHA_RTPNI();
  MSP.F_ULT_INT = WholeDays(LOC.F_INTERES);
  MSP.ACUM_PAG += WVALOR[kInterest];
  MSP.MONTO_T += WVALOR[kInterest];
  LOC.VLR_INTERES += WVALOR[kInterest];
  MSP.ACUM_IC += WVALOR[kInterest];
  LOC.MODIFICADO = 1;
  if (LOC.DEBUG)
    TraceLine({" INTERESES WVALOR[3] ", RealText(WVALOR[kInterest]), " MSP:F_Ult_int ",
               DateText(MSP.F_ULT_INT), " MSP:Acum_Pag ", RealText(MSP.ACUM_PAG),
               " MSP:Monto_T ", RealText(MSP.MONTO_T)});
}

void Run::POSTEA_SEGURO() {
  if (!(WVALOR[kInsurance] > 0)) return;
  MSP.ACUM_SEG += WVALOR[kInsurance];
  LOC.MODIFICADO = 1;
  if (LOC.DEBUG)
    TraceLine({" SEGURO WVALOR[5] ", RealText(WVALOR[kInsurance]), " MSP:Acum_Seg ",
               RealText(MSP.ACUM_SEG)});
}

}  // namespace kvalt
