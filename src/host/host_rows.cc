// Loading the rows the host leaves in the buffers before the call.
#include "host/host_rows.h"

namespace kvalt {

namespace {

void SetCalendarKey(CPRRecord& cpr, const CloseRequest& q) {
  Clear(cpr);
  cpr.TIPO_NOM = q.payroll_type;
  cpr.CLASE_NOM = q.payroll_class;
  cpr.ANO = q.year;
  cpr.MES = q.month;
  cpr.PERIODO = q.period;
}

}  // namespace

std::string PrepareHostRows(TableLayer& db, Records& r, Globals& glo, const CloseRequest& q) {
  ClearGlobals(glo);
  glo.TIPO_NOM = q.payroll_type;
  glo.CLASE_NOM = q.payroll_class;
  glo.ANO = q.year;
  glo.MES = q.month;
  glo.PRD = q.period;
  glo.USUARIO = q.user;
  glo.TIPNMN = q.kind;

  Clear(r.PCI);
  r.PCI.PROCESO = q.process;
  db.GetByKey(Table::PCI, Key::PCILLAVE);
  if (db.Error().failed()) {
    if (db.ErrorCode() != kNoRow) return "cannot read the close-process row: " + db.ErrorText();
    Clear(r.PCI);
    r.PCI.PROCESO = q.process;
  }
  r.PCI.REVERSAR = q.reverse ? "1" : "0";

  Clear(r.PMP);
  db.RunStatement(Table::PMP, "SELECT * FROM PMP");
  if (db.Error().failed()) return "cannot read the loan-module parameters: " + db.ErrorText();
  if (db.NextRow(Table::PMP) != 0) {
    if (db.ErrorCode() != kNoRow) return "cannot read the loan-module parameters: " + db.ErrorText();
    Clear(r.PMP);
  } else {
    // The first row is the parameter row; reading the result to its end
    // releases it before the run starts.
    PMPRecord first = r.PMP;
    while (db.NextRow(Table::PMP) == 0) {
    }
    r.PMP = first;
  }

  SetCalendarKey(r.CPR, q);
  db.GetByKey(Table::CPR, Key::CPRLLAVE);
  if (db.Error().failed()) {
    if (db.ErrorCode() != kNoRow) return "cannot read the payroll calendar: " + db.ErrorText();
    if (!q.reverse)
      return "the payroll calendar has no period " + q.year + "/" + q.month + "/" + q.period +
             " for payroll type " + q.payroll_type + " class " + q.payroll_class;
    SetCalendarKey(r.CPR, q);
  }
  db.Error().Clear();
  return {};
}

}  // namespace kvalt
