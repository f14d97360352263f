// Period values by kind: the liquidation movements the closed period
// produced for the loan in hand, classified through the concept map, summed
// into WVALOR by kind and each handed on to the installment schedule.
#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// The slot of WVALOR a kind adds to; 0 for a kind outside the six.
int SlotOf(std::string_view kind) {
  struct Named {
    std::string_view kind;
    Slot slot;
  };
  static constexpr Named kKinds[] = {{"K", kCapital},   {"KC", kCapitalised},
                                     {"I", kInterest},  {"IM", kArrearsInterest},
                                     {"S", kInsurance}, {"P", kPaid}};
  const std::string k = ClipUpper(kind);
  for (const Named& n : kKinds)
    if (k == n.kind) return n.slot;
  return 0;
}

}  // namespace

void Run::VALORES_MLQ() {
  WVALOR = Slots{};
  SetSql({"SELECT * FROM MLQ  WHERE  MLQ.N_PRESTAMO = ", Q(MSP.N_PRESTAMO), " AND ",
          " MLQ.ESTADO   = ", Q(" "), " AND ", " MLQ.EMPLEADO = ", Q(EMP.EMPLEADO), " AND ",
          " MLQ.TIPO_NOM    = ", Q(GLO.TIPO_NOM), " AND ", " MLQ.CLASE_NOM   = ",
          Q(GLO.CLASE_NOM), " AND ", " MLQ.ANO     = ", Q(GLO.ANO), " AND ",
          " MLQ.MES     = ", Q(GLO.MES), " AND ", " MLQ.PERIODO = ", Q(GLO.PRD)});
  if (LOC.DEBUG) TraceLine({" FILTRO MLQ ", Clip(LOC.SQL)});
  RunSql(Table::MLQ, Variant::A);
  while (db.NextRow(Table::MLQ) == 0) {
    QCMP.CLASE_PRE = ClipUpper(MSP.CLASE_PRE);
    QCMP.CONCEPTO = Clip(MLQ.CONCEPTO);  // as stored: concepts are not upper-cased
    GetQcmp();
    const bool found = !db.Error().failed();
    if (LOC.DEBUG)
      TraceLine({" QCMP:CLASE_PRE ", QCMP.CLASE_PRE, " QCMP:CONCEPTO ", QCMP.CONCEPTO,
                 " VALOR ", RealText(MLQ.VALOR), " MSP:CLASE_PRE ", MSP.CLASE_PRE,
                 " MLQ:CONCEPTO ", MLQ.CONCEPTO});
    if (!found) continue;
    if (LOC.DEBUG) TraceLine({" QCMP:TIPO ", QCMP.TIPO, " VALOR ", RealText(MLQ.VALOR)});
    if (int slot = SlotOf(QCMP.TIPO); slot > 0) WVALOR[slot] += MLQ.VALOR;
    // Every classified movement reaches the schedule, whatever its kind.
    APLICA_LIB();
  }
  ReadToEnd(Table::MLQ, "the movements of loan " + std::string(Clip(MSP.N_PRESTAMO)),
            "Its movements were not all read, " + UnitStops());
  if (LOC.DEBUG)
    TraceLine({" WVALOR[1] ", RealText(WVALOR[kCapital]), " WVALOR[2] ",
               RealText(WVALOR[kCapitalised]), " WVALOR[3] ", RealText(WVALOR[kInterest]),
               " WVALOR[4] ", RealText(WVALOR[kArrearsInterest]), " WVALOR[5] ",
               RealText(WVALOR[kInsurance])});
}

}  // namespace kvalt
