// Progress shown to the host (GLO.NMBEMP, GLO.TREG) and the trace log: one
// 1500-character line per row of RRU, written only while the switch is on,
// except the reversal's error lines.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "run/frame.h"

namespace kvalt {
namespace {

// The per mille of counted over total, truncated; 0 when there is no total.
// The product is formed in 64 bits so that a payroll of more than two
// million rows cannot wrap it.
int32_t PerMille(int32_t counted, int32_t total) {
  if (total <= 0) return 0;
  int64_t q = static_cast<int64_t>(counted) * 1000 / total;
  return static_cast<int32_t>(std::clamp<int64_t>(q, 0, 1000));
}

}  // namespace

void Run::ShowProgress(std::string_view text) {
  GLO.NMBEMP = text;
  console.Progress(GLO, LOC.CONTADOR, LOC.TOTAL);
}

void Run::StepProgress() {
  LOC.CONTADOR += 1;
  GLO.TREG = PerMille(LOC.CONTADOR, LOC.TOTAL);
}

void Run::EndProgressAtCount() {
  // The count before the selection is a separate statement: loans another
  // run removed or added between the two would leave a finished pass short
  // of its total, or past it. A pass without a count stays without a total.
  if (LOC.TOTAL <= 0) return;
  LOC.TOTAL = LOC.CONTADOR;
  GLO.TREG = PerMille(LOC.CONTADOR, LOC.TOTAL);
}

void Run::CountProgress(std::string_view text) {
  StepProgress();
  ShowProgress(text);
}

void Run::ResetProgress(std::string_view text) {
  GLO.TREG = 0;
  ShowProgress(text);
}

void Run::TraceLine(std::initializer_list<std::string_view> pieces) {
  if (LOC.DEBUG == 0) return;
  ErrorLine(pieces);
}

void Run::ErrorLine(std::initializer_list<std::string_view> pieces) {
  std::string line;
  for (std::string_view p : pieces) {
    line.append(p);
    if (line.size() >= RRU.LINEA.kCapacity) break;
  }
  // Inside a unit the line waits for the unit's end: an insert the
  // database refuses there would fail the unit on a database where one
  // failed statement spoils the transaction (PostgreSQL), dropping the
  // loan for its trace. Held back, the lines go where the unit's writes
  // go: written once they stand, forgotten with them.
  if (in_unit_) {
    unit_trace_.push_back(std::move(line));
    return;
  }
  // A failed insert is not reported and never changes what the run does;
  // the caller's own outcome is kept.
  const ErrorState saved = db.Error();
  RRU.LINEA = line;
  db.InsertRow(Table::RRU);
  db.Error() = saved;
}

void Run::EndUnitTrace(bool written) {
  std::vector<std::string> lines;
  lines.swap(unit_trace_);
  if (!written || lines.empty()) return;
  const ErrorState saved = db.Error();
  // In a unit of their own, so that a loan's lines cost one commit. A line
  // the database refuses may fail that unit: the lines are then written
  // one by one, and only the refused one is missing. Inside a batch the
  // lines join it, and a refused one loses the batch, the loan's writes
  // with it: they are written once, when its loans are run again.
  const bool lost_before = db.BatchLost();
  bool kept = lines.size() > 1 && db.BeginUnit().empty();
  if (kept) {
    for (const std::string& l : lines) {
      RRU.LINEA = l;
      db.InsertRow(Table::RRU);
    }
    kept = db.EndUnit(true).empty();
  }
  if (!kept && !(db.BatchLost() && !lost_before)) {
    for (const std::string& l : lines) {
      RRU.LINEA = l;
      db.InsertRow(Table::RRU);
    }
  }
  db.Error() = saved;
}

}  // namespace kvalt
