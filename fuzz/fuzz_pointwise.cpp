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
//  - with late entry, a background hazard and weights (entry bins, hazards
//    and weights now and then outside their domain, which must be refused)
//    entry (k, i) equals logpost_dense() of observation i alone (its weight
//    left out) at draw k with every prior switched off, bit for bit;
//  - with units (a unit outside 1..nunits now and then), pointwise_ gives
//    the sums of its rows' values in increasing row order and loomodel_
//    psisloo_ of the sums of the shifted rows, bit for bit (status 1 where a
//    unit's rows have different weights); its estimates are loosummary_'s;
//  - no input array is changed.
#include <Rmath.h>

#include <cstdint>
#include <vector>

#include "fuzz_model.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

// Observation i's rows of the designs and draw k of the coefficients.
struct RowAtDraw {
    std::vector<double> bobs, xcure, zlat, bcure, blat, p, b, g, ac, al;
    RowAtDraw(const qvfuzz::Model &m, int i, int S, const Buffer<double> &phi,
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
        bobs = row(m.bobs, m.nphi); xcure = row(m.xcure, m.nbeta); zlat = row(m.zlat, m.ngamma);
        bcure = row(m.bcure, m.nacure); blat = row(m.blat, m.nalat);
        p = draw(phi, m.nphi); b = draw(beta, m.nbeta); g = draw(gamma, m.ngamma);
        ac = draw(acure, m.nacure); al = draw(alat, m.nalat);
    }
};

// Observation i alone at draw k, the priors off, by logpostfloor_.
double reference(const qvfuzz::Model &m, int i, int S, const Buffer<double> &phi,
                 const Buffer<double> &beta, const Buffer<double> &gamma,
                 const Buffer<double> &acure, const Buffer<double> &alat, int k) {
    RowAtDraw x(m, i, S, phi, beta, gamma, acure, alat, k);
    const int one = 1, zero = 0;
    const double tau0 = 0.0, sdinf = HUGE_VAL, none = 0.0;
    double out = qvfuzz::sentinel();
    logpostfloor_(&one, m.event.data() + i, &m.nphi, &zero, x.p.data(), x.bobs.data(),
                  m.bbin.data(), &m.nbins, &m.width, m.binidx.data() + i, &none, &tau0,
                  x.xcure.data(), x.b.data(), &m.nbeta, x.zlat.data(), x.g.data(), &m.ngamma,
                  &sdinf, &m.nacure, &m.nalat, &zero, &zero, &zero, x.ac.data(), x.al.data(),
                  x.bcure.data(), x.blat.data(), &none, &none, &none, &m.densfloor, &out);
    return out;
}

// Observation i alone at draw k of a model with late entry or a background
// hazard (its weight left out), the priors off, by logpost_dense().
double reference_extended(const qvfuzz::Model &m, const qv::ModelData &d, int i, int S,
                          const Buffer<double> &phi, const Buffer<double> &beta,
                          const Buffer<double> &gamma, const Buffer<double> &acure,
                          const Buffer<double> &alat, int k) {
    RowAtDraw x(m, i, S, phi, beta, gamma, acure, alat, k);
    qv::ModelData one = qv::likelihood_only(d);
    one.nobs = 1;
    one.event = d.event + i;
    one.binidx = d.binidx + i;
    one.entrybin = d.entrybin != nullptr ? d.entrybin + i : nullptr;
    one.bhaz = d.bhaz != nullptr ? d.bhaz + i : nullptr;
    one.weight = nullptr;
    one.bobs = x.bobs.data(); one.xcure = x.xcure.data(); one.zlat = x.zlat.data();
    one.bcure = x.bcure.data(); one.blat = x.blat.data();
    one.sdprior = HUGE_VAL;
    qv::ModelParams pr;
    pr.phi = x.p.data(); pr.beta = x.b.data(); pr.gamma = x.g.data(); pr.acure = x.ac.data();
    pr.alat = x.al.data();
    qv::LogpostWork w(one);
    return qv::logpost_dense(one, pr, w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.flag();
    qvfuzz::Model m = qvfuzz::model(in, wild, false);
    // the extensions: late entry, a background hazard, weights, now and then
    // outside their domain
    bool extvalid = true;
    const bool entry = in.flag(), bhaz = in.flag(), weighted = in.flag();
    const std::size_t n = extent(m.nobs);
    m.msizes[qv::sizepos::hasentry] = entry ? 1 : 0;
    m.msizes[qv::sizepos::hasbhaz] = bhaz ? 1 : 0;
    m.msizes[qv::sizepos::hasweight] = weighted ? 1 : 0;
    if (bhaz || weighted) m.obsreal = Buffer<double>(extent(m.nobs, QV_MODEL_NOBSREAL));
    for (std::size_t i = 0; i < n; ++i) {
        const int b = m.binidx[i];
        int &a = m.obsint[i + qv::obsintpos::entrybin * n];
        a = in.integer(0, 31) == 31 ? in.integer(-1, std::max(b, 0) + 1) : in.integer(0, std::max(b, 0));
        if (entry && (a < 0 || a > b)) extvalid = false;
        if (bhaz || weighted) {
            for (std::size_t c = 0; c < QV_MODEL_NOBSREAL; ++c) m.obsreal[i + c * n] = 0.0;
            double &h = m.obsreal[i + qv::obsrealpos::bhaz * n];
            double &w = m.obsreal[i + qv::obsrealpos::weight * n];
            h = in.integer(0, 31) == 31 ? in.value() : in.moderate(0.0, 2.0);
            w = in.integer(0, 31) == 31 ? in.value() : static_cast<double>(in.integer(1, 3));
            if (bhaz && !(h >= 0.0 && std::isfinite(h))) extvalid = false;
            if (weighted && !(w > 0.0 && std::isfinite(w))) extvalid = false;
        }
    }
    const bool extended = entry || bhaz;
#define QVF_POINTER(type, name, kind) m.name.data()
    const struct {
        QV_MODEL_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
    } margs{QV_MODEL_ARGS(QVF_POINTER, QV_COMMA)};
#undef QVF_POINTER
    const qv::ModelData md = qv::model_data(margs);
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
    const bool valid = m.valid() && extvalid && S >= 0;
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
                if (finite && extended)
                    QVF_CHECK(qvfuzz::same(ll[k + i * nS], reference_extended(m, md, i, S, phi, beta,
                                                                              gamma, acure, alat, k)));
                else if (finite)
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
    // units: the sums of their rows
    int nunits = in.integer(0, 15) == 15 ? -1 : in.integer(1, 4);
    Buffer<int> unit(n);
    bool uvalid = nunits >= 1;
    for (std::size_t i = 0; i < n; ++i) {
        unit[i] = in.integer(0, 31) == 31 ? in.integer(-1, nunits + 1) : in.integer(1, std::max(nunits, 1));
        uvalid = uvalid && unit[i] >= 1 && unit[i] <= nunits;
    }
    const auto unit0 = qvfuzz::copy_of(unit);
    Buffer<double> llu(extent(nS, nunits));
    qvfuzz::fill_sentinel(llu);
    int uinfo = qvfuzz::kIntSentinel;
    qvfuzz::call_model(pointwise_, m, &S, phi.data(), beta.data(), gamma.data(), acure.data(),
                       alat.data(), &nunits, unit.data(), llu.data(), &uinfo);
    // the sums of the rows' values (and of the shifted ones), in row order
    const auto unit_sums = [&](const Buffer<double> &x, bool shifted) {
        Buffer<double> u(extent(nS, nunits));
        for (int v = 0; v < nunits; ++v) {
            bool any = false;
            for (long long k = 0; k < nS; ++k) u[k + v * nS] = 0.0;
            for (int i = 0; i < m.nobs; ++i) {
                if (unit[i] != v + 1) continue;
                for (long long k = 0; k < nS; ++k) {
                    const double xi = x[k + i * nS] + (shifted ? m.event[i] * lshift : 0.0);
                    u[k + v * nS] = any ? u[k + v * nS] + xi : xi;
                }
                any = true;
            }
        }
        return u;
    };
    if (!(valid && uvalid)) {
        QVF_CHECK(uinfo == 1 && qvfuzz::all_sentinel(llu));
    } else {
        QVF_CHECK(uinfo == 0);
        const Buffer<double> want = unit_sums(ll, false);
        for (std::size_t j = 0; j < want.size(); ++j) QVF_CHECK(qvfuzz::same(llu[j], want[j]));
    }
    Buffer<double> ureff(extent(nunits)), uout(extent(nunits, 6)), uest(6);
    qvfuzz::fill_sentinel(uout);
    int ulinfo = qvfuzz::kIntSentinel;
    qvfuzz::call_model(loomodel_, m, &S, phi.data(), beta.data(), gamma.data(), acure.data(),
                       alat.data(), &lshift, &nchains, &wantreff, ureff.data(), zn.data(), &nz,
                       &blocksize, &nthreads, &nunits, unit.data(), uout.data(), uest.data(),
                       &ulinfo);
    // a unit's rows share one weight
    bool wagree = true;
    std::vector<double> uw(static_cast<std::size_t>(std::max(nunits, 0)), 1.0);
    for (int v = 0; v < nunits && weighted; ++v) {
        bool any = false;
        for (int i = 0; i < m.nobs; ++i)
            if (unit[i] == v + 1) {
                const double w = m.obsreal[i + qv::obsrealpos::weight * n];
                if (any && w != uw[v]) wagree = false;
                uw[v] = w;
                any = true;
            }
    }
    if (!(lvalid && uvalid && wagree)) {
        QVF_CHECK(ulinfo == 1 && qvfuzz::all_sentinel(uout));
    } else {
        const Buffer<double> sums = unit_sums(ll, true);
        Buffer<double> reff2(extent(nunits)), out2(extent(nunits, 6));
        int info2 = qvfuzz::kIntSentinel;
        psisloo_(&S, &nunits, sums.data(), &nchains, &wantreff, reff2.data(), zn.data(), &nz,
                 out2.data(), &info2);
        QVF_CHECK(ulinfo == info2 && (ulinfo == 0 || ulinfo == 3));
        for (std::size_t j = 0; j < uout.size(); ++j) QVF_CHECK(qvfuzz::same(uout[j], out2[j]));
        double est2[6];
        int sinfo = qvfuzz::kIntSentinel;
        const int hw = weighted ? 1 : 0;
        loosummary_(&nunits, uout.data(), &hw, uw.data(), est2, &sinfo);
        QVF_CHECK(sinfo == 0);
        for (int j = 0; j < 6; ++j) QVF_CHECK(qvfuzz::same(uest[j], est2[j]));
    }
    QVF_CHECK(qvfuzz::same_block(unit, unit0));
    QVF_CHECK(qvfuzz::same_block(m.obsint, obsint0) && qvfuzz::same_block(m.msizes, msizes0));
    QVF_CHECK(qvfuzz::same_block(m.mreals, mreals0));
    QVF_CHECK(qvfuzz::same_block(m.bobs, bobs0) && qvfuzz::same_block(phi, phi0));
    return 0;
}
