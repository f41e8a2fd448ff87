// Fuzz target: cubicbsplines_.
//
// Checks, besides the absence of any sanitizer report:
//  - npts <= 0, or a block of no columns (nseg + 3 <= 0): nothing written;
//  - nseg < 1, a non-finite bound or upper <= lower: every element NaN;
//  - otherwise every element equals, bit for bit, a plain evaluation of the
//    truncated-power definition written here (knots by repeated additions of
//    h, the nested tests, the zero threshold); the points are not changed.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"

namespace {

double reference_value(double x, const std::vector<double> &t, long long c, double divisor) {
    const double coef[5] = {1.0, -4.0, 6.0, -4.0, 1.0};
    double s = 0.0;
    for (int k = 0; k < 5; ++k) {
        const double dk = x - t[c + k];
        if (!(dk > 0)) break;
        const double term = ((coef[k] * dk) * dk) * dk;
        s = k == 0 ? term : s + term;  // the first term is (d0 d0) d0: coefficient 1 exact
    }
    const double v = s / divisor;
    return std::fabs(v) < 1.000000013351432e-10 ? 0.0 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    int npts = in.size(-2, 40);
    int nseg = in.size(-5, 120);
    double lower, upper;
    if (in.flag()) {
        lower = in.tame(-5.0, 5.0);
        upper = lower + in.tame(0.0, 10.0);
    } else {
        lower = in.value();
        upper = in.value();
    }
    const long long ncol = static_cast<long long>(nseg) + 3;
    auto pts = qvfuzz::Buffer<double>(qvfuzz::extent(npts));
    for (std::size_t i = 0; i < pts.size(); ++i)
        pts[i] = in.flag() ? lower + (upper - lower) * in.tame(-0.5, 1.5) : in.value(-20, 20);
    const auto pts0 = qvfuzz::copy_of(pts);
    qvfuzz::Buffer<double> basis(qvfuzz::extent(npts, ncol));
    qvfuzz::fill_sentinel(basis);

    cubicbsplines_(pts.data(), &npts, &lower, &upper, &nseg, basis.data());

    QVF_CHECK(qvfuzz::same_block(pts, pts0));
    if (basis.size() == 0) return 0;  // nothing could be written without a report
    const bool proper = nseg >= 1 && std::isfinite(lower) && std::isfinite(upper) && upper > lower;
    if (!proper) {
        for (std::size_t e = 0; e < basis.size(); ++e) QVF_CHECK(std::isnan(basis[e]) &&
                                                                 !qvfuzz::same_bits(basis[e], qvfuzz::sentinel()));
        return 0;
    }
    const double h = (upper - lower) / static_cast<double>(nseg);
    std::vector<double> t(static_cast<std::size_t>(nseg) + 7);
    t[0] = lower - 3.0 * h;
    for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] + h;
    const double divisor = ((6.0 * h) * h) * h;
    for (long long c = 0; c < ncol; ++c)
        for (int i = 0; i < npts; ++i)
            QVF_CHECK(qvfuzz::same(basis[i + c * npts], reference_value(pts[i], t, c, divisor)));
    return 0;
}
