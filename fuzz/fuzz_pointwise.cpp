// Fuzz target: the pointwise log likelihood (pointwise_) and the
// leave-one-out of the model from its draws (loomodel_).
//
// A fuzzed model (fuzz_model.h) and 0 to 40 draws of its coefficients (one
// draw now and then holding an awkward value: NaN, +-Inf, the largest
// numbers), a shift of the events' log likelihood, chains, block sizes and
// threads.  Checks, besides the absence of any sanitizer report:
//  - data outside the model's domain (sizes or bins outside the arrays, an
//    event code other than 0/1, a width or floor that is not positive and
//    finite) and bad settings give status 1 with nothing written;
//  - otherwise pointwise_ gives status 0 and entry (k, i) equals, bit for
//    bit, logpostfloor_ of observation i alone at draw k with every prior
//    switched off (where the squares of the draw's regression coefficients
//    are finite: an infinite one meets the prior's infinite sd in a NaN);
//  - loomodel_ equals psisloo_ of the pointwise log likelihood plus
//    event * shift, status (3 where an observation's log likelihood is not
//    finite somewhere) and every value bit for bit, whatever the block size
//    and the number of threads;
//  - no input array is changed.
#include <Rmath.h>

#include <cstdint>
#include <vector>

#include "fuzz_model.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

// Observation i alone at draw k, the priors off, by logpostfloor_.
double reference(const qvfuzz::Model &m, int i, int S, const Buffer<double> &phi,
                 const Buffer<double> &beta, const Buffer<double> &gamma,
                 const Buffer<double> &acure, const Buffer<double> &alat, int k) {
    const auto row = [&](const Buffer<double> &X, int ncol) {
        std::vector<double> r(static_cast<std::size_t>(ncol > 0 ? ncol : 0));
        for (int j = 0; j < ncol; ++j) r[j] = X[static_cast<std::size_t>(i) + j * m.nobs];
        return r;
    };
    const auto draw = [&](const Buffer<double> &X, int ncol) {
        std::vector<double> r(static_cast<std::size_t>(ncol > 0 ? ncol : 0));
        for (int j = 0; j < ncol; ++j) r[j] = X[static_cast<std::size_t>(k) + j * S];
        return r;
    };
    std::vector<double> bobs = row(m.bobs, m.nphi), xcure = row(m.xcure, m.nbeta),
                        zlat = row(m.zlat, m.ngamma), bcure = row(m.bcure, m.nacure),
                        blat = row(m.blat, m.nalat);
    std::vector<double> p = draw(phi, m.nphi), b = draw(beta, m.nbeta), g = draw(gamma, m.ngamma),
                        ac = draw(acure, m.nacure), al = draw(alat, m.nalat);
    const int one = 1, zero = 0;
    const double tau0 = 0.0, sdinf = HUGE_VAL, none = 0.0;
    double out = qvfuzz::sentinel();
    logpostfloor_(&one, m.event.data() + i, &m.nphi, &zero, p.data(), bobs.data(),
                  m.bbin.data(), &m.nbins, &m.width, m.binidx.data() + i, &none, &tau0,
                  xcure.data(), b.data(), &m.nbeta, zlat.data(), g.data(), &m.ngamma, &sdinf,
                  &m.nacure, &m.nalat, &zero, &zero, &zero, ac.data(), al.data(), bcure.data(),
                  blat.data(), &none, &none, &none, &m.densfloor, &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.flag();
    const qvfuzz::Model m = qvfuzz::model(in, wild, false);
    int S = in.size(-1, 40);
    const long long nS = S;
    // draws: moderate coefficients, now and then an awkward value at one draw
    const auto draws = [&](int ncol) {
        Buffer<double> b(extent(nS, ncol));
        for (std::size_t j = 0; j < b.size(); ++j) b[j] = in.moderate(-1.5, 1.5);
        if (b.size() > 0 && in.integer(0, 3) == 3)
            b[in.raw().ConsumeIntegralInRange<std::size_t>(0, b.size() - 1)] = in.value();
        return b;
    };
    const Buffer<double> phi = draws(m.nphi), beta = draws(m.nbeta), gamma = draws(m.ngamma),
                         acure = draws(m.nacure), alat = draws(m.nalat);
    const auto obsint0 = qvfuzz::copy_of(m.obsint), msizes0 = qvfuzz::copy_of(m.msizes);
    const auto mreals0 = qvfuzz::copy_of(m.mreals);
    const auto bobs0 = qvfuzz::copy_of(m.bobs), phi0 = qvfuzz::copy_of(phi);

    const int nounits = 0;
    Buffer<double> ll(extent(nS, m.nobs));
    qvfuzz::fill_sentinel(ll);
    int info = qvfuzz::kIntSentinel;
    qvfuzz::call_model(pointwise_, m, &S, phi.data(), beta.data(), gamma.data(), acure.data(),
                       alat.data(), &nounits, nullptr, ll.data(), &info);
    const bool valid = m.valid() && S >= 0;
    if (!valid) {
        QVF_CHECK(info == 1 && qvfuzz::all_sentinel(ll));
    } else {
        QVF_CHECK(info == 0);
        for (int i = 0; i < m.nobs; ++i)
            for (int k = 0; k < S; ++k) {
                bool finite = true;
                // the prior's terms b^2 / (2 sd^2) are 0 at an infinite sd
                // only while b^2 is finite
                for (int j = 0; j < m.nbeta; ++j) {
                    const double b = beta[k + j * nS];
                    finite = finite && std::isfinite(b * b);
                }
                for (int j = 0; j < m.ngamma; ++j) {
                    const double g = gamma[k + j * nS];
                    finite = finite && std::isfinite(g * g);
                }
                if (finite)
                    QVF_CHECK(qvfuzz::same(ll[k + i * nS],
                                           reference(m, i, S, phi, beta, gamma, acure, alat, k)));
            }
    }

    // leave-one-out of the same draws
    int nchains = in.integer(0, 3);
    const int wantreff = 1, nz = in.flag() ? 1000 : in.size(-1, 4);
    int blocksize = in.size(0, 5), nthreads = in.size(0, 3);
    const double lshift = in.flag() ? in.moderate(-3.0, 3.0) : in.value();
    Buffer<double> zn(extent(nz));
    for (std::size_t j = 0; j < zn.size(); ++j)
        zn[j] = qnorm5((static_cast<double>(j) + 0.625) / (static_cast<double>(nz) + 0.25), 0.0,
                       1.0, 1, 0);
    Buffer<double> reff(extent(m.nobs)), out(extent(m.nobs, 6)), est(6);
    qvfuzz::fill_sentinel(reff);
    qvfuzz::fill_sentinel(out);
    int linfo = qvfuzz::kIntSentinel;
    qvfuzz::call_model(loomodel_, m, &S, phi.data(), beta.data(), gamma.data(), acure.data(),
                       alat.data(), &lshift, &nchains, &wantreff, reff.data(), zn.data(), &nz,
                       &blocksize, &nthreads, &nounits, nullptr, out.data(), est.data(), &linfo);
    const bool lvalid = valid && S >= 2 && nchains >= 1 && S % nchains == 0 && nz >= 2 &&
                        blocksize >= 1 && nthreads >= 1 && std::isfinite(lshift);
    if (!lvalid) {
        QVF_CHECK(linfo == 1 && qvfuzz::all_sentinel(out) && qvfuzz::all_sentinel(reff));
    } else {
        Buffer<double> shifted(ll.size());
        for (int i = 0; i < m.nobs; ++i)
            for (int k = 0; k < S; ++k)
                shifted[k + i * nS] =
                    ll[k + i * nS] + static_cast<double>(m.event[i]) * lshift;
        Buffer<double> reff2(extent(m.nobs)), out2(extent(m.nobs, 6));
        int info2 = qvfuzz::kIntSentinel;
        psisloo_(&S, &m.nobs, shifted.data(), &nchains, &wantreff, reff2.data(), zn.data(), &nz,
                 out2.data(), &info2);
        QVF_CHECK(linfo == info2 && (linfo == 0 || linfo == 3));
        for (std::size_t j = 0; j < out.size(); ++j) QVF_CHECK(qvfuzz::same(out[j], out2[j]));
        for (std::size_t j = 0; j < reff.size(); ++j) QVF_CHECK(qvfuzz::same(reff[j], reff2[j]));
    }
    QVF_CHECK(qvfuzz::same_block(m.obsint, obsint0) && qvfuzz::same_block(m.msizes, msizes0));
    QVF_CHECK(qvfuzz::same_block(m.mreals, mreals0));
    QVF_CHECK(qvfuzz::same_block(m.bobs, bobs0) && qvfuzz::same_block(phi, phi0));
    return 0;
}
