// Day-number arithmetic on the proleptic Gregorian calendar (days-from-civil
// and its inverse), and the ISO text form used for stored dates.
#include "data/dates.h"

#include <charconv>
#include <cstdio>

namespace kvalt {
namespace {

// 1800-01-01 lies 62091 days before 1970-01-01 and is day 1.
constexpr long kEpochShift = 62091 + 1;

long DaysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

Date DayNumber(int year, int month, int day) {
  return static_cast<Date>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kEpochShift);
}

CivilDate ToCivil(Date dn) {
  long z = static_cast<long>(dn) - kEpochShift + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

std::string IsoDate(Date d) {
  if (d == 0) return {};
  CivilDate c = ToCivil(d);
  if (c.year >= 0 && c.year <= 9999) {
    // Every date a table holds, written digit by digit: this runs for each
    // date bound and each date read back, where formatting it cost more
    // than the rest of the value's way.
    auto two = [](char* at, int v) {
      at[0] = static_cast<char>('0' + v / 10);
      at[1] = static_cast<char>('0' + v % 10);
    };
    std::string out(10, '-');
    two(out.data(), c.year / 100);
    two(out.data() + 2, c.year % 100);
    two(out.data() + 5, c.month);
    two(out.data() + 8, c.day);
    return out;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

bool ParseIsoDate(std::string_view text, Date& out) {
  out = 0;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return true;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t len, int& v) {
    // Digits only: from_chars would take a sign, and "-001-12-15" is no
    // date kvalt writes.
    for (std::size_t i = at; i < at + len; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    auto r = std::from_chars(text.data() + at, text.data() + at + len, v);
    return r.ec == std::errc() && r.ptr == text.data() + at + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  Date dn = DayNumber(y, m, d);
  CivilDate back = ToCivil(dn);
  if (back.month != m || back.day != d) return false;  // 2026-02-30 and the like
  out = dn;
  return true;
}

}  // namespace kvalt
