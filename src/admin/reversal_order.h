// The order of reversals: a period whose loans have journal entries of a
// later run of the same payroll is reversed only after that run, since its
// before-images would take the later run's postings off the loans and leave
// them on their installments and accounts. And the close that would break
// that order: more of a period (a partition not closed yet, --again) after
// later runs of the payroll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// The later runs, by process and period. "Later" is by the journal's write
// order, which the database hands out: stamps come from the writers' clocks,
// and a period's greatest stamp says nothing of entries written between its
// first and its last.
struct LaterRuns {
  struct Batch {
    std::string process, year, month, period;
    int64_t entries = 0;
    std::string last_stamp;  // the greatest stamp of the run's entries
  };
  std::vector<Batch> runs;  // newest first
};

// For a reversal: the entries of the same payroll type and class, of
// another process or period, that name one of the period's loans and were
// written after the period's first entry naming that loan. Error text or
// empty.
std::string ReadLaterRuns(Backend& backend, const CloseRequest& q, LaterRuns& out);

// For a close of more of the period: the entries of the same payroll type
// and class, of another process or period, written after the period's
// first entry naming a loan, whatever loan they name. Error text or empty.
std::string ReadRunsSince(Backend& backend, const CloseRequest& q, LaterRuns& out);

// The refusal for the administrator: what to reverse first, newest first.
std::string LaterRunsText(const CloseRequest& q, const LaterRuns& later);

// Both in one: the refusal text when the period must not be reversed yet,
// or when that cannot be told; empty when it may be.
std::string RefusedReversal(Backend& backend, const CloseRequest& q);

// The refusal of a close that would write the period's entries after those
// of later runs of the payroll, or of one for which that cannot be told;
// empty when it may run. Such a close would leave the loans with the period's
// postings before the later runs' on some loans and after them on others,
// and neither could be reversed exactly.
std::string RefusedLateClose(Backend& backend, const CloseRequest& q);

}  // namespace kvalt
