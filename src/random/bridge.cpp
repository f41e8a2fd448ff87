// Exported bridge to the host generator.  (Not yet implemented.)
#include "quorvane.h"
#include "random/host.h"

extern "C" {
void rndstart_(void) {}
void rndend_(void) {}
double normrnd_(void) { return 0.0; }
void poisrnd_(double *, const double *) {}
void betarnd_(double *, const double *, const double *) {}
void gammarnd_(double *, const double *, const double *) {}
void normcdf_(double *, const double *, const double *, const double *) {}
void gammadens_(const double *, const double *, const double *, const int *, double *) {}
void gammacdf_(const double *, const double *, const double *, const int *, const int *,
               double *) {}
void gammaquant_(const double *, const double *, const double *, const int *, const int *,
                 double *) {}
void rnorm_(const int *, double *) {}
void rgamma_(const int *, double *, const double *, const double *) {}
}
