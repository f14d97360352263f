// The payroll's closed periods read from the journal, their order by the
// calendar, and the refusals of a reversal with nothing to undo and of a
// close that comes after a later period's.
#include "admin/period_order.h"

#include <algorithm>
#include <cstdlib>

#include "admin/journal_scope.h"
#include "data/text.h"
#include "data/entry_kinds.h"

namespace kvalt {
namespace {

// Asks the journal which periods of one payroll hold entries of a close, sorts them by the
// calendar in memory, and builds two refusals from that list. ReadClosedPeriods feeds both
// refusals, and ComparePeriods settles both the order of the list and what counts as later, so the
// two agree. Each refusal returns an empty string to let the run go on, and a query that fails
// gives a refusal too, never a pass.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An empty part, or one with a sign or a decimal point, is not whole, so ComparePart falls back to
// comparing it as text.
bool Whole(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whole numbers of any length compared without converting them.
int ComparePart(std::string_view a, std::string_view b) {
  a = Trimmed(a);
  b = Trimmed(b);
  // Leading zeros go first, down to one digit, so "00" becomes "0" and "01" equals "1". After that
  // the longer number is the larger: "007" against "12" becomes "7" against "12", one digit
  // against two, and gives -1.
  if (Whole(a) && Whole(b)) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  // Digits of equal length sort as text just as they do as numbers, so this line serves whole
  // numbers as well as text.
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string Entries(int64_t n) {
  return std::to_string(n) + " journal entr" + (n == 1 ? "y" : "ies");
}

std::string Line(const ClosedPeriod& p) {
  return "  period " + p.year + "/" + p.month + "/" + p.period + " under process " + p.process +
         " (" + Entries(p.entries) + ")\n";
}

}  // namespace

// A later part counts only when the earlier ones tie: 2024/12/1 comes before 2025/1/1 because the
// year decides, whatever the months say.
int ComparePeriods(std::string_view year_a, std::string_view month_a, std::string_view period_a,
                   std::string_view year_b, std::string_view month_b, std::string_view period_b) {
  if (int c = ComparePart(year_a, year_b); c != 0) return c;
  if (int c = ComparePart(month_a, month_b); c != 0) return c;
  return ComparePart(period_a, period_b);
}

std::string ReadClosedPeriods(Backend& backend, const CloseRequest& q,
                              std::vector<ClosedPeriod>& out) {
  out.clear();
  const char* const what = "cannot read which periods of the payroll are closed: ";
  // Kinds as the reversal compares them: an entry of a kind the close never
  // writes is left by the reversal, and is no close.
  SqlText sql(backend.tables());
  // Neither the request's process nor its period narrows this query. A period closed under two
  // processes gives two rows, each with its own count.
  sql << "SELECT PCID.PROCESO, PCID.ANO, PCID.MES, PCID.PERIODO, COUNT(*) FROM PCID WHERE "
         "UPPER(RTRIM(PCID.CIERREDE)) IN ("
      << CodeList() << ") AND PCID.TIPO_NOM = ";
  sql.Value(q.payroll_type);
  sql << " AND PCID.CLASE_NOM = ";
  sql.Value(q.payroll_class);
  sql << " GROUP BY PCID.PROCESO, PCID.ANO, PCID.MES, PCID.PERIODO";
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  for (const auto& r : rows) {
    // The width is checked before r[0] to r[4] are read below.
    if (r.size() < 5)
      return std::string(what) + "the journal gave a row of " + std::to_string(r.size()) +
             " columns";
    out.push_back(
        {ClippedText(r[0]), ClippedText(r[1]), ClippedText(r[2]), ClippedText(r[3]), std::atoll(r[4].c_str())});
  }
  // Sorted here rather than in the SQL because the parts are text, where month "10" would come
  // before "9". The result is inverted to put the latest first; processes of the same period
  // follow in ascending text order.
  std::sort(out.begin(), out.end(), [](const ClosedPeriod& a, const ClosedPeriod& b) {
    if (int c = ComparePeriods(a.year, a.month, a.period, b.year, b.month, b.period); c != 0)
      return c > 0;
    return a.process < b.process;
  });
  return {};
}

std::string RefusedNothingToReverse(Backend& backend, const CloseRequest& q) {
  const char* const what = "cannot tell whether the period has a close to reverse: ";
  // The reversal's own conditions: the entries it would undo.
  SqlText sql(backend.tables());
  sql << "SELECT COUNT(*) FROM PCID WHERE UPPER(RTRIM(PCID.CIERREDE)) IN (" << CodeList() << ")";
  AddJournalConditions(sql, JournalScope::Of(q));
  if (!sql.error().empty()) return what + sql.error() + ". Nothing was written.";
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  // A COUNT without GROUP BY gives one row even over no entries, so a missing row is a failure and
  // must not be read as zero.
  if (error.empty() && (rows.empty() || rows[0].empty())) error = "the count gave no row";
  if (!error.empty()) return what + error + ". Nothing was written.";
  if (std::atoll(rows[0][0].c_str()) > 0) return {};

  std::vector<ClosedPeriod> closed;
  // The list only helps the message. If it cannot be read the reversal is still refused, with the
  // read error added at the end.
  if (std::string e = ReadClosedPeriods(backend, q, closed); !e.empty())
    return PeriodText(q) + " has no close to reverse under process " + q.process +
           ": its journal holds no entry of one. Nothing was written.\n" + e;
  std::string s = PeriodText(q) + " has no close to reverse under process " + q.process +
                  ": its journal holds no entry of one (never closed, or already reversed). "
                  "Nothing was written.\n";
  if (closed.empty())
    return s + "No period of payroll " + q.payroll_type + "/" + q.payroll_class + " is closed.";
  s += "The closed periods of payroll " + q.payroll_type + "/" + q.payroll_class +
       ", latest first:\n";
  for (const ClosedPeriod& p : closed) s += Line(p);
  // Drops the newline that Line put after the last period.
  s.pop_back();
  return s;
}

std::string RefusedEarlierPeriod(Backend& backend, const CloseRequest& q, bool out_of_order) {
  if (out_of_order) return {};
  std::vector<ClosedPeriod> closed;
  if (std::string e = ReadClosedPeriods(backend, q, closed); !e.empty())
    return e +
           "\nThe close is refused: whether a later period of the payroll is closed cannot be "
           "told. Nothing was written.";
  // These point into `closed`, which must not change while they are in use.
  std::vector<const ClosedPeriod*> later;
  // Strictly later only: for a close of 2024/3/1, a closed 2024/4/1 is kept, while 2024/3/1 itself
  // is not, under whatever process it was closed.
  for (const ClosedPeriod& p : closed)
    if (ComparePeriods(p.year, p.month, p.period, q.year, q.month, q.period) > 0)
      later.push_back(&p);
  if (later.empty()) return {};
  // The filter kept the order of `closed`, so the front is the latest period of all.
  std::string s = PeriodText(q) + " comes before period " + later.front()->year + "/" +
                  later.front()->month + "/" + later.front()->period +
                  ", which is closed already; a close of an earlier period after a later one is "
                  "most often a mistyped period. Nothing was written.\nThe later periods of "
                  "the payroll that are closed, latest first:\n";
  for (const ClosedPeriod* p : later) s += Line(*p);
  s += "If this period is the one meant, close it" +
       CommandAdvice(" with --out-of-order", " out of order") + ".";
  return s;
}

}  // namespace kvalt
