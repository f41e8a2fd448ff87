// Cubic B-spline basis on equally spaced knots.
//
// The range [lower, upper] is cut into nseg intervals of width h, and three
// more knots are added on either side: t_0 = lower - 3h, t_k = t_{k-1} + h for
// k = 1 .. nseg + 6.  Basis function c (0-based, c = 0 .. nseg + 2) is the
// fourth difference of the truncated cubics (x - t_{c+k})_+^3, k = 0 .. 4, with
// coefficients 1, -4, 6, -4, 1, divided by 6 h^3.  The truncated powers are
// added only while the point lies to the right of the knot: the first knot at
// or to the right of x (or a NaN difference) ends the sum.  Values whose
// magnitude falls below a small threshold -- the cancellation residue of the
// columns whose span lies left of the point -- are stored as exact zeros.
//
// Every operation is rounded on its own and in the written order: the knots
// are reached by repeated additions of h, the divisor is ((6h)h)h and each
// term is ((coefficient d) d) d.
#include <cmath>
#include <limits>
#include <vector>

#include "matrix/products.h"
#include "quorvane.h"

namespace {

using qv::index_t;

// The single-precision number nearest to 1e-10, widened to double.
constexpr double kZeroThreshold = 1.000000013351432e-10;
static_assert(kZeroThreshold == static_cast<double>(1e-10f), "threshold is float(1e-10)");

// Column of the basis at one point; t points to the column's first knot.
inline double bspline_value(double x, const double *t, double divisor) {
    double s = 0.0;
    const double d0 = x - t[0];
    if (d0 > 0) {
        s = (d0 * d0) * d0;
        const double d1 = x - t[1];
        if (d1 > 0) {
            s = s - ((4.0 * d1) * d1) * d1;
            const double d2 = x - t[2];
            if (d2 > 0) {
                s = s + ((6.0 * d2) * d2) * d2;
                const double d3 = x - t[3];
                if (d3 > 0) {
                    s = s - ((4.0 * d3) * d3) * d3;
                    const double d4 = x - t[4];
                    if (d4 > 0) s = s + (d4 * d4) * d4;
                }
            }
        }
    }
    const double v = s / divisor;
    return std::fabs(v) < kZeroThreshold ? 0.0 : v;
}

void basis_block(const double *pts, index_t npts, double lower, double upper, index_t nseg,
                 double *basis) {
    if (npts <= 0) return;
    const index_t ncol = nseg + 3;
    if (ncol <= 0) return;
    // No basis exists without a proper, finite range cut into at least one
    // interval; the whole block is marked as undefined.
    if (nseg < 1 || !std::isfinite(lower) || !std::isfinite(upper) || !(upper > lower)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (index_t e = 0; e < npts * ncol; ++e) basis[e] = nan;
        return;
    }

    std::vector<double> knots(static_cast<std::size_t>(nseg + 7));
    const double h = (upper - lower) / static_cast<double>(nseg);
    knots[0] = lower - 3.0 * h;
    for (index_t k = 1; k < nseg + 7; ++k) knots[k] = knots[k - 1] + h;
    const double divisor = ((6.0 * h) * h) * h;

    for (index_t c = 0; c < ncol; ++c) {
        const double *t = knots.data() + c;
        double *col = basis + c * npts;
        for (index_t i = 0; i < npts; ++i) col[i] = bspline_value(pts[i], t, divisor);
    }
}

}  // namespace

extern "C" void cubicbsplines_(const double *pts, const int *npts, const double *lower,
                               const double *upper, const int *nseg, double *basis) {
    try {
        basis_block(pts, *npts, *lower, *upper, *nseg, basis);
    } catch (...) {
        // The knots could not be stored; the basis is left as it was.
    }
}
