// Difference penalty matrices and binomial coefficients.  (Not yet implemented.)
#include "quorvane.h"

extern "C" void coefbin_(const int *, double *) {}
extern "C" void penmat_(const int *, const int *, const int *, double *) {}
