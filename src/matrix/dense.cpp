// Cholesky factor and matrix inverse through LAPACK.  (Not yet implemented.)
#include "quorvane.h"

extern "C" void cholesky_(double *, const int *, const double *) {}
extern "C" void inverse_(double *, const int *, const double *, int *) {}
