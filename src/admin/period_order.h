// The periods of a payroll that stand closed, as the journal holds them, and
// the two slips they catch before a run: a reversal of a period with no
// close to undo, and a close of a period earlier than one already closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// A period of the payroll whose journal holds entries a close writes under
// one process: a close of it stands, whole or in part, since a reversal
// deletes the entries it undoes (a journal from before run records were
// kept tells the same).
struct ClosedPeriod {
  std::string process, year, month, period;  // clipped, as stored
  int64_t entries = 0;
};

// The closed periods of the request's payroll type and class, by process,
// latest period first. Error text or empty.
std::string ReadClosedPeriods(Backend& backend, const CloseRequest& q,
                              std::vector<ClosedPeriod>& out);

// The order of two periods by year, then month, then period: each part
// compared as a number where both are whole numbers ("1" and "01" are the
// same month), else as text. Negative, 0 or positive.
int ComparePeriods(std::string_view year_a, std::string_view month_a, std::string_view period_a,
                   std::string_view year_b, std::string_view month_b, std::string_view period_b);

// The refusal of a reversal of a period whose journal holds no entry of a
// close under its process, naming the payroll's closed periods; empty when
// there is a close to undo.
std::string RefusedNothingToReverse(Backend& backend, const CloseRequest& q);

// The refusal of a close of a period earlier than a closed period of the
// same payroll, naming the later ones; empty when none is later, or with
// `out_of_order`.
std::string RefusedEarlierPeriod(Backend& backend, const CloseRequest& q, bool out_of_order);

}  // namespace kvalt
