// Fuzz target of the date conversions: a stored text reads as a date only
// when it is one, and then writes back as the same text; every day number
// goes to a calendar date and back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/dates.h"
#include "data/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvalt;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Date d = -1;
  const bool ok = ParseIsoDate(text, d);
  if (!ok && d != 0) std::abort();
  if (ok) {
    const std::string_view clipped = Clip(text);
    // Day 0 is no date, so the one calendar day it would be reads as none;
    // the table layers refuse to write such a stored date back.
    const bool no_day = clipped.substr(0, 10) == "1799-12-31";
    if (clipped.empty() ? d != 0 : no_day ? d != 0 : IsoDate(d) != clipped.substr(0, 10))
      std::abort();
    if (d != 0 && DateText(d).size() != 10) std::abort();
  }
  if (size >= sizeof(int32_t)) {
    int32_t n;
    std::memcpy(&n, data, sizeof n);
    n %= 4'000'000;  // ten thousand years either side of 1800
    const CivilDate c = ToCivil(n);
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) std::abort();
    if (DayNumber(c.year, c.month, c.day) != n) std::abort();
    if (c.year >= 1 && c.year <= 9999 && n != 0) {
      Date back = 0;
      if (!ParseIsoDate(IsoDate(n), back) || back != n) std::abort();
    }
  }
  return 0;
}
