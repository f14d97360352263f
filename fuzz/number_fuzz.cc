// Fuzz target of the text-to-number conversion: any text reads as a number
// or as 0, never crashes, and whole numbers are that number truncated; any
// double written in the system's text form reads back as itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvalt;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double v = ToNumber(text);
  if (!std::isfinite(v)) std::abort();
  const int64_t w = ToWhole(text);
  const double t = std::trunc(v);
  if (t < 9.2e18 && t > -9.2e18 && static_cast<double>(w) != t) std::abort();
  // The trace form of whatever was read reads back as the same number.
  if (ToNumber(RealText(v)) != v) std::abort();
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d) && ToNumber(RealText(d)) != d && !(d == 0 && ToNumber(RealText(d)) == 0))
      std::abort();
  }
  return 0;
}
