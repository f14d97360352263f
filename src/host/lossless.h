// Values another client stored that a record field cannot hold as they are
// (text longer than its field or holding a NUL, a date that is no calendar
// date, a number stored as text, NULL): the table layers note the first such
// column of the row they read, and refuse to write that row back or delete
// it, since either would lose what the field could not hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvalt/records.h"

namespace kvalt {

// Why `stored`, the stored text of text column `c`, cannot stand in its
// field without loss; empty when it can. Trailing blanks do not count.
std::string TextLoss(const Column& c, std::string_view stored);
// Why the stored date `stored` (its text as the database gives it) is not
// one that reads back the same, given `day`, what it read as; empty when
// it is. A date of day 0 is no date, stored as "no date" by each backend:
// `no_date` is that form.
std::string DateLoss(const Column& c, std::string_view stored, Date day,
                     std::string_view no_date);
// Why a whole number `stored` does not fit column `c`; empty when it does.
std::string WholeLoss(const Column& c, int64_t stored);
// Column `c` holds a value of another kind (`what`, e.g. "the text '12,50'").
std::string KindLoss(const Column& c, std::string_view what);

// The failure of a write or delete of the current row of `t` refused
// because the row was read with `loss`.
std::string RefusedForLoss(Table t, std::string_view op, const std::string& loss);

}  // namespace kvalt
