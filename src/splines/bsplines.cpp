// Cubic B-spline basis on equally spaced knots.  (Not yet implemented.)
#include "quorvane.h"

extern "C" void cubicbsplines_(const double *, const int *, const double *, const double *,
                               const int *, double *) {}
