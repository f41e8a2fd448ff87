// Difference penalty matrices and the binomial coefficients they are built from.
//
// For K coefficients and a difference order ord, D is the (K - ord) x K matrix
// whose row i holds the signed binomial coefficients (-1)^j C(ord, j),
// j = 0 .. ord, in columns i .. i + ord, and the penalty is D'D, so that a'D'Da
// is the sum of the squared ord-th differences of a.  Order 0 is the identity
// difference: D and D'D are the K x K identity.  All values are integers held
// in doubles and exact below 2^53.
#include <limits>
#include <vector>

#include "matrix/products.h"
#include "quorvane.h"

namespace {

using qv::index_t;

// C(ord, j), j = 0 .. ord, by Pascal's rule with additions only.  Row r of
// Pascal's table (C(r, 0) .. C(r, r)) is built in coef itself from row r - 1,
// right to left, so that each sum reads two entries of the row before: the
// same additions as on a full table of ord rows, in ord + 1 doubles.
void binomials(index_t ord, double *coef) {
    if (ord < 0) return;
    coef[0] = 1.0;
    if (ord == 0) return;
    coef[1] = 1.0;
    for (index_t r = 2; r <= ord; ++r) {
        coef[r] = 1.0;
        for (index_t j = r - 1; j >= 1; --j) coef[j] = coef[j - 1] + coef[j];
    }
}

void penalty(index_t K, index_t ord, double *pen) {
    if (ord < 0 || K <= 0) return;
    // pen holds K * K doubles; no array of that many bytes can exist beyond this.
    if (K > std::numeric_limits<index_t>::max() / 8 / K) return;
    const index_t M = K - ord;
    if (M <= 0) {
        // D has no rows: every entry of D'D is an empty sum.
        for (index_t e = 0; e < K * K; ++e) pen[e] = +0.0;
        return;
    }

    std::vector<double> c(static_cast<std::size_t>(ord + 1));
    binomials(ord, c.data());
    double sign = 1.0;
    for (index_t j = 0; j <= ord; ++j) {
        c[j] = c[j] * sign;
        sign = -sign;
    }

    // D, M x K: row i is zero except for the signed coefficients in columns i .. i + ord.
    std::vector<double> D(static_cast<std::size_t>(M * K), 0.0);
    for (index_t i = 0; i < M; ++i)
        for (index_t j = 0; j <= ord; ++j) D[i + (i + j) * M] = c[j];

    qv::crossprod(M, K, K, D.data(), D.data(), pen);
}

}  // namespace

extern "C" void coefbin_(const int *ord, double *coef) { binomials(*ord, coef); }

extern "C" void penmat_(const int *ka, const int *kb, const int *ord, double *pen) {
    try {
        penalty(static_cast<index_t>(*ka) + static_cast<index_t>(*kb), *ord, pen);
    } catch (...) {
        // A work array could not be stored; pen is left as it was.
    }
}
