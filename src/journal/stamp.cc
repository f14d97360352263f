// The process-wide memory of the last journal stamp issued.
#include "journal/stamp.h"

#include <cstdio>
#include <mutex>

#include "data/dates.h"

namespace kvalt {
namespace {

constexpr int32_t kHundredthsPerDay = 24 * 60 * 60 * 100;

std::mutex mu;
Moment last{};
bool issued = false;

bool Later(const Moment& a, const Moment& b) {
  return a.today != b.today ? a.today > b.today : a.hundredths > b.hundredths;
}

Moment Plus1(Moment m) {
  if (++m.hundredths >= kHundredthsPerDay) {
    m.hundredths = 0;
    ++m.today;
  }
  return m;
}

}  // namespace

Moment NextStamp(Moment now) {
  std::lock_guard lock(mu);
  Moment next = now;
  if (issued && !Later(now, last)) next = Plus1(last);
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
  last = Moment{};
}

}  // namespace kvalt
