// Fixed-order products shared by the whole library.
//
// Every entry of a product is accumulated as s = +0.0, then s = s + a*b for the
// inner index n = 0, 1, 2, ... in increasing order: one rounded multiplication
// and one rounded addition per term.  The sources are compiled without fused
// multiply-add contraction, so these sums are reproducible to the last bit.
//
// Storage is column-major, indices are 0-based, sizes are 64-bit signed.
#ifndef QUORVANE_MATRIX_PRODUCTS_H
#define QUORVANE_MATRIX_PRODUCTS_H

#include <cstddef>

namespace qv {

using index_t = std::ptrdiff_t;

// y = A x with A rows x cols (leading dimension lda >= rows).  The loop runs
// column by column, but each y(i) still receives its terms in increasing n from
// +0.0, so the result is identical to the row-wise dot products.  y must not
// alias A or x.  cols == 0 gives +0.0 in every entry.
inline void matvec(index_t rows, index_t cols, const double *A, index_t lda,
                   const double *x, double *y) {
    for (index_t i = 0; i < rows; ++i) y[i] = +0.0;
    for (index_t n = 0; n < cols; ++n) {
        const double xn = x[n];
        const double *col = A + n * lda;
        for (index_t i = 0; i < rows; ++i) y[i] = y[i] + col[i] * xn;
    }
}

// sum_{i} a(i) b(i), accumulated from +0.0 in increasing i.
inline double dot(index_t n, const double *a, const double *b) {
    double s = +0.0;
    for (index_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

// q = v' (P v) for an m x m matrix P; work holds m doubles.  m < 1 gives 0.0.
inline double quadform(index_t m, const double *P, const double *v, double *work) {
    if (m < 1) return 0.0;
    matvec(m, m, P, m, v, work);
    return dot(m, v, work);
}

// C = A' B with A rows x ca and B rows x cb (both leading dimension rows);
// C is ca x cb.  C(x, y) = sum_i A(i, x) B(i, y) in increasing i from +0.0.
inline void crossprod(index_t rows, index_t ca, index_t cb, const double *A,
                      const double *B, double *C) {
    for (index_t y = 0; y < cb; ++y)
        for (index_t x = 0; x < ca; ++x) C[x + y * ca] = dot(rows, A + x * rows, B + y * rows);
}

}  // namespace qv

#endif
