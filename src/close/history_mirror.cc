// The loan history mirror: HIP keeps a copy of each loan, column by column
// by name, because the two tables list their columns in different orders
// and HIP lacks one loan column. A reversal rebuilds removed loans from it.
#include <string>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

// Whether every column of the history buffer already holds what the loan's
// namesake column would give it. Text compares without trailing blanks.
bool Mirrors(const HIPRecord& hip, const MSPRecord& msp) {
  HIPRecord wanted = hip;
  CopyByName(Table::MSP, &msp, Table::HIP, &wanted);
  for (const Column& c : Dictionary(Table::HIP).columns) {
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING:
        if (Clip(TextOf(c, &hip)) != Clip(TextOf(c, &wanted))) return false;
        break;
      case ColType::REAL:
        if (RealOf(c, &hip) != RealOf(c, &wanted)) return false;
        break;
      default:
        if (IntegerOf(c, &hip) != IntegerOf(c, &wanted)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

void Run::ESPEJO_HIP() {
  if (Mirrors(HIP, MSP)) return;
  CopyByName(Table::MSP, &MSP, Table::HIP, &HIP);
  const std::string row = "the history row of loan " + std::string(Clip(HIP.N_PRESTAMO));
  db.GetByKey(Table::HIP, Key::HIPLLAVE);
  // A read that failed does not say the row is absent: inserting then could
  // meet a row that is there, and writing over one could not be told apart.
  const bool absent = db.Error().failed() && db.ErrorCode() == kNoRow;
  if (!absent && !Found(Table::HIP, row, "The history row of the loan was not written.")) {
    // The buffer holds the loan, not what is stored: no later mirror may
    // take it for the stored row.
    Clear(HIP);
    return;
  }
  // Found or not, the row written holds the loan's values, never the
  // stored ones the read brought in.
  CopyByName(Table::MSP, &MSP, Table::HIP, &HIP);
  if (absent)
    db.InsertRow(Table::HIP);
  else
    db.PutRow(Table::HIP);
  Wrote(Table::HIP, absent ? "insert" : "update", row);
}

}  // namespace kvalt
