// Cholesky factor and matrix inverse through LAPACK.
//
// Both routines copy their input into the output array and let LAPACK work in
// place there, so the input is never modified.  An order below 1 never reaches
// LAPACK: its argument check would end in the LAPACK error handler, which
// unwinds through our frames (R) or stops the process (reference LAPACK).
#include <cstddef>
#include <memory>
#include <new>

#include "matrix/dense.h"
#include "matrix/products.h"
#include "quorvane.h"

// LAPACK's Fortran interface: every argument by reference, 32-bit integers, and
// the length of each character argument as a trailing hidden argument of type
// size_t (the gfortran convention that R's headers follow under USE_FC_LEN_T).
extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info,
             std::size_t uplo_len);
void dgetrf_(const int *m, const int *n, double *a, const int *lda, int *ipiv, int *info);
void dgetri_(const int *n, double *a, const int *lda, const int *ipiv, double *work,
             const int *lwork, int *info);
}

namespace {

using qv::index_t;

void copy_square(index_t n, const double *from, double *to) {
    for (index_t e = 0; e < n * n; ++e) to[e] = from[e];
}

// The codes dgetrf's own argument check gives for m = n = lda = dim < 1: m is
// checked first (argument 1), then lda against max(1, m) (argument 4).
constexpr int kInfoNegativeOrder = -1;
constexpr int kInfoZeroOrder = -4;
// The pivot array (argument 5 of dgetrf) or the workspace (argument 5 of
// dgetri) could not be obtained.
constexpr int kInfoNoWorkspace = -5;

}  // namespace

namespace qv {

void cholesky_lower(index_t n, const double *mat, double *fac) {
    if (n < 1) return;
    copy_square(n, mat, fac);
    int info = 0;
    const int dim = static_cast<int>(n);
    dpotrf_("L", &dim, fac, &dim, &info, 1);
    // The status is not passed on; clear everything above the diagonal.
    for (index_t j = 1; j < n; ++j)
        for (index_t i = 0; i < j; ++i) fac[i + j * n] = 0.0;
}

}  // namespace qv

extern "C" void cholesky_(double *fac, const int *dim, const double *mat) {
    qv::cholesky_lower(*dim, mat, fac);
}

extern "C" void inverse_(double *inv, const int *dim, const double *mat, int *info) {
    const index_t n = *dim;
    if (n < 1) {
        *info = n < 0 ? kInfoNegativeOrder : kInfoZeroOrder;
        return;
    }
    std::unique_ptr<int[]> ipiv;
    std::unique_ptr<double[]> work;
    try {
        ipiv.reset(new int[static_cast<std::size_t>(n)]);
        work.reset(new double[static_cast<std::size_t>(n)]);
    } catch (...) {
        *info = kInfoNoWorkspace;
        return;
    }
    copy_square(n, mat, inv);
    dgetrf_(dim, dim, inv, dim, ipiv.get(), info);
    // Whatever the factorisation reported, dgetri_ runs and its status is the one returned.
    dgetri_(dim, inv, dim, ipiv.get(), work.get(), dim, info);
}
