// The guard against a second forward close of a period: the count of the
// period's journal entries by user and day, and the refusal that tells the
// administrator what happened and how to go on.
#include "host/close_guard.h"

#include <cstdio>
#include <cstdlib>

#include "host/journal_scope.h"

namespace kvalt {

// Splits hundredths of a second since midnight by whole division: 4530125 gives 12 hours, 35
// minutes, 1 second and 25 hundredths, "12:35:01.25". A negative time counts as midnight; hours
// are not wrapped at 24.
std::string TimeOfDay(int64_t h) {
  if (h < 0) h = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%02lld", static_cast<long long>(h / 360000),
                static_cast<long long>(h / 6000 % 60), static_cast<long long>(h / 100 % 60),
                static_cast<long long>(h % 100));
  return buf;
}

// Lets the database group the journal into one row per user and day, and turns each row into a
// batch. Both error returns come before the first batch is added, so after a failure `out` is
// empty.
std::string ReadEarlierRuns(Backend& backend, const CloseRequest& q, EarlierRuns& out) {
  out = EarlierRuns{};
  // Kinds are compared as the reversal compares them: clipped, upper case.
  SqlText sql(backend.tables());
  sql << "SELECT PCID.USUARIO, PCID.FECHA, MIN(PCID.HORA), MAX(PCID.HORA), COUNT(*) FROM PCID "
         "WHERE UPPER(RTRIM(PCID.CIERREDE)) <> 'MSPVACIO'";
  // These conditions extend the WHERE begun above, so they must be added before the GROUP BY.
  AddJournalConditions(sql, JournalScope::Of(q));
  sql << " GROUP BY PCID.USUARIO, PCID.FECHA ORDER BY PCID.FECHA, MIN(PCID.HORA)";
  // A statement that could not be built is reported here and never reaches the database.
  if (!sql.error().empty()) return "cannot look for an earlier close of the period: " + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return "cannot look for an earlier close of the period: " + error;
  for (const auto& r : rows) {
    if (r.size() < 5) continue;
    EarlierRuns::Batch b;
    // A name of blanks only ends up empty, which RefusalText shows as "an unnamed user".
    b.user = r[0];
    while (!b.user.empty() && b.user.back() == ' ') b.user.pop_back();
    b.day = r[1];
    // Query gives '' for NULL and atoll reads that as 0, so a missing time shows as midnight.
    b.first_time = static_cast<int32_t>(std::atoll(r[2].c_str()));
    b.last_time = static_cast<int32_t>(std::atoll(r[3].c_str()));
    b.entries = std::atoll(r[4].c_str());
    out.entries += b.entries;
    out.batches.push_back(std::move(b));
  }
  return {};
}

// Says the period is closed whatever `runs` holds, so it fits only a result with entries.
std::string RefusalText(const CloseRequest& q, const EarlierRuns& runs) {
  std::string period = q.year + "/" + q.month + "/" + q.period;
  std::string s = "period " + period + " of payroll " + q.payroll_type + "/" + q.payroll_class +
                  " has already been closed under process " + q.process + ": its journal holds " +
                  std::to_string(runs.entries) + " entr" + (runs.entries == 1 ? "y" : "ies") +
                  " of an earlier forward run,\n";
  for (const EarlierRuns::Batch& b : runs.batches) {
    // Equal first and last times, as with a single entry, print as one "at" time instead of a
    // range.
    s += "  " + std::to_string(b.entries) + " written on " + (b.day.empty() ? "no date" : b.day) +
         (b.first_time == b.last_time ? " at " + TimeOfDay(b.first_time)
                                      : " between " + TimeOfDay(b.first_time) + " and " +
                                            TimeOfDay(b.last_time)) +
         " by " + (b.user.empty() ? "an unnamed user" : b.user) + "\n";
  }
  s += "Closing it again would post the period's deductions to its loans a second time "
       "(the loan-account rows of the period would be increased once more).\n"
       "Nothing was written. To go on, either\n"
       "  undo that close first with: kvalt reverse (with the same --db, --process and period "
       "options), then close again; or\n"
       "  run the close once more on top of the earlier one, as the payroll host would: add "
       "--again.";
  return s;
}

}  // namespace kvalt
