// Fuzz target: leave-one-out by Pareto-smoothed importance sampling
// (psisloo_).
//
// The bytes choose the sizes (draws, observations, chains, normal quantiles;
// negative and zero counts and draws that the chains do not divide
// included), whether the relative efficiencies are computed or given (given
// ones fuzzed, non-positive and non-finite included), and the log likelihood:
// entry by entry from the awkward values (NaN, +-Inf, signed zeros, the
// largest finite numbers, ...) for up to 80 draws, or, for 1024 to 2100 draws
// (where the tail is taken by the threshold and bucket sort), from a small
// fuzzed pool of values with ties, NaNs and infinities placed at fuzzed
// draws.  Checks, besides the absence of any sanitizer report:
//  - inconsistent sizes or a given relative efficiency that is not positive
//    and finite give status 1 with nothing written;
//  - otherwise the status is 3 exactly when some observation's log
//    likelihood is not finite at some draw, else 0; such an observation's row
//    is six NaNs (its relative efficiency NaN when computed), every other row
//    is written, with its computed relative efficiency positive and finite
//    and elpd_loo within the range of its log likelihood (a log of a weighted
//    mean of the likelihood draws, to rounding) whenever that range is below
//    700 (the importance sampling's domain of exact exponentials);
//  - every observation's row is the same, bit for bit, when it is computed
//    alone (no state carried from one observation to the next);
//  - the log likelihood is left as it was.
#include <Rmath.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

std::uint64_t mix(std::uint64_t &s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Result {
    int info = qvfuzz::kIntSentinel;
    Buffer<double> reff, out;
};

Result run(int S, int n, const double *ll, int nchains, int wantreff, const Buffer<double> &reff0,
           const Buffer<double> &zn, int nz) {
    Result r;
    r.reff = qvfuzz::copy_of(reff0);
    r.out = Buffer<double>(extent(n, 6));
    qvfuzz::fill_sentinel(r.out);
    psisloo_(&S, &n, ll, &nchains, &wantreff, r.reff.data(), zn.data(), &nz, r.out.data(),
             &r.info);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool longdraws = in.integer(0, 7) == 7;
    int nchains = in.size(-1, 4);
    int S = longdraws ? in.integer(1024, 2100) : in.size(-2, 80);
    if (in.flag() && nchains >= 1 && S >= 1) S -= S % nchains;  // mostly whole chains
    int n = in.size(-2, 5);
    const int wantreff = in.flag() ? 1 : 0;
    int nz = in.flag() ? in.size(-1, 12) : 1000;

    const std::size_t nll = extent(S, n);
    Buffer<double> ll(nll);
    if (!longdraws) {
        for (std::size_t i = 0; i < nll; ++i) ll[i] = in.flag() ? in.tame(-6.0, 1.0) : in.value();
    } else {
        // a pool of values spread over the draws by a fuzzed seed, then a few
        // fuzzed values at fuzzed draws
        const int npool = in.integer(1, 12);
        double pool[12];
        for (int k = 0; k < npool; ++k) pool[k] = in.flag() ? in.moderate(-8.0, 1.0) : in.value();
        std::uint64_t seed = in.raw().ConsumeIntegral<std::uint64_t>();
        const bool spread = in.flag();  // continuous noise around the pool
        for (std::size_t i = 0; i < nll; ++i) {
            const std::uint64_t z = mix(seed);
            ll[i] = pool[z % static_cast<std::uint64_t>(npool)];
            if (spread) ll[i] += static_cast<double>(z >> 11) * 0x1p-53 - 0.5;
        }
        const int nput = in.integer(0, 6);
        for (int k = 0; k < nput && nll > 0; ++k)
            ll[in.raw().ConsumeIntegralInRange<std::size_t>(0, nll - 1)] = in.value();
    }
    Buffer<double> reff(extent(n));
    for (std::size_t i = 0; i < reff.size(); ++i)
        reff[i] = wantreff ? qvfuzz::sentinel() : in.flag() ? in.moderate(0.05, 3.0) : in.value();
    Buffer<double> zn(extent(nz));
    for (std::size_t j = 0; j < zn.size(); ++j)
        zn[j] = nz >= 100 ? qnorm5((static_cast<double>(j) + 1.0 - 0.375) /
                                       (static_cast<double>(nz) + 0.25), 0.0, 1.0, 1, 0)
                          : in.value();
    const auto ll0 = qvfuzz::copy_of(ll);

    const Result all = run(S, n, ll.data(), nchains, wantreff, reff, zn, nz);
    QVF_CHECK(qvfuzz::same_block(ll, ll0));

    bool sizes = S >= 2 && n >= 0 && nchains >= 1 && S % nchains == 0 && nz >= 2;
    if (sizes && !wantreff)
        for (int i = 0; i < n; ++i)
            if (!(reff[i] > 0.0 && std::isfinite(reff[i]))) sizes = false;
    if (!sizes) {
        QVF_CHECK(all.info == 1);
        QVF_CHECK(qvfuzz::all_sentinel(all.out) && qvfuzz::same_block(all.reff, reff));
        return 0;
    }
    QVF_CHECK(all.info == 0 || all.info == 3);
    bool anybad = false;
    for (int i = 0; i < n; ++i) {
        const double *x = ll.data() + static_cast<std::size_t>(i) * S;
        bool fin = true;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (int k = 0; k < S; ++k) {
            fin = fin && std::isfinite(x[k]);
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
        anybad = anybad || !fin;
        const double *o = all.out.data() + i;
        if (!fin) {
            for (int q = 0; q < 6; ++q)
                QVF_CHECK(std::isnan(o[q * n]) && !qvfuzz::same_bits(o[q * n], qvfuzz::sentinel()));
            QVF_CHECK(!wantreff || (std::isnan(all.reff[i]) &&
                                    !qvfuzz::same_bits(all.reff[i], qvfuzz::sentinel())));
        } else {
            for (int q = 0; q < 6; ++q) QVF_CHECK(!qvfuzz::same_bits(o[q * n], qvfuzz::sentinel()));
            if (wantreff) QVF_CHECK(all.reff[i] > 0.0 && std::isfinite(all.reff[i]));
            if (hi - lo < 700.0) {
                const double tol = 1e-9 * (1.0 + std::max(std::fabs(lo), std::fabs(hi)));
                QVF_CHECK(o[0] >= lo - tol && o[0] <= hi + tol);
            }
        }
        // the observation alone (its relative efficiency as given or computed)
        Buffer<double> one(1);
        one[0] = reff[i];
        const Result r1 = run(S, 1, x, nchains, wantreff, one, zn, nz);
        QVF_CHECK(r1.info == (fin ? 0 : 3));
        for (int q = 0; q < 6; ++q) QVF_CHECK(qvfuzz::same(r1.out[q], o[q * n]));
        QVF_CHECK(qvfuzz::same(r1.reff[0], all.reff[i]));
    }
    QVF_CHECK(all.info == (anybad ? 3 : 0));
    return 0;
}
