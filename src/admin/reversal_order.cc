// The host's look, before a reversal, for later runs of the payroll over
// the period's loans, and before a close, for later runs since the period's
// first entry; and the refusals that name them newest first.
#include "admin/reversal_order.h"

#include <cstdlib>

#include "admin/journal_scope.h"
#include "data/text.h"

namespace kvalt {
namespace {

// The write order of the period's first entry naming a loan (the empty-run
// marker names none), or empty when it has none. Error text or empty.
std::string FirstEntry(Backend& backend, const CloseRequest& q, const char* what,
                       std::string& first) {
  first.clear();
  SqlText sql(backend.tables());
  sql << "SELECT MIN(" << WriteOrderColumn(backend, Table::PCID, "PCID")
      << ") FROM PCID WHERE PCID.CNSDEMODULO <> ''";
  AddJournalConditions(sql, JournalScope::Of(q));
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  if (!rows.empty() && !rows[0].empty()) first = rows[0][0];
  for (char c : first)
    if (c < '0' || c > '9') return std::string(what) + "the journal gave the write order " + first;
  return {};
}

// Reads the later entries of the payroll, outside the period under its
// process, grouped by process and period; `per_loan` keeps only those on a
// loan of the period written after the period's first entry on it.
std::string ReadLater(Backend& backend, const CloseRequest& q, bool per_loan, LaterRuns& out) {
  out = LaterRuns{};
  const char* const what = per_loan ? "cannot look for later runs over the period's loans: "
                                    : "cannot look for later runs of the payroll: ";
  std::string first;
  if (std::string e = FirstEntry(backend, q, what, first); !e.empty()) return e;
  if (first.empty()) return {};
  const std::string later = WriteOrderColumn(backend, Table::PCID, "LATER");
  // The inner selection reads PCID under its own name, the outer one as
  // LATER, so that the period's conditions bind to the inner one.
  SqlText sql(backend.tables());
  sql << "SELECT LATER.PROCESO, LATER.ANO, LATER.MES, LATER.PERIODO, COUNT(*), "
         "MAX(LATER.CNSPCID), MAX("
      << later << ") FROM PCID LATER";
  if (per_loan) {
    sql << " JOIN (SELECT PCID.CNSDEMODULO AS LOAN_NO, MIN("
        << WriteOrderColumn(backend, Table::PCID, "PCID")
        << ") AS FIRST_WRITTEN FROM PCID WHERE PCID.CNSDEMODULO <> ''";
    AddJournalConditions(sql, JournalScope::Of(q));
    sql << " GROUP BY PCID.CNSDEMODULO) MINE ON LATER.CNSDEMODULO = MINE.LOAN_NO AND " << later
        << " > MINE.FIRST_WRITTEN";
  }
  // Past the period's first entry: a range of the journal's write order
  // (SQLite's rowid), read from there on rather than the whole journal.
  sql << " WHERE " << later << " > " << first
      << " AND LATER.CNSDEMODULO <> '' AND LATER.TIPO_NOM = ";
  sql.Value(q.payroll_type);
  sql << " AND LATER.CLASE_NOM = ";
  sql.Value(q.payroll_class);
  // The period's own entries, of any run of it, are the reversal's own.
  sql << " AND NOT (LATER.PROCESO = ";
  sql.Value(q.process);
  sql << " AND LATER.ANO = ";
  sql.Value(q.year);
  sql << " AND LATER.MES = ";
  sql.Value(q.month);
  sql << " AND LATER.PERIODO = ";
  sql.Value(q.period);
  // Grouped in an order no index of the journal has, so that the planner
  // reads the range of the write order rather than the whole journal in the
  // order of its period index.
  sql << ") GROUP BY LATER.PERIODO, LATER.MES, LATER.ANO, LATER.PROCESO ORDER BY MAX(" << later
      << ") DESC";
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  for (const auto& r : rows) {
    if (r.size() < 7)
      return std::string(what) + "the journal gave a row of " + std::to_string(r.size()) +
             " columns";
    LaterRuns::Batch run;
    run.process = ClippedText(r[0]);
    run.year = ClippedText(r[1]);
    run.month = ClippedText(r[2]);
    run.period = ClippedText(r[3]);
    run.entries = std::atoll(r[4].c_str());
    run.last_stamp = ClippedText(r[5]);
    out.runs.push_back(std::move(run));
  }
  return {};
}

// The runs to reverse, one a line, newest first.
std::string ReverseLines(const LaterRuns& later, const char* entries_on) {
  std::string s;
  for (const LaterRuns::Batch& r : later.runs)
    s += "  process " + r.process + ", period " + r.year + "/" + r.month + "/" + r.period + " (" +
         std::to_string(r.entries) + " entr" + (r.entries == 1 ? "y" : "ies") + entries_on +
         ", the latest stamped " + r.last_stamp + ")" +
         CommandAdvice(": kvalt reverse --process " + r.process + " --year " + r.year +
                       " --month " + r.month + " --period " + r.period +
                       " (with the same --db and payroll options)") +
         "\n";
  return s;
}

}  // namespace

std::string ReadLaterRuns(Backend& backend, const CloseRequest& q, LaterRuns& out) {
  return ReadLater(backend, q, true, out);
}

std::string ReadRunsSince(Backend& backend, const CloseRequest& q, LaterRuns& out) {
  return ReadLater(backend, q, false, out);
}

std::string LaterRunsText(const CloseRequest& q, const LaterRuns& later) {
  return PeriodText(q) + " cannot be reversed under process " + q.process +
         " yet: its loans have journal entries of later runs of the payroll. Its "
         "reversal would put the loans back as they were before this period and leave "
         "the later periods' postings on their installments and accounts.\n"
         "Reverse these first, newest first:\n" +
         ReverseLines(later, " on these loans") + "Nothing was written.";
}

std::string RefusedReversal(Backend& backend, const CloseRequest& q) {
  LaterRuns later;
  if (std::string e = ReadLaterRuns(backend, q, later); !e.empty())
    return e +
           "\nThe reversal is refused: whether a later run must be reversed first cannot be "
           "told. Nothing was written.";
  return later.runs.empty() ? std::string() : LaterRunsText(q, later);
}

std::string RefusedLateClose(Backend& backend, const CloseRequest& q) {
  LaterRuns later;
  if (std::string e = ReadRunsSince(backend, q, later); !e.empty())
    return e +
           "\nThe close is refused: whether it would post after later runs of the payroll "
           "cannot be told. Nothing was written.";
  if (later.runs.empty()) return {};
  return PeriodText(q) + " cannot be closed further under process " + q.process +
         ": later runs of the payroll have written journal entries since its close began. "
         "Closing more of it now (a partition not closed yet, or the period again) would post "
         "after them, so that on some loans this period's postings would come before theirs "
         "and on others after them, and neither could then be reversed exactly.\n"
         "Reverse these first, newest first:\n" +
         ReverseLines(later, "") +
         "then close this period, and then those periods again. Nothing was written.";
}

}  // namespace kvalt
