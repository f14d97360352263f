// The journal writer: every change to a loan, installment or loan-account
// row is preceded by an entry in PCID written here (GRABA_PCID), stamped
// uniquely and after every entry the journal held when the run began
// (ULTIMO_CNSPCID, NUEVO_CNSPCID); COPIA_LIB_PCID fills an installment entry,
// CUENTA_PCID writes the marker of a forward run that journalled nothing.
#include <string>

#include "data/text.h"
#include "data/entry_kinds.h"
#include "journal/stamp.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// An insert refused for its stamp is stamped again; another writer may hold
// a run of stamps, so these retries are many. Any other refusal (a table
// that cannot be written) is retried only a few times.
constexpr int kMaxAttempts = 1000;
constexpr int kMaxOtherFailures = 5;

}  // namespace

bool Run::ULTIMO_CNSPCID() {
  stamp_floor_set_ = false;
  SetSql({"SELECT MAX(PCID.CNSPCID) FROM PCID"});
  const std::string sql(Clip(LOC.SQL));
  const char* const outcome =
      "Nothing was closed: the run's journal entries could not be stamped after those "
      "already in the journal, and the reversal undoes them in the order of their stamps.";
  db.RunStatement(Table::WDUM, sql);
  if (db.Error().failed()) {
    ReadFailed(Table::WDUM, "reading of the greatest stamp in the journal", outcome);
    return false;
  }
  Clear(WDUM);
  if (db.NextRow(Table::WDUM) != 0 &&
      !ReadToEnd(Table::WDUM, "the greatest stamp in the journal", outcome))
    return false;
  const std::string greatest(Clip(WDUM.C1));
  if (greatest.empty()) return true;  // an empty journal
  if (!ParseStamp(greatest, stamp_floor_)) {
    // Not one of ours (another tool wrote it): no 16 digits are sure to
    // sort after it, and closing the period is no reason to change it.
    console.ShowMessage("The greatest stamp in the journal, '" + greatest +
                        "', is no stamp of 16 digits; this run's entries are stamped by the "
                        "clock and may sort before it.");
    return true;
  }
  stamp_floor_set_ = true;
  return true;
}

bool Run::GRABA_PCID() {
  Clear(PCID);
  PCID = LOCPCID;
  PCID.PROCESO = PCI.PROCESO;
  PCID.TIPO_NOM = GLO.TIPO_NOM;
  PCID.CLASE_NOM = GLO.CLASE_NOM;
  PCID.ANO = GLO.ANO;
  PCID.MES = GLO.MES;
  PCID.PERIODO = GLO.PRD;
  PCID.USUARIO = GLO.USUARIO;
  Moment now = clock.Now();
  PCID.FECHA = now.today;
  PCID.HORA = now.hundredths;
  return NUEVO_CNSPCID();
}

bool Run::NUEVO_CNSPCID() {
  int other_failures = 0;
  bool taken = false;
  for (int attempt = 1;; ++attempt) {
    Moment stamp =
        NextStamp(clock.Now(), taken, stamp_floor_set_, stamp_floor_, part_.index, part_.count);
    PCID.CNSPCID = StampText(stamp);
    db.InsertRow(Table::PCID);
    if (!db.Error().failed()) {
      if (report) {
        report->journal_entries[std::string(Clip(PCID.CIERREDE))] += 1;
        if (report->first_stamp.empty()) report->first_stamp = PCID.CNSPCID.str();
        report->last_stamp = PCID.CNSPCID.str();
      }
      return true;
    }
    if (report) report->journal_inserts_stamped_again += 1;
    taken = db.Error().duplicate;
    if (!taken) ++other_failures;
    if (attempt >= kMaxAttempts || other_failures >= kMaxOtherFailures) {
      std::string why = db.ErrorText() + " " + db.BackendMessage();
      const std::string failed = "The journal entry " + std::string(Clip(PCID.CIERREDE)) +
                                 " of loan " + std::string(Clip(PCID.CNSDEMODULO)) +
                                 " could not be written after " + std::to_string(attempt) +
                                 " attempts: " + why + ". ";
      // Inside a loan's unit the stop drops the whole loan, which the note
      // after it tells.
      if (in_unit_) {
        Stop(failed + "A change without its entry could not be undone, " + UnitStops());
        return false;
      }
      Stop(failed +
           "Ending now leaves every change made so far journalled; going on leaves this change "
           "unmade, since it could not be undone without its entry.");
      return false;
    }
  }
}

void Run::CUENTA_PCID() {
  LOC.NUM_PCID = 0;
  SetSql({"SELECT COUNT(*) FROM PCID  WHERE  PCID.PROCESO  = ", PeriodPieces()});
  RunSql(Table::WDUM, Variant::A);
  if (db.NextRow(Table::WDUM) == 0) {
    LOC.NUM_PCID = static_cast<int32_t>(ToWhole(WDUM.C1));
  } else {
    // Without the count the marker is written all the same: one among
    // entries is deleted with them, while none would leave the period
    // unmarked.
    ReadToEnd(Table::WDUM, "the count of the period's journal entries",
              "The marker of an empty run was written.");
  }
  if (LOC.NUM_PCID <= 0) {
    Clear(LOCPCID);
    LOCPCID.CIERREDE = CodeOf(EntryKind::EmptyRun);
    GRABA_PCID();
  }
}

void Run::LoanEntry(EntryKind kind) {
  Clear(LOCPCID);
  LOCPCID.CIERREDE = CodeOf(kind);
  LOCPCID.EMPLEADO = MSP.EMPLEADO;
  LOCPCID.CNSDEMODULO = MSP.N_PRESTAMO;
}

bool Run::COPIA_LIB_PCID() {
  LOCPCID.EMPLEADO = MSP.EMPLEADO;
  LOCPCID.CNSDEMODULO = MSP.N_PRESTAMO;
  LOCPCID.CUOTA_P = LIB.CUOTA_P;
  LOCPCID.CONCEPTO = LIB.CONCEPTO;
  LOCPCID.F1 = LIB.FECHA;
  LOCPCID.TP_ASOC = LIB.TP_ASOC;
  LOCPCID.CADA_D = LIB.CADA_D;
  LOCPCID.F2 = LIB.FECHA_COBRO;
  LOCPCID.CPTO_ASOC = LIB.CPTO_ASOC;
  LOCPCID.TP_CES = LIB.TP_CES;
  LOCPCID.VALOR = LIB.VALOR;
  LOCPCID.ACUM_PAG = LIB.ACUM_PAG;
  LOCPCID.VAL_POR = LIB.VAL_POR;
  LOCPCID.TP_CUOTA = LIB.TP_CUOTA;
  LOCPCID.TP_CPTO = LIB.TP_CPTO;
  LOCPCID.PORCENT = LIB.PORCENT;
  return GRABA_PCID();
}

}  // namespace kvalt
