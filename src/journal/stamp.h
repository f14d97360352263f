// Journal entry stamps: 16 digits, yyyymmdd and the hundredths of the day,
// so that the stamps sort as text in the order the entries were written.
#pragma once

#include <string>

#include "kvalt/host.h"

namespace kvalt {

// The stamp for an entry written at `now`: the later of `now` and one
// hundredth after the last stamp this process issued, so that entries
// written faster than the clock moves are still stamped in order and unique.
// `after_taken` says the last stamp issued was refused as taken: the gap
// after it then doubles with each refusal in a row, so that a run of stamps
// another writer holds (a close that stamped ahead of the clock) is crossed
// in a few attempts rather than one attempt per stamp.
// Thread safe; every call issues a new, strictly later stamp.
Moment NextStamp(Moment now, bool after_taken = false);

// Formats a moment as the 16-digit stamp.
std::string StampText(Moment m);

// Forgets the last stamp issued (tests that start the clock over).
void ResetStamps();

}  // namespace kvalt
