// Adaptive Metropolis-Hastings accept/reject step.  (Not yet implemented.)
#include "quorvane.h"

extern "C" void mhstep_(const int *, double *, double *, const double *, const double *,
                        const int *, const int *, const double *, double *, const double *,
                        int *) {}
