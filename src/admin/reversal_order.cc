// The host's look, before a reversal, for later runs of the payroll over
// the period's loans, and the refusal that names them newest first.
#include "admin/reversal_order.h"

#include <cstdlib>

#include "admin/journal_scope.h"

namespace kvalt {
namespace {

std::string Clipped(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string ReadLaterRuns(Backend& backend, const CloseRequest& q, LaterRuns& out) {
  out = LaterRuns{};
  const JournalScope period = JournalScope::Of(q);
  // The inner selections read PCID under its own name, the outer one as
  // LATER, so that the period's conditions bind to the inner ones.
  SqlText sql(backend.tables());
  sql << "SELECT LATER.PROCESO, LATER.ANO, LATER.MES, LATER.PERIODO, COUNT(*), "
         "MAX(LATER.CNSPCID) FROM PCID LATER WHERE LATER.TIPO_NOM = ";
  sql.Value(q.payroll_type);
  sql << " AND LATER.CLASE_NOM = ";
  sql.Value(q.payroll_class);
  sql << " AND LATER.CNSPCID > (SELECT MAX(PCID.CNSPCID) FROM PCID WHERE 1 = 1";
  AddJournalConditions(sql, period);
  sql << ") AND LATER.CNSDEMODULO IN (SELECT PCID.CNSDEMODULO FROM PCID WHERE "
         "PCID.CNSDEMODULO <> ''";
  AddJournalConditions(sql, period);
  // Grouped in an order no index of the journal has, so that the planner
  // reads only the stamps after the period's (a range of the journal's key)
  // rather than the whole journal in the order of its period index.
  sql << ") GROUP BY LATER.PERIODO, LATER.MES, LATER.ANO, LATER.PROCESO "
         "ORDER BY MAX(LATER.CNSPCID) DESC";
  const char* const what = "cannot look for later runs over the period's loans: ";
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  for (const auto& r : rows) {
    if (r.size() < 6)
      return std::string(what) + "the journal gave a row of " + std::to_string(r.size()) +
             " columns";
    LaterRuns::Batch run;
    run.process = Clipped(r[0]);
    run.year = Clipped(r[1]);
    run.month = Clipped(r[2]);
    run.period = Clipped(r[3]);
    run.entries = std::atoll(r[4].c_str());
    run.last_stamp = Clipped(r[5]);
    out.runs.push_back(std::move(run));
  }
  return {};
}

std::string LaterRunsText(const CloseRequest& q, const LaterRuns& later) {
  std::string s = "period " + q.year + "/" + q.month + "/" + q.period + " of payroll " +
                  q.payroll_type + "/" + q.payroll_class + " cannot be reversed under process " +
                  q.process +
                  " yet: its loans have journal entries of later runs of the payroll. Its "
                  "reversal would put the loans back as they were before this period and leave "
                  "the later periods' postings on their installments and accounts.\n"
                  "Reverse these first, newest first:\n";
  for (const LaterRuns::Batch& r : later.runs)
    s += "  process " + r.process + ", period " + r.year + "/" + r.month + "/" + r.period + " (" +
         std::to_string(r.entries) + " entr" + (r.entries == 1 ? "y" : "ies") +
         " on these loans, the latest stamped " + r.last_stamp + "): kvalt reverse --process " +
         r.process + " --year " + r.year + " --month " + r.month + " --period " + r.period +
         " (with the same --db and payroll options)\n";
  s += "Nothing was written.";
  return s;
}

std::string RefusedReversal(Backend& backend, const CloseRequest& q) {
  LaterRuns later;
  if (std::string e = ReadLaterRuns(backend, q, later); !e.empty())
    return e +
           "\nThe reversal is refused: whether a later run must be reversed first cannot be "
           "told. Nothing was written.";
  return later.runs.empty() ? std::string() : LaterRunsText(q, later);
}

}  // namespace kvalt
