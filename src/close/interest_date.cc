// The interest date of loans whose interest concept is calculated by the
// RTPNI routine: the end of the employee's latest counted vacation, moved to
// a payroll period boundary when the employee's payroll class asks for it.
#include <cmath>
#include <cstdint>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// a / b rounded to the nearest whole number, a half going up, exactly.
int64_t RoundHalfUp(int64_t a, int64_t b) {
  int64_t num = 2 * a + b, den = 2 * b;
  int64_t q = num / den;
  if ((num % den != 0) && ((num < 0) != (den < 0))) --q;  // floor
  return q;
}

int64_t Day(double d) { return static_cast<int64_t>(std::llround(d)); }

}  // namespace

void Run::FECHA_RTPNI() {
  // What the later postings of the run read their period end from.
  const CPRRecord entry_calendar = CPR;

  // A row that is absent leaves the date at the period end; one that could
  // not be read stops the loan.
  const std::string unmoved = "The interest date of loan " + std::string(Clip(MSP.N_PRESTAMO)) +
                              " cannot be computed, " + UnitStops();
  Clear(CMP);
  CMP.CLASE_PRE = MSP.CLASE_PRE;
  if (db.FetchByKey(Table::CMP, Key::CMPLLAVE) != 0) {
    Found(Table::CMP, "loan class " + std::string(Clip(MSP.CLASE_PRE)), unmoved);
    return;
  }

  if (Clip(CPT.CONCEPTO) != Clip(CMP.CPTO_I)) {
    Clear(CPT);
    CPT.CONCEPTO = CMP.CPTO_I;
    db.GetByKey(Table::CPT, Key::CPTLLAVE);
    if (!Found(Table::CPT, "concept " + std::string(Clip(CMP.CPTO_I)), unmoved)) {
      Clear(CPT);
      return;
    }
  }
  if (ClipUpper(CPT.RUTINA) != "RTPNI") return;

  GLO.F_INICIAL = CPR.F_INI;
  GLO.F_FINAL = CPR.F_FIN;

  if (Clip(CNM.CLASE_NOM) != Clip(EMP.CLASE_NOM)) {
    Clear(CNM);
    CNM.CLASE_NOM = EMP.CLASE_NOM;
    db.GetByKey(Table::CNM, Key::CNMLLAVE);
    if (!Found(Table::CNM, "payroll class " + std::string(Clip(EMP.CLASE_NOM)), unmoved)) {
      Clear(CNM);
      return;
    }
  }

  // The latest end is kept for the employee it was computed for: the
  // vacation buffer cannot say whose it is, since it outlives the run and
  // an employee without vacations leaves the previous employee's row in it.
  if (!vacations_read_ || vacations_of_ != Clip(EMP.EMPLEADO)) {
    if (!RANGO_VAC()) return;
  }
  LOC.F_HASTA = LOC.F_MAX_VAC;
  if (Clip(CNM.AJUSTA_PRD) == "S") AJUSTA_FECHAS();
  LOC.F_INTERES = LOC.F_HASTA;

  Clear(CPR);
  CPR.TIPO_NOM = EMP.TIPO_NOM;
  CPR.CLASE_NOM = EMP.CLASE_NOM;
  CPR.ANO = GLO.ANO;
  CPR.MES = GLO.MES;
  CPR.PERIODO = GLO.PRD;
  db.GetByKey(Table::CPR, Key::CPRLLAVE);
  if (db.Error().failed()) {
    // A refusal that has the loan run again is no error of the calendar.
    UnitAgainIfAsked();
    console.ShowMessage("ERROR" + db.ErrorText() + "-" + LongText(db.ErrorCode()));
    // A calendar row without dates would give every later loan of the run
    // a last-deduction and interest date of 0.
    CPR = entry_calendar;
  }
}

bool Run::RANGO_VAC() {
  vacations_read_ = false;
  LOC.F_MAX_VAC = 0;
  SetSql({"SELECT * FROM VAC  WHERE  VAC.EMPLEADO = ", Q(EMP.EMPLEADO),
          " ORDER BY VAC.ANO,VAC.CNS,VAC.F_SAL_R"});
  RunSql(Table::VAC, Variant::B, " VAC  ");
  while (db.NextRow(Table::VAC) == 0) {
    std::string_view state = Clip(VAC.ESTADO);
    if (state > std::string_view() && state < std::string_view("3") &&
        VAC.F_REGRESO > LOC.F_MAX_VAC)
      LOC.F_MAX_VAC = VAC.F_REGRESO;
  }
  // A list that broke off gives no latest end, not even for the next loan.
  if (!ReadToEnd(Table::VAC, "the vacations of employee " + std::string(Clip(EMP.EMPLEADO)),
                 "The interest date of loan " + std::string(Clip(MSP.N_PRESTAMO)) +
                     " cannot be computed, " + UnitStops()))
    return false;
  vacations_read_ = true;
  vacations_of_ = Clip(EMP.EMPLEADO);
  return true;
}

bool Run::BUSCA_PERIODO() {
  SetSql({"SELECT * FROM CPR  WHERE  CPR.TIPO_NOM = ", Q(EMP.TIPO_NOM), " AND ",
          " CPR.CLASE_NOM = ", Q(EMP.CLASE_NOM), " ORDER BY CPR.ANO,CPR.MES,CPR.PERIODO,CPR.F_INI"});
  RunSql(Table::CPR, Variant::B, " CPR  ");
  while (db.NextRow(Table::CPR) == 0) {
    if (CPR.F_INI <= LOC.F_BUSCA && LOC.F_BUSCA <= CPR.F_FIN) {
      LOC.F_INI_PRD = CPR.F_INI;
      LOC.F_FIN_PRD = CPR.F_FIN;
      return true;
    }
  }
  ReadToEnd(Table::CPR, "the payroll periods of class " + std::string(Clip(EMP.CLASE_NOM)),
            "The interest date of loan " + std::string(Clip(MSP.N_PRESTAMO)) +
                " cannot be moved to a period boundary, " + UnitStops());
  return false;
}

void Run::AJUSTA_FECHAS() {
  LOC.F_BUSCA = LOC.F_HASTA;
  // With no period containing the date, the period fields would be those
  // of an earlier search (or zeros) and move it to an unrelated day.
  if (!BUSCA_PERIODO()) return;
  if (GLO.F_FINAL == LOC.F_FIN_PRD) return;
  LOC.DIAS_PRD = LOC.F_FIN_PRD - LOC.F_INI_PRD + 1;
  LOC.FRACCION = static_cast<double>(
      RoundHalfUp(Day(LOC.F_HASTA) - Day(LOC.F_INI_PRD), Day(LOC.DIAS_PRD)));
  LOC.F_HASTA = LOC.FRACCION >= 0.5 ? LOC.F_FIN_PRD : LOC.F_INI_PRD - 1;
}

}  // namespace kvalt
