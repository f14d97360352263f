// The journal's kinds: every change the close records in PCID is stored under
// one of these codes (PCID.CIERREDE), and this table is the only place they
// are spelled. It needs nothing but the records, so the host's readers of the
// journal may use it as the close and the reversal do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kvalt/records.h"

namespace kvalt {

// The kinds, in the order of the table (which is also the order of the
// reversal's delete list: the statement text depends on it).
enum class EntryKind : uint8_t {
  LoanChanged,
  LoanRemoved,
  LoanMarked,
  InstallmentChanged,
  InstallmentAdded,
  InstallmentRemoved,
  AccountCreated,
  AccountChanged,
  EmptyRun,
};

// What the reversal does to undo an entry (journal/reversal.cc).
enum class Undo : uint8_t {
  PutLoanBack,         // the loan's changed columns as the entry saved them
  PutMarkBack,         // the loan's paid indicator as the entry saved it
  InsertLoan,          // the removed loan again, from its kept row or its history row
  PutInstallmentBack,  // the installment's columns as the entry saved them
  DeleteInstallment,   // the installment the close added
  InsertInstallment,   // the removed installment again, under its loan
  DeleteAccount,       // the account row the close created
  PutAccountBack,      // the account row's amounts as the entry saved them
  Nothing,             // the marker only goes with the period's entries
};

struct KindDef {
  EntryKind kind;
  std::string_view code;     // as stored: stored journals rely on it
  std::string_view meaning;  // a short phrase for people
  Table table;               // the table of the row the entry names
  Key key;                   // that row's key
  // The entry's columns (places in PCIDRecord) that hold that key, in the
  // order of the key's columns.
  std::span<const uint16_t> key_fields;
  Undo undo;
};

namespace kinds_detail {
inline constexpr uint16_t kLoan[] = {PCIDRecord::kCNSDEMODULO};
inline constexpr uint16_t kInstallment[] = {PCIDRecord::kCNSDEMODULO, PCIDRecord::kCUOTA_P};
inline constexpr uint16_t kAccount[] = {
    PCIDRecord::kTIPO_NOM, PCIDRecord::kCLASE_NOM, PCIDRecord::kEMPLEADO, PCIDRecord::kCNSDEMODULO,
    PCIDRecord::kANO,      PCIDRecord::kMES,       PCIDRecord::kPERIODO};
// The empty-run marker names no row but itself.
inline constexpr uint16_t kEntry[] = {PCIDRecord::kCNSPCID};
}  // namespace kinds_detail

inline constexpr std::array<KindDef, 9> kEntryKinds{{
    {EntryKind::LoanChanged, "MSP", "loan's columns changed", Table::MSP, Key::MSPLLAVE,
     kinds_detail::kLoan, Undo::PutLoanBack},
    {EntryKind::LoanRemoved, "BORRAMSP", "loan removed", Table::MSP, Key::MSPLLAVE,
     kinds_detail::kLoan, Undo::InsertLoan},
    {EntryKind::LoanMarked, "OTROPAG", "loan marked paid by another payroll", Table::MSP,
     Key::MSPLLAVE, kinds_detail::kLoan, Undo::PutMarkBack},
    {EntryKind::InstallmentChanged, "PUTLIB", "installment changed", Table::LIB, Key::LIBLLAVE,
     kinds_detail::kInstallment, Undo::PutInstallmentBack},
    {EntryKind::InstallmentAdded, "ADDLIB", "installment added", Table::LIB, Key::LIBLLAVE,
     kinds_detail::kInstallment, Undo::DeleteInstallment},
    {EntryKind::InstallmentRemoved, "BORRALIB", "installment removed", Table::LIB, Key::LIBLLAVE,
     kinds_detail::kInstallment, Undo::InsertInstallment},
    {EntryKind::AccountCreated, "ADDPCD", "period's loan account created", Table::PCD,
     Key::PCDLLAVE, kinds_detail::kAccount, Undo::DeleteAccount},
    {EntryKind::AccountChanged, "PUTPCD", "period's loan account increased", Table::PCD,
     Key::PCDLLAVE, kinds_detail::kAccount, Undo::PutAccountBack},
    {EntryKind::EmptyRun, "MSPVACIO", "close that changed nothing", Table::PCID, Key::PCIDLLAVE,
     kinds_detail::kEntry, Undo::Nothing},
}};

namespace kinds_detail {
constexpr bool InOrder() {
  for (std::size_t i = 0; i < kEntryKinds.size(); ++i)
    if (static_cast<std::size_t>(kEntryKinds[i].kind) != i) return false;
  return true;
}
}  // namespace kinds_detail
// KindOf reads the table by position.
static_assert(kinds_detail::InOrder(), "the kinds' table must follow the order of EntryKind");

constexpr const KindDef& KindOf(EntryKind k) {
  return kEntryKinds[static_cast<std::size_t>(k)];
}
constexpr std::string_view CodeOf(EntryKind k) {
  return KindOf(k).code;
}

// The kind stored as `code`, clipped and upper case as every reader of the
// journal compares it; null for a code the close never writes.
constexpr const KindDef* FindKind(std::string_view code) {
  for (const KindDef& d : kEntryKinds)
    if (d.code == code) return &d;
  return nullptr;
}

// The code as a literal of a statement the code writes itself: 'MSP'.
inline std::string CodeLiteral(EntryKind k) {
  return "'" + std::string(CodeOf(k)) + "'";
}

// Every code as a literal, in the table's order, separated by commas: the
// list of a statement's IN (...).
inline std::string CodeList() {
  std::string list;
  for (const KindDef& d : kEntryKinds) {
    if (!list.empty()) list += ',';
    list += CodeLiteral(d.kind);
  }
  return list;
}

}  // namespace kvalt
