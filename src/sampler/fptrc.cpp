// The MCMC sampler.  (Not yet implemented.)
#include "quorvane.h"

extern "C" void fptrc_(const int *, const int *, const int *, const int *, const int *,
                       const int *, const int *, const int *, const double *, const double *,
                       const double *, const double *, const double *, const double *,
                       const double *, const double *, const int *, const int *, const int *,
                       const double *, const int *, const double *, const double *,
                       const int *, const int *, const double *, const double *,
                       const double *, const double *, const double *, const double *,
                       const double *, const double *, const double *, const double *,
                       const double *, const double *, const double *, const double *,
                       const double *, const double *, const double *, const double *,
                       const int *, const int *, double *, double *, double *, double *,
                       double *, double *, double *, double *, double *, double *, double *,
                       int *) {}
