// Values another client stored that a record field cannot hold as they are
// (text longer than its field or holding a NUL, a date that is no calendar
// date, a number that is no finite amount or text that is no plain decimal,
// NULL): the table layers refuse to deliver a row holding one, naming the
// table, the row, the column and the stored value, since the cut or guessed
// value would be used as if it were the stored one. The row still counts as
// read: the next row of the same result can be read after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// Why the stored number `stored` is no amount (infinite or NaN); empty when
// it is finite.
std::string RealLoss(const Column& c, double stored);
// Whether `text` is a plain decimal (an optional sign, digits and at most
// one point, blanks around it), and then its value in `out`. Exponents,
// decimal commas, hexadecimal and trailing letters are not.
bool PlainDecimal(std::string_view text, double& out);
// Column `c` holds a value of another kind (`what`, e.g. "the text '12,50'").
std::string KindLoss(const Column& c, std::string_view what);

// The stored text `v` as messages show it: quoted, control bytes as \\xHH,
// cut with "..." past 60 bytes.
std::string Shown(std::string_view v);

// The words a refused read ends with, after the table, row and values: what
// the layer did with the row (a check names the row without them).
inline constexpr std::string_view kRowNotUsed = "; the row was not used";

// The failure of a read of a row of `t` that holds `loss`: names the table
// and the row by its key columns as stored (`stored(i)` gives the stored
// text of record column i, for the first `brought` columns).
std::string RowLoss(Table t, std::size_t brought,
                    const std::function<std::string(std::size_t)>& stored,
                    const std::string& loss);

// The glosses of the columns of `t` whose values `words` (a loss, or a
// RowLoss of `t`) names, as "(NAME: gloss; ...)" in record order; empty when
// it names none. The words of a loss stay as they are, since tests and
// scripts match them: the glosses go after them.
std::string GlossesNamed(Table t, std::string_view words);

// The failure of a write or delete of the current row of `t` refused
// because the row was read with `loss`; the glosses of its columns end it.
std::string RefusedForLoss(Table t, std::string_view op, const std::string& loss);

}  // namespace kvalt
