// The current row of a table layer: what it was read as, what the layer
// must refuse to do with it, and the words of each refusal.
#include "host/db/current_row.h"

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
  loss_ = std::move(loss);
}

void CurrentRow::Written(Table t, const void* buf) {
  const char* bytes = static_cast<const char*>(buf);
  bytes_.assign(bytes, bytes + Dictionary(t).record_size);
  present_ = true;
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
