// The order of reversals: a period whose loans have journal entries of a
// later run of the same payroll is reversed only after that run, since its
// before-images would take the later run's postings off the loans and leave
// them on their installments and accounts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// The later runs that touched the period's loans, by process and period.
struct LaterRuns {
  struct Batch {
    std::string process, year, month, period;
    int64_t entries = 0;
    std::string last_stamp;  // the greatest stamp of the run's entries
  };
  std::vector<Batch> runs;  // newest first
};

// Reads them: entries of the same payroll type and class naming one of the
// period's loans, stamped after the period's greatest stamp. Error text or
// empty.
std::string ReadLaterRuns(Backend& backend, const CloseRequest& q, LaterRuns& out);

// The refusal for the administrator: what to reverse first, newest first.
std::string LaterRunsText(const CloseRequest& q, const LaterRuns& later);

// Both in one: the refusal text when the period must not be reversed yet,
// or when that cannot be told; empty when it may be.
std::string RefusedReversal(Backend& backend, const CloseRequest& q);

}  // namespace kvalt
