// Fixed-width field types of the record buffers, and the day-number dates.
// A CStr<N> holds at most N-1 characters and cuts longer text; a Str<N> holds
// exactly N characters, blank padded. Both stay trivially copyable so that a
// record can be copied as a whole (an installment row into its list entry).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kvalt {

// A date is a whole day number: adding 1 gives the next day, 0 means no date.
// Day 1 is 1 January 1800 (see dates.h for the conversions).
using Date = int32_t;

template <std::size_t N>
struct CStr {
  static_assert(N >= 1);
  static constexpr std::size_t kCapacity = N - 1;
  char v[N];

  CStr& operator=(std::string_view s) {
    std::size_t n = std::min(s.size(), kCapacity);
    std::memcpy(v, s.data(), n);
    std::memset(v + n, 0, N - n);
    return *this;
  }
  template <std::size_t M>
  CStr& operator=(const CStr<M>& other) {
    return *this = other.view();
  }
  std::string_view view() const { return {v, ::strnlen(v, kCapacity)}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  void clear() { std::memset(v, 0, N); }
};

template <std::size_t N>
struct Str {
  static_assert(N >= 1);
  static constexpr std::size_t kCapacity = N;
  char v[N];

  Str& operator=(std::string_view s) {
    std::size_t n = std::min(s.size(), N);
    std::memcpy(v, s.data(), n);
    std::memset(v + n, ' ', N - n);
    return *this;
  }
  std::string_view view() const { return {v, N}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  void clear() { std::memset(v, ' ', N); }
};

}  // namespace kvalt
