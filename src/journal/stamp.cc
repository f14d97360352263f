// The process-wide memory of the last journal stamp issued.
#include "journal/stamp.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "data/dates.h"

namespace kvalt {
namespace {

constexpr int32_t kHundredthsPerDay = 24 * 60 * 60 * 100;
// About three hours: no run of taken stamps needs a longer stride.
constexpr int32_t kMaxGap = 1 << 20;

std::mutex mu;
Moment last{};
bool issued = false;
int refusals = 0;  // stamps refused as taken in a row

bool Later(const Moment& a, const Moment& b) {
  return a.today != b.today ? a.today > b.today : a.hundredths > b.hundredths;
}

Moment Plus(Moment m, int32_t hundredths) {
  int64_t h = static_cast<int64_t>(m.hundredths) + hundredths;
  m.today += static_cast<Date>(h / kHundredthsPerDay);
  m.hundredths = static_cast<int32_t>(h % kHundredthsPerDay);
  return m;
}

// The first moment from `m` on whose hundredths are `residue` modulo
// `modulus`, in the next day when none is left in this one.
Moment Aligned(Moment m, uint32_t residue, uint32_t modulus) {
  if (modulus <= 1) return m;
  const int32_t mod = static_cast<int32_t>(modulus), res = static_cast<int32_t>(residue % modulus);
  const int32_t up = ((res - m.hundredths % mod) % mod + mod) % mod;
  if (m.hundredths + up < kHundredthsPerDay) {
    m.hundredths += up;
  } else {
    m.today += 1;
    m.hundredths = res;
  }
  return m;
}

}  // namespace

Moment NextStamp(Moment now, bool after_taken, bool has_floor, Moment floor, uint32_t residue,
                 uint32_t modulus) {
  std::lock_guard lock(mu);
  refusals = after_taken ? std::min(refusals + 1, 21) : 0;
  // One hundredth after the first refusal, as after any stamp; doubling
  // from the second on.
  const int32_t gap = refusals <= 1 ? 1 : std::min(int32_t{1} << (refusals - 1), kMaxGap);
  Moment next = now;
  if (issued && Later(Plus(last, gap), next)) next = Plus(last, gap);
  // The journal's order is the stamps' order, whatever the clocks of the
  // runs that wrote it: a clock set back (summer time ending, another time
  // zone, a machine behind) must not stamp entries before older ones.
  if (has_floor && !Later(next, floor)) next = Plus(floor, 1);
  next = Aligned(next, residue, modulus);
  last = next;
  issued = true;
  return next;
}

std::string StampText(Moment m) {
  CivilDate c = ToCivil(m.today);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%08d", c.year, c.month, c.day,
                static_cast<int>(m.hundredths));
  return buf;
}

bool ParseStamp(std::string_view text, Moment& out) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() != 16) return false;
  int64_t v[4] = {0, 0, 0, 0};
  const std::size_t widths[4] = {4, 2, 2, 8};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    for (std::size_t i = 0; i < widths[part]; ++i, ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      v[part] = v[part] * 10 + (text[at] - '0');
    }
  }
  const int year = static_cast<int>(v[0]), month = static_cast<int>(v[1]),
            day = static_cast<int>(v[2]);
  if (year < 1800 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  const Date d = DayNumber(year, month, day);
  const CivilDate back = ToCivil(d);
  if (back.year != year || back.month != month || back.day != day) return false;
  if (v[3] >= kHundredthsPerDay) return false;
  out = Moment{d, static_cast<int32_t>(v[3])};
  return true;
}

void ResetStamps() {
  std::lock_guard lock(mu);
  issued = false;
  refusals = 0;
  last = Moment{};
}

}  // namespace kvalt
