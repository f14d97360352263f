// Steps of the forward close that are called from their places but do not
// act yet: the interest date of RTPNI concepts, the loan account of the
// period with its balance chain, and the marking of other payments.
#include "run/frame.h"

namespace kvalt {

// Leaves the interest date at the period end the interest posting set.
void Run::FECHA_RTPNI() {}

// The loan account rows are left as they are.
void Run::ACTUALIZA_PCD() {}
void Run::ENCADENA_SALDOS() {}

// Loans of other payrolls are left unmarked.
void Run::OTROS_PAGOS() {}

}  // namespace kvalt
