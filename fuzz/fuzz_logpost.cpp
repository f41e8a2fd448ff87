// Fuzz target: logpost_ and its by-reference twin logpostout_.
//
// Checks, besides the absence of any sanitizer report:
//  - input that breaks the invariants (a negative count, nbins < 1, a binidx
//    entry outside 1..nbins, nphipen > nphi, jcure*kadd > nacure,
//    jlat*kadd > nalat) gives NaN;
//  - valid input gives, bit for bit, the value of a plain reference
//    evaluation written here from the definition (NaN matching NaN);
//  - the twin writes its one output cell with exactly the function's value;
//  - no input array is changed.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

// Holds every argument of one logpost_ call. The scalars have no initial values, so the counts
// must be drawn before the arrays, whose lengths are computed from them.
struct Case {
    int nobs, nphi, nphipen, nbins, nbeta, ngamma, nacure, nalat, kadd, jcure, jlat;
    double width, tauphi, sdprior;
    Buffer<int> event, binidx;
    Buffer<double> phi, bobs, bbin, penphi, xcure, beta, zlat, gamma, acure, alat, bcure, blat,
        penadd, taucure, taulat;
};

// Separates refused input from input with a defined value. Only counts and bin indices are judged:
// NaN or infinite doubles and odd event values stay valid, and the reference has to reproduce
// their result.
bool valid(const Case &c) {
    if (c.nobs < 0 || c.nphi < 0 || c.nphipen < 0 || c.nbins < 1 || c.nbeta < 0 ||
        c.ngamma < 0 || c.nacure < 0 || c.nalat < 0 || c.kadd < 0 || c.jcure < 0 || c.jlat < 0)
        return false;
    if (c.nphipen > c.nphi) return false;
    // Widened before multiplying so the int product cannot overflow. With jcure 3 and kadd 5,
    // nacure 14 fails and 15 passes; 16 also passes, and the surplus coefficient enters the linear
    // predictor but no penalty block.
    if (static_cast<long long>(c.jcure) * c.kadd > c.nacure) return false;
    if (static_cast<long long>(c.jlat) * c.kadd > c.nalat) return false;
    // Indices count from 1. This range keeps the later lookup cumbase[binidx - 1] within
    // 0..nbins-1.
    for (int i = 0; i < c.nobs; ++i)
        if (c.binidx[i] < 1 || c.binidx[i] > c.nbins) return false;
    return true;
}

// Row i of the column-major r x k matrix A times x, from +0.0 in increasing n.
double rowdot(const double *A, long long r, long long k, long long i, const double *x) {
    // The order of additions is part of the expected value, since results are compared bit for bit
    // and floating-point addition is not associative. With k = 0 neither array is read and the sum
    // is +0.0, so a predictor without columns becomes exp(0) = 1.
    double s = +0.0;
    for (long long n = 0; n < k; ++n) s = s + A[i + n * r] * x[n];
    return s;
}

// Computes v'Pv row by row, reading all m x m entries without assuming symmetry. For P = diag(2,
// 3) and v = (1, 2) it gives 1*2 + 2*6 = 14.
double quad(long long m, const double *P, const double *v) {
    if (m < 1) return 0.0;
    double q = +0.0;
    for (long long i = 0; i < m; ++i) q = q + v[i] * rowdot(P, m, m, i, v);
    return q;
}

// Call only when valid(c) holds: the vector size and the bin lookups rely on it. Keep the grouping
// and order of operations when editing, because a mathematically equal rewrite can change the last
// bits.
double reference(const Case &c) {
    const long long n = c.nobs;
    std::vector<double> cumbase(c.nbins);
    for (long long k = 0; k < c.nbins; ++k) {
        // Hazard of bin k times the bin width, accumulated so that cumbase[k] includes the whole
        // of bin k. With phi all zero and width 0.5 the entries are 0.5, 1.0, 1.5, and binidx 2
        // picks 1.0.
        const double hbin = std::exp(rowdot(c.bbin.data(), c.nbins, c.nphi, k, c.phi.data())) *
                            c.width;
        cumbase[k] = k == 0 ? hbin : cumbase[k - 1] + hbin;
    }
    double sumthetacdf = +0.0, sumlogtheta = +0.0, sumlogdens = +0.0;
    for (long long i = 0; i < n; ++i) {
        const double lb = rowdot(c.bobs.data(), n, c.nphi, i, c.phi.data());
        const double etalat = rowdot(c.zlat.data(), n, c.ngamma, i, c.gamma.data()) +
                              rowdot(c.blat.data(), n, c.nalat, i, c.alat.data());
        // Two exponentials are multiplied instead of taking exp(etalat + lb), which may round or
        // overflow differently.
        const double haz = std::exp(etalat) * std::exp(lb);
        const double cumhaz = std::exp(etalat) * cumbase[c.binidx[i] - 1];
        const double surv = std::exp(-cumhaz);
        const double cdf = 1.0 - surv;
        double dens = haz * surv;
        // The floor keeps the logarithm finite when the density underflows. With haz 1 and cumhaz
        // 20, dens is about 2e-9 and is raised, giving a log near -16.1. A NaN fails the
        // comparison and passes through.
        if (dens < 1.0000000116860974e-07) dens = 1.0000000116860974e-07;
        const double etacure = rowdot(c.xcure.data(), n, c.nbeta, i, c.beta.data()) +
                               rowdot(c.bcure.data(), n, c.nacure, i, c.acure.data());
        const double theta = std::exp(etacure);
        // Every observation contributes -theta * cdf; the two log terms are weighted by event. An
        // event of 0 does not shield against an infinite logarithm, because infinity times 0 is
        // NaN.
        sumthetacdf = sumthetacdf - theta * cdf;
        sumlogtheta = sumlogtheta + std::log(theta) * static_cast<double>(c.event[i]);
        sumlogdens = sumlogdens + std::log(dens) * static_cast<double>(c.event[i]);
    }
    // Only the first nphipen elements of phi are penalised. With nphipen = 0 the form is 0, yet an
    // infinite tauphi still makes the product NaN.
    const double penbase = (quad(c.nphipen, c.penphi.data(), c.phi.data()) * c.tauphi) * 0.5;
    double logprior = +0.0;
    // Block j is the kadd coefficients starting at j * kadd, each block with its own taucure[j]
    // but the same penadd. With kadd 2, block 1 covers elements 2 and 3.
    for (long long j = 0; j < c.jcure; ++j)
        logprior = logprior - ((quad(c.kadd, c.penadd.data(), c.acure.data() + j * c.kadd) *
                                c.taucure[j]) *
                               0.5);
    for (long long j = 0; j < c.jlat; ++j)
        logprior = logprior - ((quad(c.kadd, c.penadd.data(), c.alat.data() + j * c.kadd) *
                                c.taulat[j]) *
                               0.5);
    // d becomes twice the squared sdprior, so each coefficient subtracts a zero-mean normal
    // exponent without its normalising constant. With sdprior 2, a beta of 2 costs 4 / 8 = 0.5.
    double d = c.sdprior * c.sdprior;
    d = d + d;
    for (int i = 0; i < c.nbeta; ++i) logprior = logprior - (c.beta[i] * c.beta[i]) / d;
    for (int i = 0; i < c.ngamma; ++i) logprior = logprior - (c.gamma[i] * c.gamma[i]) / d;
    return logprior + ((sumlogdens + (sumlogtheta + sumthetacdf)) - penbase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.flag();  // awkward values everywhere, or mostly tame ones

    Case c;
    c.nobs = in.size(-2, 24);
    c.nphi = in.size(-2, 8);
    // The second branch can exceed nphi, which reaches the nphipen > nphi refusal.
    c.nphipen = in.flag() ? c.nphi : in.size(-2, 9);
    c.nbins = in.size(-2, 12);
    c.nbeta = in.size(-2, 4);
    c.ngamma = in.size(-2, 4);
    c.kadd = in.size(-2, 5);
    c.jcure = in.size(-2, 3);
    c.jlat = in.size(-2, 3);
    // Mostly the additive counts that the terms need, sometimes a little off.
    const auto terms = [&](int j) {
        // Reads c.kadd by reference, so kadd must be drawn before terms is called. For j = 3 and
        // kadd = 5 the near-miss branch yields 14 to 17: one too few, exact, or surplus.
        const long long need = static_cast<long long>(j > 0 ? j : 0) * (c.kadd > 0 ? c.kadd : 0);
        return in.flag() ? static_cast<int>(need) + in.integer(-1, 2) : in.size(-2, 16);
    };
    c.nacure = terms(c.jcure);
    c.nalat = terms(c.jlat);

    const long long nobs = c.nobs;
    c.event = Buffer<int>(extent(nobs));
    for (std::size_t i = 0; i < c.event.size(); ++i) {
        const int m = in.integer(0, 15);
        // Values other than 0 and 1 are drawn too, since event acts as a plain multiplier and is
        // not range-checked.
        c.event[i] = m < 7 ? 0 : m < 14 ? 1 : in.raw().ConsumeIntegral<int>();
    }
    c.binidx = Buffer<int>(extent(nobs));
    for (std::size_t i = 0; i < c.binidx.size(); ++i) {
        const int m = in.integer(0, 127);
        const int nb = c.nbins;
        // One bad index invalidates the whole case, so out-of-range values are kept rare: 124 of
        // the 128 selector values stay in range. When nbins < 1 no index is valid and 1 is just a
        // filler.
        if (m < 124)
            c.binidx[i] = nb >= 1 ? in.integer(1, nb) : 1;
        else if (m == 124)
            c.binidx[i] = 0;
        else if (m == 125)
            c.binidx[i] = nb == INT_MAX ? nb : nb + 1;
        else
            c.binidx[i] = in.raw().ConsumeIntegral<int>();
    }
    c.width = in.flag() ? in.tame(0.0, 1.0) : in.value();
    c.tauphi = wild ? in.value() : in.tame(0.0, 10.0);
    c.sdprior = wild ? in.value() : in.tame(0.5, 10.0);

    // Matrix shapes follow the column-major indexing in reference: bbin has nbins rows, the other
    // design matrices nobs.
    c.phi = in.doubles(extent(c.nphi), wild);
    c.bobs = in.doubles(extent(nobs, c.nphi), wild);
    c.bbin = in.doubles(extent(c.nbins, c.nphi), wild);
    c.penphi = in.doubles(extent(c.nphipen, c.nphipen), wild);
    c.xcure = in.doubles(extent(nobs, c.nbeta), wild);
    c.beta = in.doubles(extent(c.nbeta), wild);
    c.zlat = in.doubles(extent(nobs, c.ngamma), wild);
    c.gamma = in.doubles(extent(c.ngamma), wild);
    c.acure = in.doubles(extent(c.nacure), wild);
    c.alat = in.doubles(extent(c.nalat), wild);
    c.bcure = in.doubles(extent(nobs, c.nacure), wild);
    c.blat = in.doubles(extent(nobs, c.nalat), wild);
    c.penadd = in.doubles(extent(c.kadd, c.kadd), wild);
    c.taucure = in.doubles(extent(c.jcure), wild);
    c.taulat = in.doubles(extent(c.jlat), wild);

    // Snapshots of the inputs that carry data.
    const auto event0 = qvfuzz::copy_of(c.event), binidx0 = qvfuzz::copy_of(c.binidx);
    const auto phi0 = qvfuzz::copy_of(c.phi), bobs0 = qvfuzz::copy_of(c.bobs);
    const auto acure0 = qvfuzz::copy_of(c.acure), alat0 = qvfuzz::copy_of(c.alat);
    const auto penadd0 = qvfuzz::copy_of(c.penadd), penphi0 = qvfuzz::copy_of(c.penphi);

    const double r = logpost_(
        &c.nobs, c.event.data(), &c.nphi, &c.nphipen, c.phi.data(), c.bobs.data(), c.bbin.data(),
        &c.nbins, &c.width, c.binidx.data(), c.penphi.data(), &c.tauphi, c.xcure.data(),
        c.beta.data(), &c.nbeta, c.zlat.data(), c.gamma.data(), &c.ngamma, &c.sdprior, &c.nacure,
        &c.nalat, &c.kadd, &c.jcure, &c.jlat, c.acure.data(), c.alat.data(), c.bcure.data(),
        c.blat.data(), c.penadd.data(), c.taucure.data(), c.taulat.data());

    Buffer<double> out(1);
    // Pre-filled so that a missing write shows up in the comparison below.
    out[0] = qvfuzz::sentinel();
    logpostout_(&c.nobs, c.event.data(), &c.nphi, &c.nphipen, c.phi.data(), c.bobs.data(),
                c.bbin.data(), &c.nbins, &c.width, c.binidx.data(), c.penphi.data(), &c.tauphi,
                c.xcure.data(), c.beta.data(), &c.nbeta, c.zlat.data(), c.gamma.data(),
                &c.ngamma, &c.sdprior, &c.nacure, &c.nalat, &c.kadd, &c.jcure, &c.jlat,
                c.acure.data(), c.alat.data(), c.bcure.data(), c.blat.data(), c.penadd.data(),
                c.taucure.data(), c.taulat.data(), out.data());

    // Two NaNs may differ in their bits, so any pair is accepted unless the cell still holds the
    // sentinel.
    QVF_CHECK(qvfuzz::same_bits(out[0], r) || (std::isnan(r) && std::isnan(out[0]) &&
                                               !qvfuzz::same_bits(out[0], qvfuzz::sentinel())));
    if (!valid(c)) {
        QVF_CHECK(std::isnan(r));
    } else {
        QVF_CHECK(qvfuzz::same(r, reference(c)));
    }
    // Compared after both calls, so a change made by either one is caught.
    QVF_CHECK(qvfuzz::same_block(c.event, event0) && qvfuzz::same_block(c.binidx, binidx0));
    QVF_CHECK(qvfuzz::same_block(c.phi, phi0) && qvfuzz::same_block(c.bobs, bobs0));
    QVF_CHECK(qvfuzz::same_block(c.acure, acure0) && qvfuzz::same_block(c.alat, alat0));
    QVF_CHECK(qvfuzz::same_block(c.penadd, penadd0) && qvfuzz::same_block(c.penphi, penphi0));
    return 0;
}
