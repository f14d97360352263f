// The forward close of the loans of the payroll being closed. The loan pass
// itself is not in place yet: a forward run closes no loan and only leaves
// the period's empty-run marker.
#include "data/text.h"
#include "run/frame.h"

namespace kvalt {

void Run::PASADA_PRESTAMOS() {
  if (ToNumber(PCI.REVERSAR) == 1.0) return;
}

}  // namespace kvalt
