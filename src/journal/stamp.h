// Journal entry stamps: 16 digits, yyyymmdd and the hundredths of the day,
// so that the stamps sort as text in the order the entries were written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvalt/host.h"

namespace kvalt {

// The stamp for an entry written at `now`: the latest of `now`, one
// hundredth after the last stamp this process issued and one hundredth
// after `floor` (the greatest stamp the journal held when the run began;
// none when `has_floor` is false), so that entries written faster than the
// clock moves, or by a clock behind the one that stamped the journal
// before, are still stamped in order and unique.
// `after_taken` says the last stamp issued was refused as taken: the gap
// after it then doubles with each refusal in a row, so that a run of stamps
// another writer holds (a close that stamped ahead of the clock) is crossed
// in a few attempts rather than one attempt per stamp.
// With `modulus` above 1 the stamp's hundredths of the day are `residue`
// modulo `modulus`: the processes that close the partitions of one period
// at once (partition K of N stamps with K modulo N) never issue the same
// stamp, so none waits on another's taken stamps.
// Thread safe; every call issues a new, strictly later stamp.
Moment NextStamp(Moment now, bool after_taken = false, bool has_floor = false,
                 Moment floor = {}, uint32_t residue = 0, uint32_t modulus = 1);

// Formats a moment as the 16-digit stamp.
std::string StampText(Moment m);

// Reads a 16-digit stamp (trailing blanks aside) back into its moment.
// False for any other text: fewer or more digits, no calendar day, more
// hundredths than a day has.
bool ParseStamp(std::string_view text, Moment& out);

// Forgets the last stamp issued (tests that start the clock over).
void ResetStamps();

}  // namespace kvalt
