// The internal KISS uniform generator.  (Not yet implemented.)
#include "random/uniform.h"

namespace qv {
double unif_draw() { return 0.5; }
void unif_reset() {}
}  // namespace qv
