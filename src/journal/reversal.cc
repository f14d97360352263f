// The reversal: undoes the close of the process and payroll period named by
// the host from its journal entries, newest first, then deletes the whole
// rows kept of the loans the close removed and the entries of the nine
// kinds. REVERSA_PCD undoes a loan-account entry, COPIA_PCID_LIB puts a
// journalled installment back into the installment buffer. An entry whose
// undo could not be done keeps all of them for the next reversal.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "data/dates.h"
#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// Names in `row` (a buffer of the kind's table) the row the entry in `entry`
// names: its key, copied from the entry's columns the kinds' table gives.
void NameRow(const KindDef& kind, const PCIDRecord& entry, void* row) {
  const TableDef& journal = Dictionary(Table::PCID);
  const KeyDef& key = KeyOf(kind.key);
  const TableDef& named = Dictionary(kind.table);
  for (std::size_t i = 0; i < key.columns.size(); ++i)
    SetText(named.columns[key.columns[i]], row,
            TextOf(journal.columns[kind.key_fields[i]], &entry));
}

// Whether two rows of `t` hold the same value in every column. An undo
// that would write a row as it stands writes nothing: the row is back
// already (a reversal run again, a forward write that was refused), and a
// row that the layer will not write back, because it was read with a value
// its record cannot hold, is then no failure of the reversal.
bool Same(Table t, const void* a, const void* b) {
  for (const Column& c : Dictionary(t).columns) {
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING:
        if (TextOf(c, a) != TextOf(c, b)) return false;
        break;
      case ColType::REAL:
        if (RealOf(c, a) != RealOf(c, b)) return false;
        break;
      default:
        if (IntegerOf(c, a) != IntegerOf(c, b)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

void Run::REVERSA() {
  GLO.TREG = 0;
  ShowProgress("");
  SetSql({"SELECT COUNT(*) FROM PCID  WHERE  PCID.PROCESO  = ", PeriodPieces()});
  RunSql(Table::WDUM, Variant::A);
  while (db.NextRow(Table::WDUM) == 0) LOC.TOTAL = static_cast<int32_t>(ToWhole(WDUM.C1));
  ReadToEnd(Table::WDUM, "the count of the period's journal entries", "Nothing was undone.");
  if (LOC.TOTAL <= 0) return;

  SetSql({"SELECT * FROM PCID  WHERE  PCID.PROCESO  = ", PeriodPieces()});
  std::string sql(Clip(LOC.SQL));
  db.RunStatement(Table::PCID, sql);
  if (db.Error().failed()) {
    // Nothing can be undone without the entries, and deleting them would
    // erase the only record of changes still in the tables: they are kept.
    Stop(db.ErrorText() + " " + db.BackendMessage() +
         " (the period's journal entries could not be read: nothing was undone and the "
         "entries are kept)");
    if (report) report->journal_kept = true;
    return;
  }

  // A row changed twice (two movements of one installment, two forward runs
  // of the period) must end with its values before the first change, so the
  // entries are undone newest first. Only their stamps are held in memory;
  // each entry is read again by its stamp when its turn comes.
  std::vector<CStr<21>> stamps;
  while (db.NextRow(Table::PCID) == 0) stamps.push_back(PCID.CNSPCID);
  if (db.ErrorCode() != kNoRow) {
    // The selection broke off before its end: the entries not read would
    // be deleted without being undone, so none is undone and all are kept.
    Stop(db.ErrorText() + " " + db.BackendMessage() +
         " (the period's journal entries could not all be read: nothing was undone and the "
         "entries are kept)");
    if (report) report->journal_kept = true;
    return;
  }
  std::stable_sort(stamps.begin(), stamps.end(),
                   [](const CStr<21>& a, const CStr<21>& b) { return a.view() > b.view(); });

  for (const CStr<21>& stamp : stamps) {
    if (Interrupted()) break;
    Clear(PCID);
    PCID.CNSPCID = stamp;
    if (db.FetchByKey(Table::PCID, Key::PCIDLLAVE) != 0) {
      Absent(Table::PCID, "journal entry " + std::string(Clip(stamp)));  // gone meanwhile?
      continue;
    }
    CountProgress(" Reversa " + std::string(Clip(PCID.EMPLEADO)));
    const std::string code(ClipUpper(PCID.CIERREDE));
    const EntryTally tally = TallyOf(code);
    UndoEntry(code);
    NoteCommittedBefore(tally);
  }

  ReportWithoutLoan();

  if (interrupted_) {
    // The entries not undone yet are still needed, and so are those undone:
    // a reversal run again undoes them once more to the same values.
    console.ShowMessage("The reversal was interrupted; the period's journal entries are kept, "
                        "so that the reversal can be run again to finish it.");
    if (report) report->journal_kept = true;
    return;
  }
  if (undo_failures_ > 0) {
    // Deleting the entries would leave the changes they describe with no
    // record to undo them by: they are kept for the next reversal.
    console.ShowMessage(std::to_string(undo_failures_) +
                        " undo step(s) could not be done; the period's journal entries are "
                        "kept, so that the reversal can be run again once the cause is mended.");
    return;
  }
  // The whole rows kept of the removed loans go with their entries, and
  // first: a failure then keeps both for the next reversal, while entries
  // kept without their rows would rebuild those loans from the history.
  const std::string removed = CodeLiteral(EntryKind::LoanRemoved);
  SetSql(
      {"DELETE FROM KVMSP  WHERE  KVMSP.CNSPCID IN (SELECT PCID.CNSPCID FROM PCID  WHERE "
       " PCID.PROCESO  = ",
       PeriodPieces(), " AND ", " PCID.CIERREDE = ", removed, ")"});
  db.RunStatement(Table::KVMSP, std::string(Clip(LOC.SQL)));
  if (db.Error().failed()) {
    const std::string why = WithBackendWords(db.ErrorText(), db.BackendMessage());
    Stop("The delete of the whole rows kept of the loans the close removed, in table KVMSP, "
         "failed: " + why +
         ". The period's journal entries are kept with them, so that the reversal can be run "
         "again once the cause is mended.");
    return;
  }
  LOC.LISTA_CIERRES = CodeList();
  SetSql({"DELETE FROM PCID  WHERE  PCID.PROCESO  = ", PeriodPieces(), " AND ",
          " PCID.CIERREDE IN(", Clip(LOC.LISTA_CIERRES), ")"});
  RunSql(Table::PCID, Variant::D);
}

bool Run::Absent(Table t, std::string_view row) {
  if (db.ErrorCode() == kNoRow) return true;
  // A read that failed says nothing of the row: taking it for absent would
  // pass the entry over and then delete it with its change still in the
  // tables. The entries are kept for the next reversal instead.
  ++undo_failures_;
  ReadFailed(t, "read of " + std::string(row),
             "The entry was not undone; the period's journal entries are kept.");
  return false;
}

Run::Undone Run::UndoWritten(Table t, std::string_view op, std::string_view row) {
  // A loan or installment put back while it was there already is as the
  // entry holds it.
  const bool there = db.Error().failed() && db.Error().duplicate;
  if (Undid(t, op, row)) return Undone::kWritten;
  return there ? Undone::kAlready : Undone::kLeft;
}

bool Run::Undid(Table t, std::string_view op, std::string_view row) {
  if (!db.Error().failed()) return true;
  // A loan or installment put back while it was there already is the
  // state the undo wanted.
  if (db.Error().duplicate) return false;
  ++undo_failures_;
  Wrote(t, op, row);
  return false;
}

// Undoes the entry in the PCID buffer, stored under `code` (clipped, upper
// case), by its kind's undo. Returns whether a row was written back; tallies
// the outcome for the host's summary.
bool Run::UndoEntry(std::string_view code) {
  const KindDef* kind = FindKind(code);
  if (!kind) {
    if (report) report->journal_entries_of_other_kinds += 1;
    return false;
  }
  Undone outcome = Undone::kLeft;
  switch (kind->undo) {
    case Undo::PutLoanBack:
    case Undo::PutMarkBack:
      outcome = UndoLoanChange(*kind);
      break;
    case Undo::InsertLoan:
      outcome = UndoLoanRemoval();
      break;
    case Undo::PutInstallmentBack:
    case Undo::DeleteInstallment:
    case Undo::InsertInstallment:
      outcome = UndoInstallment(*kind);
      break;
    case Undo::DeleteAccount:
    case Undo::PutAccountBack: {
      bool already = false;
      outcome = REVERSA_PCD(*kind, already) ? Undone::kWritten
                : already                   ? Undone::kAlready
                                            : Undone::kPassedOver;
      break;
    }
    case Undo::Nothing:
      if (report) report->journal_markers += 1;
      break;
  }
  if (report && outcome != Undone::kLeft)
    (outcome == Undone::kWritten ? report->journal_entries_undone
     : outcome == Undone::kAlready
         ? report->journal_entries_already_as_journalled
         : report->journal_entries_passed_over)[std::string(kind->code)] += 1;
  return outcome == Undone::kWritten;
}

Run::Undone Run::UndoLoanChange(const KindDef& kind) {
  Clear(MSP);
  NameRow(kind, PCID, &MSP);
  if (db.FetchByKey(Table::MSP, Key::MSPLLAVE) != 0)
    return Absent(Table::MSP, Loan()) ? Undone::kPassedOver : Undone::kLeft;
  const MSPRecord stored = MSP;
  MSP.IND_PAG = PCID.IND_PAG;
  if (kind.undo == Undo::PutLoanBack) {
    MSP.F_ULT_DSCTO = PCID.F1;
    MSP.ACUM_PAG = PCID.ACUM_PAG;
    MSP.F_ULT_INT = PCID.F2;
    MSP.MONTO_T = PCID.MONTO_T;
    MSP.ACUM_IC = PCID.ACUM_IC;
    MSP.ACUM_SEG = PCID.ACUM_SEG;
  }
  if (Same(Table::MSP, &stored, &MSP)) return Undone::kAlready;
  db.UpdateRow(Table::MSP);
  return UndoWritten(Table::MSP, "update", Loan());
}

Run::Undone Run::UndoLoanRemoval() {
  // The whole row the close kept under the entry's stamp; a journal
  // written before such rows were kept has none, and the history row is
  // then all there is to rebuild the loan from.
  Clear(KVMSP);
  KVMSP.CNSPCID = PCID.CNSPCID;
  if (db.FetchByKey(Table::KVMSP, Key::KVMSPLLAVE) == 0) {
    Clear(MSP);
    CopyByName(Table::KVMSP, &KVMSP, Table::MSP, &MSP);
  } else {
    if (!Absent(Table::KVMSP, "the whole row kept of " + Loan())) return Undone::kLeft;
    Clear(HIP);
    HIP.N_PRESTAMO = PCID.CNSDEMODULO;
    if (db.FetchByKey(Table::HIP, Key::HIPLLAVE) != 0) {
      if (!Absent(Table::HIP, "the history row of " + Loan())) return Undone::kLeft;
      return LoanNotRebuilt();
    }
    // A loan column without a namesake in the history must not keep a
    // value of whatever loan the buffer held before: it is left empty.
    Clear(MSP);
    CopyByName(Table::HIP, &HIP, Table::MSP, &MSP);
  }
  db.InsertRow(Table::MSP);
  return UndoWritten(Table::MSP, "insert", Loan());
}

Run::Undone Run::LoanNotRebuilt() {
  // Nothing to rebuild the loan from. A loan that is there (put back by
  // hand since an earlier reversal said so) is what the undo wanted.
  Clear(MSP);
  MSP.N_PRESTAMO = PCID.CNSDEMODULO;
  if (db.FetchByKey(Table::MSP, Key::MSPLLAVE) == 0) return Undone::kAlready;
  if (!Absent(Table::MSP, Loan())) return Undone::kLeft;
  // Otherwise the undo is not done: deleting its entry would leave no
  // trace that the loan was removed, so the entries are all kept, and a
  // reversal run once the loan's row is back finishes.
  ++undo_failures_;
  if (report) report->loans_not_recreated += 1;
  Stop("The " + Loan() + " of employee " + std::string(Clip(PCID.EMPLEADO)) +
       ", removed by the close, cannot be re-created: its journal entry " +
       std::string(Clip(PCID.CNSPCID)) +
       " holds only its key, and neither its whole row (table KVMSP) nor its history row "
       "(table HIP) is there. The period's journal entries are kept, so that the reversal can "
       "be run again once the loan's row is back in table MSP or HIP.");
  return Undone::kLeft;
}

Run::Undone Run::UndoInstallment(const KindDef& kind) {
  Clear(LIB);
  NameRow(kind, PCID, &LIB);
  const bool present = db.FetchByKey(Table::LIB, Key::LIBLLAVE) == 0;
  if (!present && !Absent(Table::LIB, EntryInstallment())) return Undone::kLeft;
  if (kind.undo == Undo::PutInstallmentBack && present) {
    const LIBRecord stored = LIB;
    COPIA_PCID_LIB();
    if (Same(Table::LIB, &stored, &LIB)) return Undone::kAlready;
    db.PutRow(Table::LIB);
    return UndoWritten(Table::LIB, "update", EntryInstallment());
  }
  if (kind.undo == Undo::DeleteInstallment && present) {
    db.DeleteRow(Table::LIB);
    return UndoWritten(Table::LIB, "delete", EntryInstallment());
  }
  if (kind.undo == Undo::InsertInstallment && !present) {
    // The installment goes back as the journal holds it, at its turn, so
    // that the older entries of it find it there. Entries are undone
    // newest first: a removed loan's installments come before the loan
    // itself, which an older entry brings back, or, when nothing does,
    // they are told at the end as standing without it.
    Clear(LIB);
    COPIA_PCID_LIB();
    db.InsertRow(Table::LIB);
    const Undone undone = UndoWritten(Table::LIB, "insert", EntryInstallment());
    if (undone == Undone::kWritten)
      put_back_[std::string(Clip(PCID.CNSDEMODULO))].push_back(PCID.CNSPCID);
    return undone;
  }
  // An installment the close added is gone, or one it removed is back:
  // as before the close. One to put back that is not there is missing.
  return kind.undo == Undo::PutInstallmentBack ? Undone::kPassedOver : Undone::kAlready;
}

void Run::ReportWithoutLoan() {
  std::map<std::string, std::vector<CStr<21>>> put_back;
  put_back.swap(put_back_);
  int64_t count = 0;
  std::string list;
  for (const auto& [loan, stamps] : put_back) {
    Clear(MSP);
    MSP.N_PRESTAMO = loan;
    if (db.FetchByKey(Table::MSP, Key::MSPLLAVE) == 0) continue;  // back under its loan
    // A loan that cannot be read is not said to be missing.
    if (db.ErrorCode() != kNoRow) {
      Found(Table::MSP, "loan " + loan,
            "Whether its installments put back stand without it was not told.");
      continue;
    }
    for (const CStr<21>& stamp : stamps) {
      ++count;
      Clear(PCID);
      PCID.CNSPCID = stamp;
      std::string one;
      if (db.FetchByKey(Table::PCID, Key::PCIDLLAVE) != 0) {
        one = "an installment of loan " + loan + " (journal entry " + std::string(Clip(stamp)) +
              ", which could not be read again)";
      } else {
        one = EntryInstallment() + " of employee " + std::string(Clip(PCID.EMPLEADO)) +
              ": concept " + std::string(Clip(PCID.CONCEPTO)) + ", due " +
              (PCID.F1 ? IsoDate(PCID.F1) : std::string("no date")) + ", value " +
              RealText(PCID.VALOR) + ", paid " + RealText(PCID.ACUM_PAG) + " (journal entry " +
              std::string(Clip(stamp)) + ")";
      }
      list += "\n  " + one;
      if (LOC.DEBUG) TraceLine({"REVERSA LIB SIN PRESTAMO ", one});
    }
  }
  if (count == 0) return;
  if (report) report->installments_without_loan += count;
  console.ShowMessage(std::to_string(count) +
                      " installment(s) were put back as the journal holds them, but their loan "
                      "is not there: they stand without it (kvalt check names them):" +
                      list);
}

bool Run::REVERSA_PCD(const KindDef& kind, bool& already) {
  Clear(PCD);
  NameRow(kind, PCID, &PCD);
  db.GetByKey(Table::PCD, Key::PCDLLAVE);
  if (db.Error().failed()) {
    ErrorLine({"ERROR REVERSANDO PCD ", PCD.N_PRESTAMO, " ANO MES PERIODO ", PCID.ANO, PCID.MES,
               PCID.PERIODO});
    Absent(Table::PCD, AccountRow());
    return false;
  }
  if (kind.undo == Undo::DeleteAccount) {
    db.DeleteRow(Table::PCD);
    return Undid(Table::PCD, "delete", AccountRow());
  }
  const PCDRecord stored = PCD;
  PCD.VLR_DBT = PCID.VLR_DBT;
  PCD.VLR_CRD = PCID.VLR_CRD;
  PCD.VLR_INT = PCID.VLR_INT;
  if (Same(Table::PCD, &stored, &PCD)) {
    already = true;
    return false;
  }
  db.PutRow(Table::PCD);
  return Undid(Table::PCD, "update", AccountRow());
}

std::string Run::Loan() const {
  return "loan " + std::string(Clip(PCID.CNSDEMODULO));
}
std::string Run::EntryInstallment() const {
  return "installment " + std::string(Clip(PCID.CUOTA_P)) + " of loan " +
         std::string(Clip(PCID.CNSDEMODULO));
}

void Run::COPIA_PCID_LIB() {
  LIB.EMPLEADO = PCID.EMPLEADO;
  LIB.N_PRESTAMO = PCID.CNSDEMODULO;
  LIB.CUOTA_P = PCID.CUOTA_P;
  LIB.CONCEPTO = PCID.CONCEPTO;
  LIB.FECHA = PCID.F1;
  LIB.TP_ASOC = PCID.TP_ASOC;
  LIB.CADA_D = PCID.CADA_D;
  LIB.FECHA_COBRO = PCID.F2;
  LIB.CPTO_ASOC = PCID.CPTO_ASOC;
  LIB.TP_CES = PCID.TP_CES;
  LIB.VALOR = PCID.VALOR;
  LIB.ACUM_PAG = PCID.ACUM_PAG;
  LIB.VAL_POR = PCID.VAL_POR;
  LIB.TP_CUOTA = PCID.TP_CUOTA;
  LIB.TP_CPTO = PCID.TP_CPTO;
  LIB.PORCENT = PCID.PORCENT;
}

}  // namespace kvalt
