// The wording of values a record field cannot hold without loss, shared by
// the table layers so that both backends say the same.
#include "host/db/lossless.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "data/dates.h"
#include "data/text.h"

namespace kvalt {

std::string Shown(std::string_view v) {
  // Long enough to tell two values apart, short enough for one line.
  constexpr std::size_t kShown = 60;
  std::string out;
  for (char ch : v.substr(0, kShown)) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += ch;
    }
  }
  return "'" + out + (v.size() > kShown ? "...'" : "'");
}

namespace {

std::size_t Capacity(const Column& c) {
  return c.type == ColType::CSTRING ? c.width - 1u : c.width;
}

}  // namespace

std::string TextLoss(const Column& c, std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos)
    return "column " + std::string(c.name) + " holds a NUL character in " + Shown(stored);
  const std::string_view kept = Clip(stored);
  if (kept.size() > Capacity(c))
    return "column " + std::string(c.name) + " holds " + std::to_string(kept.size()) +
           " bytes (" + Shown(kept) + "), more than the " + std::to_string(Capacity(c)) +
           " its field holds";
  return {};
}

std::string DateLoss(const Column& c, std::string_view stored, Date day,
                     std::string_view no_date) {
  const std::string_view text = Clip(stored);
  if (text.empty() || text == no_date) return {};
  if (day != 0 && IsoDate(day) == text) return {};
  return "column " + std::string(c.name) + " holds " + Shown(text) +
         (day == 0 && ParseIsoDate(text, day) ? ", the day that stands for no date"
                                              : ", which is not a calendar date kvalt can hold");
}

std::string WholeLoss(const Column& c, int64_t stored) {
  int64_t lo = 0, hi = 0;
  switch (c.type) {
    case ColType::LONG: lo = INT32_MIN, hi = INT32_MAX; break;
    case ColType::SHORT: lo = INT16_MIN, hi = INT16_MAX; break;
    case ColType::BYTE: lo = 0, hi = 255; break;
    default: return {};
  }
  if (stored >= lo && stored <= hi) return {};
  return "column " + std::string(c.name) + " holds " + std::to_string(stored) +
         ", beyond the range " + std::to_string(lo) + " to " + std::to_string(hi) +
         " of its field";
}

std::string RealLoss(const Column& c, double stored) {
  if (std::isfinite(stored)) return {};
  return KindLoss(c, std::string("the number ") +
                         (std::isnan(stored) ? "NaN" : stored > 0 ? "Infinity" : "-Infinity") +
                         ", which is no amount");
}

bool PlainDecimal(std::string_view text, double& out) {
  text = Clip(text);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      ++digits;
    else if (text[i] == '.' && !point)
      point = true;
    else
      return false;
  }
  if (digits == 0) return false;
  out = std::strtod(std::string(text).c_str(), nullptr);
  return std::isfinite(out);
}

std::string KindLoss(const Column& c, std::string_view what) {
  return "column " + std::string(c.name) + " holds " + std::string(what);
}

std::string GlossesNamed(Table t, std::string_view words) {
  // Each value's words begin the text or follow ": " or "; ", as RowLoss
  // and the row's values join them.
  std::string out;
  for (const Column& c : Dictionary(t).columns) {
    const std::string named = "column " + std::string(c.name) + " holds ";
    const bool found = words.substr(0, named.size()) == named ||
                       words.find(": " + named) != std::string_view::npos ||
                       words.find("; " + named) != std::string_view::npos;
    if (found) out += (out.empty() ? "" : "; ") + std::string(c.name) + ": " + std::string(c.gloss);
  }
  return out.empty() ? out : "(" + out + ")";
}

std::string RefusedForLoss(Table t, std::string_view op, const std::string& loss) {
  // A delete loses the value as surely as a write: what journals the row
  // is copied from the record, which never held it.
  const std::string glosses = GlossesNamed(t, loss);
  return "the row of " + std::string(Dictionary(t).name) + " read last is not " +
         std::string(op) + ": its " + loss + ", which the record read from it cannot hold, so " +
         "the value would be lost; the row is left as it is" +
         (glosses.empty() ? "" : " " + glosses);
}

}  // namespace kvalt

namespace kvalt {
namespace {

// The columns that name a row of a table in messages: its key, or for a
// table without one the columns its statements select it by.
std::vector<std::size_t> NamingColumns(Table t) {
  const TableDef& d = Dictionary(t);
  std::vector<std::size_t> out;
  if (d.primary) {
    for (uint16_t place : d.primary->columns) out.push_back(place);
  } else if (t == Table::MLQ) {
    out = {MLQRecord::kEMPLEADO, MLQRecord::kN_PRESTAMO, MLQRecord::kCONCEPTO};
  } else if (t == Table::VAC) {
    out = {VACRecord::kEMPLEADO, VACRecord::kF_SALIDA};
  }
  return out;
}

}  // namespace

std::string RowLoss(Table t, std::size_t brought,
                    const std::function<std::string(std::size_t)>& stored,
                    const std::string& loss) {
  const TableDef& d = Dictionary(t);
  std::string row;
  for (std::size_t place : NamingColumns(t)) {
    if (place >= brought) continue;
    row += (row.empty() ? "" : ", ") + std::string(d.columns[place].name) + " " +
           Shown(Clip(stored(place)));
  }
  return "table " + std::string(d.name) + (row.empty() ? "" : ", row " + row) + ": " + loss +
         std::string(kRowNotUsed);
}

}  // namespace kvalt
