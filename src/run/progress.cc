// Progress shown to the host (GLO.NMBEMP, GLO.TREG) and the trace log: one
// 1500-character line per row of RRU, written only while the switch is on,
// except the reversal's error lines.
#include <algorithm>
#include <string>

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
  RRU.LINEA = line;
  // A failed insert is not reported and never changes what the run does;
  // the caller's own outcome is kept.
  ErrorState saved = db.Error();
  db.InsertRow(Table::RRU);
  db.Error() = saved;
}

}  // namespace kvalt
