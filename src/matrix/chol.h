// A fixed-order Cholesky factor and the triangular solves with it, for the
// internal users that need a status (a matrix that is not positive definite
// is reported, not passed on) and results that do not depend on the LAPACK
// the build links: the metric of the gradient-based sampler and the Laplace
// approximation.
//
// Every sum runs s = +0.0, then s = s + a*b in increasing index order, like
// the products of products.h.  Storage is column-major, 0-based, n x n.
#ifndef QUORVANE_MATRIX_CHOL_H
#define QUORVANE_MATRIX_CHOL_H

#include <cmath>

#include "matrix/products.h"

namespace qv {

// L lower triangular with L L' = A, reading only the lower triangle of A.
// Entries of L above the diagonal are set to 0.0.  Returns false (L then
// undefined) when a pivot is not positive and finite.  L must not alias A.
inline bool chol_lower(index_t n, const double *A, double *L) {
    for (index_t j = 0; j < n; ++j) {
        for (index_t i = 0; i < j; ++i) L[i + j * n] = 0.0;
        double s = +0.0;
        for (index_t k = 0; k < j; ++k) s = s + L[j + k * n] * L[j + k * n];
        const double piv = A[j + j * n] - s;
        if (!(piv > 0.0) || !std::isfinite(piv)) return false;
        const double ljj = std::sqrt(piv);
        L[j + j * n] = ljj;
        for (index_t i = j + 1; i < n; ++i) {
            double t = +0.0;
            for (index_t k = 0; k < j; ++k) t = t + L[i + k * n] * L[j + k * n];
            L[i + j * n] = (A[i + j * n] - t) / ljj;
        }
    }
    return true;
}

// Solves L x = b (forward substitution).  x may alias b.
inline void solve_lower(index_t n, const double *L, const double *b, double *x) {
    for (index_t i = 0; i < n; ++i) {
        double s = +0.0;
        for (index_t k = 0; k < i; ++k) s = s + L[i + k * n] * x[k];
        x[i] = (b[i] - s) / L[i + i * n];
    }
}

// Solves L' x = b (back substitution).  x may alias b.
inline void solve_lower_t(index_t n, const double *L, const double *b, double *x) {
    for (index_t i = n - 1; i >= 0; --i) {
        double s = +0.0;
        for (index_t k = i + 1; k < n; ++k) s = s + L[k + i * n] * x[k];
        x[i] = (b[i] - s) / L[i + i * n];
    }
}

// y = L x for lower triangular L (the zero upper part is skipped).
inline void mul_lower(index_t n, const double *L, const double *x, double *y) {
    for (index_t i = 0; i < n; ++i) {
        double s = +0.0;
        for (index_t k = 0; k <= i; ++k) s = s + L[i + k * n] * x[k];
        y[i] = s;
    }
}

}  // namespace qv

#endif
