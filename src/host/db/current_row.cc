// The current row of a table layer: what it was read as, what the layer
// must refuse to do with it, and the words of each refusal.
#include "host/db/current_row.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/db/lossless.h"

namespace kvalt {

void CurrentRow::Read(Table t, void* buf, std::size_t brought, std::string loss) {
  const TableDef& d = Dictionary(t);
  for (std::size_t i = brought; i < d.columns.size(); ++i) {
    const Column& c = d.columns[i];
    if (c.type == ColType::CSTRING || c.type == ColType::STRING)
      SetText(c, buf, "");
    else
      SetInteger(c, buf, 0);
  }
  Written(t, buf);
  brought_ = std::min(brought, d.columns.size());
  loss_ = std::move(loss);
}

void CurrentRow::Written(Table t, const void* buf) {
  const char* bytes = static_cast<const char*>(buf);
  bytes_.assign(bytes, bytes + Dictionary(t).record_size);
  brought_ = Dictionary(t).columns.size();
  present_ = true;
}

ColumnPlaces CurrentRow::Changed(Table t, const void* buf) const {
  const TableDef& d = Dictionary(t);
  ColumnPlaces changed;
  const void* was = bytes_.data();
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    const Column& c = d.columns[i];
    bool same = i < brought_;
    if (same) {
      switch (c.type) {
        case ColType::CSTRING:
        case ColType::STRING:
          // As bound: the text up to its end, trailing blanks included.
          same = TextOf(c, buf) == TextOf(c, was);
          break;
        case ColType::REAL: {
          // Bit for bit, so that 0 written over -0 is still written.
          const double a = RealOf(c, buf), b = RealOf(c, was);
          same = std::memcmp(&a, &b, sizeof a) == 0;
          break;
        }
        case ColType::TEXT:
          break;
        default:
          same = IntegerOf(c, buf) == IntegerOf(c, was);
          break;
      }
    }
    if (!same) changed.push_back(static_cast<uint16_t>(i));
  }
  return changed;
}

bool CurrentRow::Allows(Table t, std::string_view op, ErrorState& error) const {
  const TableDef& d = Dictionary(t);
  std::string why;
  int32_t code = 0;
  if (!d.primary) {
    code = kNoKey;
    why = "table " + std::string(d.name) + " has no key to " + std::string(op) + " a row by";
  } else if (!present_) {
    code = kNoCurrentRow;
    why = "no current row of " + std::string(d.name) + " to " + std::string(op);
  } else if (!loss_.empty()) {
    code = kBadValue;
    why = RefusedForLoss(t, op == "write" ? "written back" : "deleted", loss_);
  } else {
    return true;
  }
  error.Set(why, code, why);
  return false;
}

}  // namespace kvalt
