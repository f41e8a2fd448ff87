// Cholesky factor through LAPACK, for C++ callers; the exported cholesky_ is a
// thin wrapper around it.
#ifndef QUORVANE_MATRIX_DENSE_H
#define QUORVANE_MATRIX_DENSE_H

#include "matrix/products.h"

namespace qv {

// The lower Cholesky factor of the symmetric n x n matrix mat (lower triangle
// read) into fac, with zeros above the diagonal; mat is not modified.  An order
// below 1 writes nothing.
void cholesky_lower(index_t n, const double *mat, double *fac);

}  // namespace qv

#endif
