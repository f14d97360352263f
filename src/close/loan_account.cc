// The loan account of the period: the period's row is created or increased
// by the loan's postings (journalled), then the opening balances of all the
// loan's rows are re-chained (not journalled).
#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {

bool Run::ACTUALIZA_PCD() {
  LOC.PCD_DEBITO = MSP.MONTO;
  SetSql({" SELECT COUNT(*) FROM PCD  WHERE  PCD.EMPLEADO = ", Q(MSP.EMPLEADO), " and ",
          " PCD.CLASE_PRE = ", Q(MSP.CLASE_PRE), " and ", " PCD.N_PRESTAMO = ",
          Q(MSP.N_PRESTAMO)});
  if (LOC.DEBUG) TraceLine({" FILTRO COUNT PCD ", Clip(LOC.SQL)});
  const bool ran = RunSql(Table::WDUM, Variant::A);
  while (db.NextRow(Table::WDUM) == 0)
    if (ToNumber(WDUM.C1) > 0) LOC.PCD_DEBITO = 0;
  // Without the count (its statement failed, or its result could not be
  // read) a loan with account rows could be taken for one in its first
  // period and its amount debited again: the close of the loan stops.
  const std::string loan = "loan " + std::string(Clip(MSP.N_PRESTAMO));
  const std::string left =
      "The account of " + loan + " cannot be brought up to date, " + UnitStops();
  const bool counted = ReadToEnd(Table::WDUM, "the count of the account rows of " + loan, left);
  if (LOC.DEBUG) TraceLine({" pcddebito$ ", RealText(LOC.PCD_DEBITO), " WDUM:C1 ", WDUM.C1});
  if (!ran || !counted) return false;

  auto set_key = [&] {
    PCD.TIPO_NOM = EMP.TIPO_NOM;
    PCD.CLASE_NOM = EMP.CLASE_NOM;
    PCD.EMPLEADO = MSP.EMPLEADO;
    PCD.N_PRESTAMO = MSP.N_PRESTAMO;
    PCD.ANO_PRO = GLO.ANO;
    PCD.MES_PRO = GLO.MES;
    PCD.PERIODO = GLO.PRD;
  };
  Clear(PCD);
  set_key();
  if (db.FetchByKey(Table::PCD, Key::PCDLLAVE) != 0) {
    // Only a row that is absent may be created: an AccountCreated entry naming a
    // row that is there would have the reversal delete that row.
    if (db.ErrorCode() != kNoRow) {
      Found(Table::PCD, AccountRow(), left);
      return false;
    }
    LoanEntry(EntryKind::AccountCreated);
    if (!GRABA_PCID()) return true;
    Clear(PCD);
    PCD.CLASE_PRE = MSP.CLASE_PRE;
    set_key();
    PCD.VLR_DBT = LOC.VLR_DEBITO + LOC.PCD_DEBITO;
    PCD.VLR_CRD = LOC.VLR_CAPITAL;
    PCD.VLR_INT = LOC.VLR_INTERES;
    PCD.CDG_PCD = EMP.CDG_PCD;
    PCD.IND = "";
    db.InsertRow(Table::PCD);
    if (Wrote(Table::PCD, "insert", AccountRow()) && report) report->account_rows_created += 1;
    if (LOC.DEBUG)
      TraceLine({" CREANDO PCD MSP:EMPLEADO ", MSP.EMPLEADO, " MSP:N_PRESTAMO ", MSP.N_PRESTAMO,
                 " PERIODO ", PCD.ANO_PRO, PCD.MES_PRO, PCD.PERIODO, " PCD:Vlr_Dbt ",
                 RealText(PCD.VLR_DBT), " PCD:Vlr_Crd ", RealText(PCD.VLR_CRD), " PCD:Vlr_Int ",
                 RealText(PCD.VLR_INT)});
    return true;
  }

  LoanEntry(EntryKind::AccountChanged);
  LOCPCID.VLR_DBT = PCD.VLR_DBT;
  LOCPCID.VLR_CRD = PCD.VLR_CRD;
  LOCPCID.VLR_INT = PCD.VLR_INT;
  if (!GRABA_PCID()) return true;
  PCD.VLR_DBT = PCD.VLR_DBT + LOC.VLR_DEBITO;
  PCD.VLR_CRD = PCD.VLR_CRD + LOC.VLR_CAPITAL;
  PCD.VLR_INT = PCD.VLR_INT + LOC.VLR_INTERES;
  db.PutRow(Table::PCD);
  if (db.Error().failed()) {
    // The database's own words say why (a read-only session, a full disk).
    Stop("ERROR MODIFICAR PCD " + db.ErrorText() + " " + db.BackendMessage());
  } else if (report) {
    report->account_rows_increased += 1;
  }
  if (LOC.DEBUG)
    TraceLine({" PUT PCD MSP:EMPLEADO ", MSP.EMPLEADO, " MSP:N_PRESTAMO ", MSP.N_PRESTAMO,
               " PERIODO ", PCD.ANO_PRO, PCD.MES_PRO, PCD.PERIODO, " PCD:Vlr_Dbt ",
               RealText(PCD.VLR_DBT), " PCD:Vlr_Crd ", RealText(PCD.VLR_CRD), " PCD:Vlr_Int ",
               RealText(PCD.VLR_INT)});
  return true;
}

std::string Run::AccountRow() const {
  return "the account row of loan " + std::string(Clip(PCD.N_PRESTAMO)) + " for period " +
         std::string(Clip(PCD.ANO_PRO)) + "/" + std::string(Clip(PCD.MES_PRO)) + "/" +
         std::string(Clip(PCD.PERIODO)) + " of payroll " + std::string(Clip(PCD.TIPO_NOM)) + "/" +
         std::string(Clip(PCD.CLASE_NOM));
}

void Run::ENCADENA_SALDOS() {
  LOC.FIN_PCD = 0;
  SetSql({" SELECT * FROM PCD  WHERE  PCD.EMPLEADO = ", Q(MSP.EMPLEADO), " and ",
          " PCD.CLASE_PRE = ", Q(MSP.CLASE_PRE), " and ", " PCD.N_PRESTAMO = ", Q(MSP.N_PRESTAMO),
          " ORDER BY PCD.TIPO_NOM,PCD.CLASE_NOM,PCD.ANO_PRO,PCD.MES_PRO,PCD.PERIODO"});
  RunSql(Table::PCD, Variant::A);
  SIGUIENTE_PCD();
  LOC.SALDO_FIN = PCD.SLD_INI + PCD.VLR_DBT - PCD.VLR_CRD;
  while (LOC.FIN_PCD == 0) {
    SIGUIENTE_PCD();
    if (LOC.FIN_PCD == 1) break;
    if (PCD.SLD_INI != LOC.SALDO_FIN) {
      PCD.SLD_INI = LOC.SALDO_FIN;
      db.PutRow(Table::PCD);
      Wrote(Table::PCD, "update", AccountRow());
    }
    LOC.SALDO_FIN = PCD.SLD_INI + PCD.VLR_DBT - PCD.VLR_CRD;
  }
  if (LOC.DEBUG)
    TraceLine({" NUEVO SALDO PCD Pcd:Sld_ini ", RealText(PCD.SLD_INI), " saldoFin$ ",
               RealText(LOC.SALDO_FIN), " Pcd:Vlr_dbt ", RealText(PCD.VLR_DBT), " Pcd:Vlr_crd ",
               RealText(PCD.VLR_CRD)});
}

void Run::SIGUIENTE_PCD() {
  if (db.NextRow(Table::PCD) != 0) {
    LOC.FIN_PCD = 1;
    ReadToEnd(Table::PCD, "the account rows of loan " + std::string(Clip(MSP.N_PRESTAMO)),
              "The opening balances of its account rows cannot all be chained, " + UnitStops());
  }
}

}  // namespace kvalt
