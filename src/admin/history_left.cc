// The loans a reversal puts back, their differences from their history rows
// recorded once it has, and the records read back with whether a journal
// entry has named each loan since.
#include "admin/history_left.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "admin/consistency_check.h"
#include "admin/journal_scope.h"
#include "data/text.h"
#include "data/entry_kinds.h"

namespace kvalt {
namespace {

// The loan's columns that the journal's entries of a loan save and a
// reversal puts back: the "MSP" entry's (the paid indicator, the dates of
// the last deduction and interest, the amounts paid, owed, of interest and
// of insurance) and the "OTROPAG" entry's (the paid indicator). A loan that
// differs from its history row in any other column did not come to differ
// by a reversal.
constexpr std::string_view kJournalled[] = {"IND_PAG", "F_ULT_DSCTO", "ACUM_PAG", "F_ULT_INT",
                                            "MONTO_T", "ACUM_IC",     "ACUM_SEG"};

// The journal's write order now: every entry written later has a greater
// one (SQLite numbers a new row past the greatest rowid present, the
// server's column counts up). "0" for an empty journal.
std::string JournalAt(Backend& backend, std::string& at) {
  std::string error;
  auto rows = backend.Query(
      "SELECT MAX(" + WriteOrderColumn(backend, Table::PCID, "PCID") + ") FROM PCID", error);
  if (!error.empty()) return error;
  at = rows.empty() || rows[0].empty() || rows[0][0].empty() ? "0" : rows[0][0];
  for (char c : at)
    if (c < '0' || c > '9') return "the journal gave the write order " + at;
  return {};
}

// Runs a statement that returns no rows. Error text or empty.
std::string Run(TableLayer& t, const SqlText& sql) {
  if (!sql.error().empty()) return sql.error();
  t.RunStatement(Table::KVHIP, sql.str());
  if (!t.Error().failed()) return {};
  return WithBackendWords(t.ErrorText(), t.BackendMessage());
}

}  // namespace

std::string HistoryDifference(const MSPRecord& loan, const HIPRecord& history, bool* journalled) {
  // The pairs of columns by name, in the history's order, and whether the
  // journal saves each.
  struct Pair {
    const Column* loan;
    const Column* history;
    bool journalled;
  };
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    for (const Column& h : Dictionary(Table::HIP).columns)
      for (const Column& m : Dictionary(Table::MSP).columns)
        if (m.name == h.name)
          out.push_back({&m, &h,
                         std::find(std::begin(kJournalled), std::end(kJournalled), m.name) !=
                             std::end(kJournalled)});
    return out;
  }();
  if (journalled) *journalled = true;
  std::string diff;
  for (const Pair& p : pairs) {
    if (SameValue(*p.loan, &loan, *p.history, &history)) continue;
    if (journalled && !p.journalled) *journalled = false;
    if (!diff.empty()) diff += "; ";
    diff += std::string(p.loan->name) + " (loan " + ValueText(*p.loan, &loan) + ", history " +
            ValueText(*p.history, &history) + ")";
  }
  return diff;
}

std::string HistoryLeft::Before(Backend& backend, const CloseRequest& q) {
  loans_.clear();
  std::string kinds;
  for (const KindDef& d : kEntryKinds)
    if (d.table == Table::MSP) kinds += (kinds.empty() ? "" : ",") + CodeLiteral(d.kind);
  SqlText sql(backend.tables());
  sql << "SELECT DISTINCT PCID.CNSDEMODULO FROM PCID WHERE UPPER(RTRIM(PCID.CIERREDE)) IN ("
      << kinds << ")";
  AddJournalConditions(sql, JournalScope::Of(q));
  const char* const what = "cannot read which loans the reversal puts back: ";
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  for (const auto& r : rows)
    if (!r.empty() && !Clip(r[0]).empty()) loans_.emplace_back(Clip(r[0]));
  return {};
}

std::string HistoryLeft::After(Backend& backend, TableLayer& t, Records& r,
                               const std::string& run_id) {
  if (loans_.empty()) return {};
  std::string at;
  if (std::string e = JournalAt(backend, at); !e.empty()) return e;
  // In batches of loans, a few statements each: a round trip per loan would
  // cost a server's reversal a fifth of its time.
  constexpr std::size_t kBatch = 250;
  for (std::size_t from = 0; from < loans_.size(); from += kBatch) {
    const std::size_t to = std::min(loans_.size(), from + kBatch);
    auto in = [&](SqlText& sql) {
      sql << " IN (";
      for (std::size_t i = from; i < to; ++i) {
        if (i > from) sql << ", ";
        sql.Value(loans_[i]);
      }
      sql << ")";
    };
    std::map<std::string, MSPRecord> loans;
    SqlText of_loans(t);
    of_loans << "SELECT * FROM MSP WHERE MSP.N_PRESTAMO";
    in(of_loans);
    // A row holding a value its field cannot hold is left to the check,
    // which names it.
    const auto unfit = [](const std::string&) {};
    if (std::string e = ReadRows(
            t, Table::MSP, of_loans, "the loans the reversal put back",
            [&] { loans.emplace(std::string(Clip(r.MSP.N_PRESTAMO)), r.MSP); }, unfit);
        !e.empty())
      return e;
    std::vector<std::pair<std::string, std::string>> kept;  // loan, difference
    SqlText of_history(t);
    of_history << "SELECT * FROM HIP WHERE HIP.N_PRESTAMO";
    in(of_history);
    if (std::string e = ReadRows(
            t, Table::HIP, of_history, "the history rows of the loans the reversal put back",
            [&] {
              const auto loan = loans.find(std::string(Clip(r.HIP.N_PRESTAMO)));
              if (loan == loans.end()) return;
              bool journalled = false;
              std::string diff = HistoryDifference(loan->second, r.HIP, &journalled);
              if (!diff.empty() && journalled && diff.size() <= r.KVHIP.DIFERENCIA.kCapacity)
                kept.emplace_back(loan->first, std::move(diff));
            },
            unfit);
        !e.empty())
      return e;
    // An older reversal's record of a loan no longer holds once this one
    // has put it back.
    SqlText drop(t);
    drop << "DELETE FROM KVHIP WHERE KVHIP.N_PRESTAMO";
    in(drop);
    if (std::string e = Run(t, drop); !e.empty()) return "cannot delete from table KVHIP: " + e;
    if (kept.empty()) continue;
    SqlText add(t);
    add << "INSERT INTO KVHIP (N_PRESTAMO, RUN_ID, JOURNAL_AT, DIFERENCIA) VALUES ";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      add << (i ? ", (" : "(");
      add.Value(kept[i].first);
      add << ", ";
      add.Value(run_id);
      add << ", ";
      add.Value(at);
      add << ", ";
      add.Value(kept[i].second);
      add << ")";
    }
    if (std::string e = Run(t, add); !e.empty()) return "cannot write to table KVHIP: " + e;
  }
  if (std::string e = t.Flush(); !e.empty()) return "cannot write to table KVHIP: " + e;
  return {};
}

std::string ReadLeftByReversals(Backend& backend, std::map<std::string, LeftByReversal>& out) {
  out.clear();
  const char* const what = "cannot read the history rows reversals left (table KVHIP): ";
  std::string error;
  auto rows = backend.Query("SELECT N_PRESTAMO, RUN_ID, JOURNAL_AT, DIFERENCIA FROM KVHIP", error);
  if (!error.empty()) return what + error;
  if (rows.empty()) return {};
  std::map<std::string, int64_t> at;
  int64_t since = -1;
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    const std::string loan(Clip(r[0]));
    out[loan] = {std::string(Clip(r[1])), std::string(Clip(r[3])), false};
    const int64_t written = ToWhole(Clip(r[2]));
    at[loan] = written;
    since = since < 0 ? written : std::min(since, written);
  }
  // The journal's entries past the oldest record, by the loan they name.
  const std::string order = WriteOrderColumn(backend, Table::PCID, "PCID");
  auto named =
      backend.Query("SELECT PCID.CNSDEMODULO, MAX(" + order + ") FROM PCID WHERE " + order + " > " +
                        std::to_string(since) + " GROUP BY PCID.CNSDEMODULO",
                    error);
  if (!error.empty()) return "cannot read which loans the journal named since: " + error;
  for (const auto& r : named) {
    if (r.size() < 2) continue;
    const auto found = out.find(std::string(Clip(r[0])));
    if (found != out.end() && ToWhole(r[1]) > at[found->first]) found->second.named_since = true;
  }
  return {};
}

}  // namespace kvalt
