// The loan history mirror: HIP keeps a copy of each loan, column by column
// by name, because the two tables list their columns in different orders
// and HIP lacks one loan column. A reversal rebuilds removed loans from it.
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
  db.GetByKey(Table::HIP, Key::HIPLLAVE);
  // Found or not, the row written holds the loan's values, never the
  // stored ones the read brought in.
  const bool absent = db.Error().failed();
  CopyByName(Table::MSP, &MSP, Table::HIP, &HIP);
  if (absent)
    db.InsertRow(Table::HIP);
  else
    db.PutRow(Table::HIP);
  Wrote(Table::HIP, absent ? "insert" : "update",
        "the history row of loan " + std::string(Clip(HIP.N_PRESTAMO)));
}

}  // namespace kvalt
