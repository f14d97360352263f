// Listing the close journal: every entry newest first, read one at a time,
// with the values its kind saved named by the columns they came from; or a
// count of the entries by kind with the first and last stamp of each.
#include "admin/journal_view.h"

#include <cstdlib>

#include "data/dates.h"
#include "data/text.h"
#include "host/open.h"
#include "admin/close_guard.h"
#include "admin/exit_status.h"
#include "journal/kinds.h"

namespace kvalt {
namespace {

// Prints the journal entries of a scope in one of two shapes. For a summary the database groups
// and counts them by kind; otherwise ReadRows streams them through the PCID buffer and a lambda
// prints each as it arrives. SavedValues gives the last column of that listing, choosing by kind
// which of the entry's shared columns to show and under what names. Errors met on the way end in
// Refuse and its exit status.
std::string Pair(const char* name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

}  // namespace

std::string SavedValues(const PCIDRecord& e) {
  // The kind is looked up trimmed and in upper case. An unknown one gives an empty string, so the
  // listing still prints the entry, with nothing under SAVED.
  const KindDef* kind = FindKind(ClipUpper(e.CIERREDE));
  std::string s;
  if (!kind) return s;
  auto add = [&](std::string item) {
    if (!s.empty()) s += ' ';
    s += item;
  };
  // A blank text shows as '' so that the pairs still read one by one.
  auto text = [&](const char* name, std::string_view v, bool always) {
    if (!Clip(v).empty())
      add(Pair(name, Clip(v)));
    else if (always)
      add(Pair(name, "''"));
  };
  // The columns are reused between kinds: F1 is F_ULT_DSCTO for a changed loan but FECHA for an
  // installment, and F2 is F_ULT_INT or FECHA_COBRO. A new kind needs its own case with its own
  // names.
  switch (kind->kind) {
    case EntryKind::LoanChanged:
      text("IND_PAG", e.IND_PAG, true);
      add(Pair("F_ULT_DSCTO", IsoDate(e.F1)));
      add(Pair("ACUM_PAG", RealText(e.ACUM_PAG)));
      add(Pair("F_ULT_INT", IsoDate(e.F2)));
      add(Pair("MONTO_T", RealText(e.MONTO_T)));
      add(Pair("ACUM_SEG", RealText(e.ACUM_SEG)));
      add(Pair("ACUM_IC", RealText(e.ACUM_IC)));
      break;
    case EntryKind::LoanMarked:
      text("IND_PAG", e.IND_PAG, true);
      break;
    case EntryKind::InstallmentChanged:
    case EntryKind::InstallmentAdded:
    case EntryKind::InstallmentRemoved:
      text("CUOTA_P", e.CUOTA_P, true);
      text("CONCEPTO", e.CONCEPTO, true);
      add(Pair("FECHA", IsoDate(e.F1)));
      add(Pair("FECHA_COBRO", IsoDate(e.F2)));
      add(Pair("VALOR", RealText(e.VALOR)));
      add(Pair("ACUM_PAG", RealText(e.ACUM_PAG)));
      // From here on, zero numbers and blank texts are dropped to keep the line short, so a
      // missing name means zero or blank.
      if (e.CADA_D != 0) add(Pair("CADA_D", std::to_string(e.CADA_D)));
      text("TP_ASOC", e.TP_ASOC, false);
      text("CPTO_ASOC", e.CPTO_ASOC, false);
      text("TP_CES", e.TP_CES, false);
      text("VAL_POR", e.VAL_POR, false);
      text("TP_CUOTA", e.TP_CUOTA, false);
      text("TP_CPTO", e.TP_CPTO, false);
      if (e.PORCENT != 0) add(Pair("PORCENT", RealText(e.PORCENT)));
      break;
    case EntryKind::AccountChanged:
      add(Pair("VLR_DBT", RealText(e.VLR_DBT)));
      add(Pair("VLR_CRD", RealText(e.VLR_CRD)));
      add(Pair("VLR_INT", RealText(e.VLR_INT)));
      break;
    // A removal, a created account row and the marker save nothing to show.
    case EntryKind::LoanRemoved:
    case EntryKind::AccountCreated:
    case EntryKind::EmptyRun:
      break;
  }
  return s;
}

int ShowJournal(const JournalViewRequest& q, std::FILE* out) {
  // Declared before the backend that is opened on it, so it is destroyed after it.
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(q.db, records, error);
  if (!backend) return Refuse(error);
  TableLayer& db = backend->tables();

  if (q.summary) {
    SqlText sql(db);
    // Grouping on the trimmed, upper-case kind counts spellings that differ only in case or
    // trailing blanks as one, matching the lookup in SavedValues. MIN and MAX give the first and
    // last entry because stamps sort as text in the order they were issued. "1 = 1" gives the
    // appended " AND ..." conditions something to follow.
    sql << "SELECT UPPER(RTRIM(PCID.CIERREDE)), COUNT(*), MIN(PCID.CNSPCID), MAX(PCID.CNSPCID) "
           "FROM PCID WHERE 1 = 1";
    AddJournalConditions(sql, q.scope);
    sql << " GROUP BY UPPER(RTRIM(PCID.CIERREDE)) ORDER BY UPPER(RTRIM(PCID.CIERREDE))";
    if (!sql.error().empty()) return Refuse(sql.error());
    auto rows = backend->Query(sql.str(), error);
    // Tested before rows.empty(), so that a failed query is not shown as "no entries".
    if (!error.empty()) return Refuse("cannot read the journal: " + error);
    std::fprintf(out, "journal of %s\n", q.scope.Describe().c_str());
    if (rows.empty()) {
      std::fprintf(out, "no entries\n");
      return kExitDone;
    }
    std::fprintf(out, "%-10s %9s  %-16s  %-16s\n", "KIND", "ENTRIES", "FIRST STAMP", "LAST STAMP");
    long long total = 0;
    for (const auto& r : rows) {
      // The four columns are read by position below, so a shorter row is skipped and left out of
      // the total.
      if (r.size() < 4) continue;
      total += std::atoll(r[1].c_str());
      std::fprintf(out, "%-10s %9s  %-16s  %-16s\n", r[0].empty() ? "(blank)" : r[0].c_str(),
                   r[1].c_str(), r[2].c_str(), r[3].c_str());
    }
    std::fprintf(out, "%-10s %9lld\n", "total", total);
    return kExitDone;
  }

  SqlText sql(db);
  sql << "SELECT * FROM PCID WHERE 1 = 1";
  AddJournalConditions(sql, q.scope);
  // Descending stamps put the newest entry first.
  sql << " ORDER BY PCID.CNSPCID DESC";
  std::fprintf(out, "journal of %s, newest first\n", q.scope.Describe().c_str());
  std::fprintf(out, "%-16s  %-8s  %-12s  %-12s  %-15s  %-12s  %-22s  %s\n", "STAMP", "KIND", "LOAN",
               "EMPLOYEE", "PERIOD", "USER", "WRITTEN", "SAVED");
  int64_t n = 0;
  // A reference to the buffer, not a copy: the lambda sees the current row through it each time it
  // is called.
  const PCIDRecord& e = records.PCID;
  std::string failure = ReadRows(db, Table::PCID, sql, "the journal", [&] {
    ++n;
    std::string period = std::string(Clip(e.TIPO_NOM)) + "/" + std::string(Clip(e.CLASE_NOM)) +
                         " " + std::string(Clip(e.ANO)) + "/" + std::string(Clip(e.MES)) + "/" +
                         std::string(Clip(e.PERIODO));
    // A zero date prints as "no date", still followed by the time.
    std::string written =
        (e.FECHA ? IsoDate(e.FECHA) : std::string("no date")) + " " + TimeOfDay(e.HORA);
    std::fprintf(out, "%-16s  %-8s  %-12s  %-12s  %-15s  %-12s  %-22s  %s\n",
                 std::string(Clip(e.CNSPCID)).c_str(), std::string(Clip(e.CIERREDE)).c_str(),
                 std::string(Clip(e.CNSDEMODULO)).c_str(), std::string(Clip(e.EMPLEADO)).c_str(),
                 period.c_str(), std::string(Clip(e.USUARIO)).c_str(), written.c_str(),
                 SavedValues(e).c_str());
  });
  // The headings, and perhaps some rows, are already in `out` when a read fails midway; the
  // missing closing count shows that the listing is incomplete.
  if (!failure.empty()) return Refuse(failure);
  std::fprintf(out, "%lld entr%s\n", static_cast<long long>(n), n == 1 ? "y" : "ies");
  return kExitDone;
}

}  // namespace kvalt
