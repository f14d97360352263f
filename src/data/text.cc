// Text helpers: clipping, case, text-to-number and the display forms of
// numbers and dates.
#include "data/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "data/dates.h"

namespace kvalt {

// Returns a view of the caller's characters, which must outlive it. Only spaces are removed, so a
// trailing tab stays, and an all-blank text becomes empty.
std::string_view Clip(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // Changes only ASCII letters and ignores the locale, so bytes of accented letters pass through
  // unchanged.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ClipUpper(std::string_view s) { return Upper(Clip(s)); }

double ToNumber(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  s = Clip(s.substr(b));
  if (s.empty()) return 0.0;
  // std::from_chars accepts a leading minus but not a plus.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // The whole text must be consumed: "1e3" stops at the e, because the fixed format takes no
  // exponent, and gives 0. The finite test turns away "inf" and "nan", which from_chars does read.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return 0.0;
  return v;
}

int64_t ToWhole(std::string_view s) {
  double v = std::trunc(ToNumber(s));
  // An int64_t ends near 9.22e18, and converting a double beyond it is undefined, so such values
  // become 0 first.
  if (v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<int64_t>(v);
}

std::string RealText(double v) {
  if (v == 0.0) return "0";  // also -0
  // Without an exponent the largest doubles need 309 digits and the smallest some 330 characters,
  // so 400 leaves room.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string DateText(Date d) {
  if (d == 0) return {};
  CivilDate c = ToCivil(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", c.day, c.month, c.year);
  return buf;
}

std::string LongText(int64_t v) { return std::to_string(v); }

std::string WithBackendWords(std::string_view text, std::string_view backend) {
  std::string told(text);
  if (!backend.empty() && text.find(backend) == std::string_view::npos)
    told += " (" + std::string(backend) + ")";
  return told;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

uint64_t EmployeeHash(std::string_view code) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended, which would make the hash
  // depend on the platform's char.
  for (unsigned char c : Clip(code)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// Control characters no message holds otherwise: the advice begins at
// kBegin, its host words follow kHost, and kEnd closes it.
constexpr char kBegin = '\x1e', kHost = '\x1d', kEnd = '\x1f';

std::string Words(std::string_view m, bool command) {
  std::string out;
  out.reserve(m.size());
  std::size_t at = 0;
  for (std::size_t b; (b = m.find(kBegin, at)) != std::string_view::npos;) {
    out.append(m.substr(at, b - at));
    std::size_t e = m.find(kEnd, b);
    // Advice without its end mark runs to the end of the message.
    if (e == std::string_view::npos) e = m.size();
    std::string_view piece = m.substr(b + 1, e - b - 1);
    const std::size_t h = piece.find(kHost);
    // With the advice "X" for the command and "Y" for a host, "a", the marked advice and "b" come
    // out as "aXb" or "aYb".
    const std::string_view said = h == std::string_view::npos ? piece
                                  : command                   ? piece.substr(0, h)
                                                              : piece.substr(h + 1);
    if (command || h != std::string_view::npos) out.append(said);
    // Stays at the size when no end mark was found, because substr below throws for a position
    // past the end.
    at = e == m.size() ? e : e + 1;
  }
  out.append(m.substr(at));
  return out;
}

}  // namespace

std::string CommandAdvice(std::string_view command, std::string_view host) {
  // The host mark is written even when host is empty. Neither text may contain the three mark
  // characters, or Words would split it in the wrong place.
  std::string s(1, kBegin);
  s.append(command);
  s += kHost;
  s.append(host);
  return s + kEnd;
}

std::string CommandWords(std::string_view message) {
  return Words(message, true);
}
std::string HostWords(std::string_view message) {
  return Words(message, false);
}

}  // namespace kvalt
