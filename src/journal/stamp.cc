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

}  // namespace

Moment NextStamp(Moment now, bool after_taken) {
  std::lock_guard lock(mu);
  refusals = after_taken ? std::min(refusals + 1, 21) : 0;
  // One hundredth after the first refusal, as after any stamp; doubling
  // from the second on.
  const int32_t gap = refusals <= 1 ? 1 : std::min(int32_t{1} << (refusals - 1), kMaxGap);
  Moment next = now;
  if (issued && Later(Plus(last, gap), now)) next = Plus(last, gap);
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

void ResetStamps() {
  std::lock_guard lock(mu);
  issued = false;
  refusals = 0;
  last = Moment{};
}

}  // namespace kvalt
