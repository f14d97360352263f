// Installment application: one classified movement spread over the loan's
// open installments of its concept, oldest first, or replacing the oldest
// one of an associated concept; replaced "R" installments are added again
// under the loan's next number so that they stay open.
#include <cstdio>
#include <string>

#include "data/text.h"
#include "data/entry_kinds.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// Installment numbers are three digits; past 999 there is no number to
// write, and cutting or wrapping one would land on an existing installment.
constexpr int64_t kLastInstallment = 999;

}  // namespace

void Run::APLICA_LIB() {
  LIBT.clear();
  LOC.VALOR_RESTA = MLQ.VALOR;
  SelectOpenInstallments();
  while (db.NextRow(Table::LIB) == 0) {
    // Tested after the read: once the amount is used up one more row is
    // read and left as it is.
    if (LOC.VALOR_RESTA <= 0) break;
    ApplyToInstallment();
  }
  ReadToEnd(Table::LIB, "the open installments of loan " + std::string(Clip(MSP.N_PRESTAMO)),
            "The movement cannot be spread over all of them, " + UnitStops());
  if (LIBT.empty()) return;
  AddReplacedAgain();
}

void Run::SelectOpenInstallments() {
  SetSql({"Select * from LIB  WHERE  LIB.EMPLEADO = ", Q(MLQ.EMPLEADO), " AND ",
          " LIB.N_PRESTAMO = ", Q(MLQ.N_PRESTAMO), " AND ", " LIB.CONCEPTO = ",
          Q(QCMP.CONCEPTO), " AND ", " LIB.CPTO_ASOC = ", Q(MLQ.CPTO_ASOC), " AND ",
          " LIB.TP_CUOTA = ", Q("1"), " ORDER BY LIB.FECHA"});
  RunSql(Table::LIB, Variant::C, " lib ");
}

void Run::ApplyToInstallment() {
  LOC.PENDIENTE = LIB.VALOR - LIB.ACUM_PAG;
  LOC.CONTROLA = 1;
  if (std::string_view(LIB.TP_ASOC) == "R") LOC.CONTROLA = 0;
  if (std::string_view(LIB.VAL_POR) == "P") LOC.CONTROLA = 0;
  if (LOC.CONTROLA == 1 && LOC.PENDIENTE <= 0) return;
  if (Clip(LIB.CPTO_ASOC).empty())
    PayInstallment();
  else
    ReplaceAssociated();
}

void Run::PayInstallment() {
  LoanEntry(EntryKind::InstallmentChanged);
  // A change whose entry could not be stored is reckoned as made, so that
  // the rest of the movement goes where it would have, but the row is not
  // written.
  const bool journalled = COPIA_LIB_PCID();
  if (LOC.PENDIENTE >= LOC.VALOR_RESTA) {
    LIB.ACUM_PAG += LOC.VALOR_RESTA;
    LOC.VALOR_RESTA = 0;
  } else {
    LIB.ACUM_PAG += LOC.PENDIENTE;
    LOC.VALOR_RESTA -= LOC.PENDIENTE;
  }
  if (LIB.ACUM_PAG > LIB.VALOR) LIB.ACUM_PAG = LIB.VALOR;
  if (journalled) WriteInstallmentBack();
}

void Run::ReplaceAssociated() {
  if (LIB.ACUM_PAG <= 0) {
    LoanEntry(EntryKind::InstallmentChanged);
    const bool journalled = COPIA_LIB_PCID();
    // An installment left as it was stays open: it is not added again.
    if (journalled && std::string_view(LIB.TP_ASOC) == "R") LIBT.push_back(LIB);
    LIB.VALOR = MLQ.VALOR;
    LIB.ACUM_PAG = MLQ.VALOR;
    LIB.TP_ASOC.clear();
    LIB.TP_CUOTA.clear();
    LIB.VAL_POR.clear();
    LIB.PORCENT = 0;
    if (journalled) WriteInstallmentBack();
  }
  // The whole movement stands for the one installment it replaces.
  LOC.VALOR_RESTA = 0;
}

void Run::WriteInstallmentBack() {
  db.PutRow(Table::LIB);
  if (Wrote(Table::LIB, "update", Installment()) && report) report->installments_changed += 1;
}

void Run::AddReplacedAgain() {
  // Numbers counted from an incomplete list could land between existing
  // installments under a number that says nothing of their order.
  if (!ULTIMA_CUOTA()) return;
  const int32_t count = static_cast<int32_t>(LIBT.size());
  for (LOC.I = 1; LOC.I <= count; ++LOC.I) {
    LIBT_RECORD = LIBT[static_cast<std::size_t>(LOC.I - 1)];
    LIB = LIBT_RECORD;
    AddInstallmentAgain();
  }
}

void Run::AddInstallmentAgain() {
  const int64_t number = ToWhole(LOC.CUOTA) + 1;
  const std::string loan(Clip(MSP.N_PRESTAMO));
  if (number < 1 || number > kLastInstallment) {
    Stop("The open installment of loan " + loan + " dated " + DateText(LIB.FECHA) +
         " cannot be added again: its number would be " + LongText(number) +
         ", beyond the three digits an installment number has, " + UnitStops());
    return;
  }
  LOC.CUOTA = LongText(number);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(number));
  LIB.CUOTA_P = digits;
  const std::string named = "The installment " + std::string(digits) + " of loan " + loan;
  if (!NumberVacant(named)) return;
  LoanEntry(EntryKind::InstallmentAdded);
  if (!COPIA_LIB_PCID()) return;
  db.InsertRow(Table::LIB);
  if (db.Error().failed()) {
    Stop(named + " could not be added: " + db.ErrorText() + " " + db.BackendMessage() + ", " +
         UnitStops());
    return;
  }
  if (report) report->installments_added += 1;
}

bool Run::NumberVacant(const std::string& named) {
  // The journal entry must name only a row this run inserts: an entry for
  // a number another installment holds would have the reversal delete that
  // installment. So the number is read first, and the entry is written
  // before the insert, like every other entry.
  const LIBRecord added = LIB;
  db.GetByKey(Table::LIB, Key::LIBLLAVE);
  const bool vacant = db.Error().failed() && db.ErrorCode() == kNoRow;
  const bool taken = !db.Error().failed();
  const std::string why = db.ErrorText();
  LIB = added;
  if (vacant) return true;
  Stop(taken ? named + " cannot be added: that number is already taken, " + UnitStops()
             : named + " cannot be added: its number could not be checked (" + why + "), " +
                   UnitStops());
  return false;
}

std::string Run::Installment() const {
  return "installment " + std::string(Clip(LIB.CUOTA_P)) + " of loan " +
         std::string(Clip(MSP.N_PRESTAMO));
}

bool Run::ULTIMA_CUOTA() {
  LOC.CUOTA.clear();
  SetSql({"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = ", Q(MLQ.EMPLEADO), " AND ",
          " LIB.N_PRESTAMO = ", Q(MLQ.N_PRESTAMO), " ORDER BY LIB.CUOTA_P"});
  RunSql(Table::LIB, Variant::B, " LIB  ");
  // The last row read wins: the highest number in the database's order.
  while (db.NextRow(Table::LIB) == 0) LOC.CUOTA = LIB.CUOTA_P;
  return ReadToEnd(
      Table::LIB, "the installment numbers of loan " + std::string(Clip(MSP.N_PRESTAMO)),
      "The replaced installments cannot be numbered after the loan's last one, " + UnitStops());
}

}  // namespace kvalt
