// The pointwise log likelihood; see pointwise.h.
#include "model/pointwise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "model/batchmath.h"
#include "model/checks.h"
#include "model/evaluator.h"
#include "model/modelargs.h"
#include "model/obsterms.h"
#include "quorvane.h"

namespace qv {

double extended_loglik(const ModelData &d, index_t i, double theta, double elp, double ebase,
                       double surv, double cbentry) {
    const int a = d.entrybin != nullptr ? d.entrybin[i] : 0;
    const double surv0 = a > 0 ? std::exp(obs::neg_cumhaz(elp, cbentry)) : 1.0;
    const double cdfv = obs::cdf_between(surv0, surv);
    const double dens = obs::density(elp, ebase, surv, d.densfloor);
    const double ev = static_cast<double>(d.event[i]);
    if (d.bhaz != nullptr) {
        const double le =
            d.event[i] != 0
                ? obs::log_allcause(d.bhaz[i], theta, dens, [](double x) { return std::log(x); })
                : 0.0;
        return obs::loglik(theta, cdfv, 0.0, le, ev);
    }
    return obs::loglik(theta, cdfv, std::log(theta), std::log(dens), ev);
}

void pointwise_loglik(const ModelData &d, const CoefDraws &dr, double *out) {
    const index_t n = d.nobs, nd = dr.ndraws;
    if (n == 0 || nd == 0) return;
    // The B-spline designs skip their zero entries (exactly, see evaluator.h).
    const SparseDesign bobs(n, d.nphi, d.bobs, true), bbin(d.nbins, d.nphi, d.bbin, true);
    const SparseDesign zlat(n, d.ngamma, d.zlat, false), blat(n, d.nalat, d.blat, true);
    const SparseDesign xcure(n, d.nbeta, d.xcure, false), bcure(n, d.nacure, d.bcure, true);
    constexpr index_t kTile = 16;  // draws whose results are gathered before they are stored
    const auto un = static_cast<std::size_t>(n);
    std::vector<double> lb(un), el(un), tmp(un), ec(un), eel(un), surv(un), dens(un),
        cb(static_cast<std::size_t>(d.nbins)), tile(un * kTile),
        coef(static_cast<std::size_t>(std::max<index_t>(
            {d.nphi, d.nbeta, d.ngamma, d.nacure, d.nalat, index_t(1)})));
    std::vector<double> ev(un);
    for (index_t i = 0; i < n; ++i) ev[i] = static_cast<double>(d.event[i]);
    const bool ext = d.entrybin != nullptr || d.bhaz != nullptr;
    // row k of a draws matrix with ncol columns
    auto row = [&](const double *M, index_t ncol, index_t k) {
        for (index_t j = 0; j < ncol; ++j) coef[j] = M[k + j * nd];
        return coef.data();
    };
    for (index_t t0 = 0; t0 < nd; t0 += kTile) {
        const index_t t1 = std::min(nd, t0 + kTile);
        for (index_t k = t0; k < t1; ++k) {
            double *ll = tile.data() + (k - t0) * n;
            bobs.product(row(dr.phi, d.nphi, k), lb.data());
            bbin.product(coef.data(), cb.data());
            exp_batch(d.nbins, cb.data(), cb.data());
            obs::cumulate_bins(d.nbins, d.width, cb.data());
            zlat.product(row(dr.gamma, d.ngamma, k), el.data());
            blat.product(row(dr.alat, d.nalat, k), tmp.data());
            for (index_t i = 0; i < n; ++i) el[i] = el[i] + tmp[i];
            xcure.product(row(dr.beta, d.nbeta, k), ec.data());
            bcure.product(row(dr.acure, d.nacure, k), tmp.data());
            for (index_t i = 0; i < n; ++i) ec[i] = ec[i] + tmp[i];
            obs::add_offset(n, d.offlat, el.data());
            obs::add_offset(n, d.offcure, ec.data());
            exp_batch(n, el.data(), eel.data());
            exp_batch(n, lb.data(), lb.data());
            for (index_t i = 0; i < n; ++i) surv[i] = obs::neg_cumhaz(eel[i], cb[d.binidx[i] - 1]);
            exp_batch(n, surv.data(), surv.data());
            if (ext) {
                // late entry, a background hazard (the weights are not applied)
                exp_batch(n, ec.data(), ec.data());  // theta
                for (index_t i = 0; i < n; ++i) {
                    const int a = d.entrybin != nullptr ? d.entrybin[i] : 0;
                    ll[i] = extended_loglik(d, i, ec[i], eel[i], lb[i], surv[i],
                                            a > 0 ? cb[a - 1] : 0.0);
                }
                continue;
            }
            for (index_t i = 0; i < n; ++i) dens[i] = obs::density(eel[i], lb[i], surv[i], d.densfloor);
            log_batch(n, dens.data(), dens.data());
            exp_batch(n, ec.data(), ec.data());     // theta
            log_batch(n, ec.data(), tmp.data());    // log theta
            for (index_t i = 0; i < n; ++i) ll[i] = obs::loglik(ec[i], obs::cdf(surv[i]), tmp[i], dens[i], ev[i]);
        }
        // stored observation by observation: the tile's draws are adjacent
        for (index_t i = 0; i < n; ++i) {
            double *o = out + i * nd;
            for (index_t k = t0; k < t1; ++k) o[k] = tile[(k - t0) * n + i];
        }
    }
}


bool unit_rows(index_t nobs, const int *unit, index_t nunits, std::vector<index_t> &first,
               std::vector<index_t> &rows) {
    if (nunits < 1) return false;
    for (index_t i = 0; i < nobs; ++i)
        if (unit[i] < 1 || unit[i] > nunits) return false;
    first.assign(static_cast<std::size_t>(nunits + 1), 0);
    for (index_t i = 0; i < nobs; ++i) ++first[unit[i]];
    for (index_t u = 0; u < nunits; ++u) first[u + 1] += first[u];
    rows.resize(static_cast<std::size_t>(nobs));
    std::vector<index_t> pos(first.begin(), first.end() - 1);
    for (index_t i = 0; i < nobs; ++i) rows[pos[unit[i] - 1]++] = i;
    return true;
}

void sum_units(index_t nd, const double *ll, index_t nunits, const index_t *first,
               const index_t *rows, double *out) {
    for (index_t u = 0; u < nunits; ++u) {
        double *o = out + u * nd;
        if (first[u] == first[u + 1]) {
            std::fill(o, o + nd, 0.0);
            continue;
        }
        const double *x = ll + rows[first[u]] * nd;
        std::copy(x, x + nd, o);
        for (index_t r = first[u] + 1; r < first[u + 1]; ++r) {
            x = ll + rows[r] * nd;
            for (index_t k = 0; k < nd; ++k) o[k] = o[k] + x[k];
        }
    }
}

namespace {

#if defined(__GNUC__)
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#define QV_RESTRICT __restrict__
#else
#define QV_ALWAYS_INLINE inline
#define QV_RESTRICT
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QV_POINTWISE_AVX2 1
bool pointwise_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

constexpr index_t kC = PointwiseBlocks::kChunk;

// Below this bound on the log baseline hazard and etalat, both exponentials
// are below e^300 and their product, the hazard, is finite.
constexpr double kLogBound = 300.0;

bool finite_draws(index_t n, const double *x) {
    for (index_t j = 0; j < n; ++j)
        if (!std::isfinite(x[j])) return false;
    return true;
}

// y = +0.0 + val[0] coef(col[0]) + val[1] coef(col[1]) + ..., lane by lane
// (coef: columns of kC lanes).
QV_ALWAYS_INLINE void terms_body(index_t nt, const int *col, const double *val,
                                 const double *QV_RESTRICT coef, double *QV_RESTRICT y) {
    for (index_t k = 0; k < kC; ++k) y[k] = +0.0;
    for (index_t t = 0; t < nt; ++t) {
        const double a = val[t];
        const double *QV_RESTRICT x = coef + static_cast<index_t>(col[t]) * kC;
        for (index_t k = 0; k < kC; ++k) y[k] = y[k] + a * x[k];
    }
}

// The work arrays of one observation's chunk, kC lanes each.
struct Lanes {
    double *lb, *el, *ec, *tmp, *eel, *arg, *surv, *dens, *lt, *res;
};

// One observation's offsets of the latency and the cure predictor.
struct Offsets {
    const double *lat, *cure;
};

// The lanes' predictors of one observation (lb, el, ec with the offsets),
// then eel = exp(el), surv = exp(-eel cb) and theta = exp(ec) into ec.
QV_ALWAYS_INLINE void row_common(const int *cols, const double *vals, const index_t *t,
                                 const double *QV_RESTRICT coef, const double *QV_RESTRICT cb,
                                 const Offsets &off, const Lanes &w) {
    double *QV_RESTRICT lb = w.lb, *QV_RESTRICT el = w.el, *QV_RESTRICT ec = w.ec,
                        *QV_RESTRICT tmp = w.tmp, *QV_RESTRICT eel = w.eel,
                        *QV_RESTRICT arg = w.arg, *QV_RESTRICT surv = w.surv;
    terms_body(t[1] - t[0], cols + t[0], vals + t[0], coef, lb);
    terms_body(t[2] - t[1], cols + t[1], vals + t[1], coef, el);
    terms_body(t[3] - t[2], cols + t[2], vals + t[2], coef, tmp);
    for (index_t k = 0; k < kC; ++k) el[k] = el[k] + tmp[k];
    terms_body(t[4] - t[3], cols + t[3], vals + t[3], coef, ec);
    terms_body(t[5] - t[4], cols + t[4], vals + t[4], coef, tmp);
    for (index_t k = 0; k < kC; ++k) ec[k] = ec[k] + tmp[k];
    if (off.lat != nullptr)
        for (index_t k = 0; k < kC; ++k) el[k] = el[k] + *off.lat;
    if (off.cure != nullptr)
        for (index_t k = 0; k < kC; ++k) ec[k] = ec[k] + *off.cure;
    exp_batch(kC, el, eel);
    for (index_t k = 0; k < kC; ++k) arg[k] = obs::neg_cumhaz(eel[k], cb[k]);
    exp_batch(kC, arg, surv);
    exp_batch(kC, ec, ec);  // theta
}

// One observation's log likelihood on the chunk's lanes, the terms of its
// five design rows given (t[p] .. t[p + 1] for part p: phi, gamma, alat,
// beta, acure), cb its bin's cumulative hazard per lane, off its offsets
// (latency, cure: nullptr where a part has none).
QV_ALWAYS_INLINE void row_body(const int *cols, const double *vals, const index_t *t,
                               const double *QV_RESTRICT coef, const double *QV_RESTRICT cb,
                               double ev, double densfloor, double shift, const Offsets &off,
                               const Lanes &w) {
    double *QV_RESTRICT lb = w.lb, *QV_RESTRICT el = w.el, *QV_RESTRICT ec = w.ec,
                        *QV_RESTRICT tmp = w.tmp, *QV_RESTRICT eel = w.eel,
                        *QV_RESTRICT surv = w.surv, *QV_RESTRICT dens = w.dens,
                        *QV_RESTRICT lt = w.lt, *QV_RESTRICT res = w.res;
    row_common(cols, vals, t, coef, cb, off, w);
    if (ev != 0.0) {
        exp_batch(kC, lb, tmp);
        for (index_t k = 0; k < kC; ++k) dens[k] = obs::density(eel[k], tmp[k], surv[k], densfloor);
        log_batch(kC, dens, dens);
        log_batch(kC, ec, lt);
        for (index_t k = 0; k < kC; ++k)
            res[k] = obs::loglik(ec[k], obs::cdf(surv[k]), lt[k], dens[k], ev) + shift;
        return;
    }
    // A censored observation: log(dens) 0 and log(theta) 0 are +0.0 wherever
    // the density and theta are finite and positive, which the bounds show
    // for every lane but rare ones; those are redone below as written.
    for (index_t k = 0; k < kC; ++k) res[k] = obs::loglik_censored(ec[k], obs::cdf(surv[k])) + shift;
    int bad = 0;
    for (index_t k = 0; k < kC; ++k)
        bad |= static_cast<int>(!(lb[k] < kLogBound)) | static_cast<int>(!(el[k] < kLogBound)) |
               static_cast<int>(std::isnan(surv[k])) | static_cast<int>(!(ec[k] > 0.0)) |
               static_cast<int>(!(ec[k] < std::numeric_limits<double>::infinity()));
    if (bad == 0) return;
    for (index_t k = 0; k < kC; ++k) {
        const double dn = obs::density(eel[k], std::exp(lb[k]), surv[k], densfloor);
        res[k] = obs::loglik(ec[k], obs::cdf(surv[k]), std::log(ec[k]), std::log(dn), ev) + shift;
    }
}

void row_plain(const int *cols, const double *vals, const index_t *t, const double *coef,
               const double *cb, double ev, double densfloor, double shift, const Offsets &off,
               const Lanes &w) {
    row_body(cols, vals, t, coef, cb, ev, densfloor, shift, off, w);
}

void terms_plain(index_t nt, const int *col, const double *val, const double *coef,
                 double *y) {
    terms_body(nt, col, val, coef, y);
}

#ifdef QV_POINTWISE_AVX2
__attribute__((target("avx2"))) void row_avx2(const int *cols, const double *vals,
                                              const index_t *t, const double *coef,
                                              const double *cb, double ev, double densfloor,
                                              double shift, const Offsets &off, const Lanes &w) {
    row_body(cols, vals, t, coef, cb, ev, densfloor, shift, off, w);
}

__attribute__((target("avx2"))) void terms_avx2(index_t nt, const int *col, const double *val,
                                                const double *coef, double *y) {
    terms_body(nt, col, val, coef, y);
}
#endif

void row_lanes(const int *cols, const double *vals, const index_t *t, const double *coef,
               const double *cb, double ev, double densfloor, double shift, const Offsets &off,
               const Lanes &w) {
#ifdef QV_POINTWISE_AVX2
    if (pointwise_avx2()) {
        row_avx2(cols, vals, t, coef, cb, ev, densfloor, shift, off, w);
        return;
    }
#endif
    row_plain(cols, vals, t, coef, cb, ev, densfloor, shift, off, w);
}

void terms_lanes(index_t nt, const int *col, const double *val, const double *coef, double *y) {
#ifdef QV_POINTWISE_AVX2
    if (pointwise_avx2()) {
        terms_avx2(nt, col, val, coef, y);
        return;
    }
#endif
    terms_plain(nt, col, val, coef, y);
}

// One observation of a model with late entry or a background hazard on the
// chunk's lanes: the predictors as row_body() forms them, then
// extended_loglik() lane by lane (cb0: the cumulative hazard at the entry
// bin per lane, nullptr for a row at risk from time 0).
void row_extended(const ModelData &d, index_t i, const int *cols, const double *vals,
                  const index_t *t, const double *coef, const double *cb, const double *cb0,
                  double shift, const Offsets &off, const Lanes &w) {
    double *lb = w.lb, *ec = w.ec, *tmp = w.tmp, *eel = w.eel, *surv = w.surv, *res = w.res;
    row_common(cols, vals, t, coef, cb, off, w);
    exp_batch(kC, lb, tmp);
    for (index_t k = 0; k < kC; ++k)
        res[k] = extended_loglik(d, i, ec[k], eel[k], tmp[k], surv[k],
                                 cb0 != nullptr ? cb0[k] : 0.0) +
                 shift;
}

}  // namespace

PointwiseBlocks::PointwiseBlocks(const ModelData &d, const CoefDraws &dr, double lshift)
    : d_(d), dr_(dr), lshift_(lshift) {
    const index_t nd = dr.ndraws, n = d.nobs;
    auto part = [nd](const double *A, index_t rows, const double *X, index_t ncoef,
                     index_t offset) {
        Part p;
        p.A = A; p.rows = rows; p.X = X; p.ncoef = ncoef; p.offset = offset;
        p.all_terms = !finite_draws(nd * ncoef, X);
        return p;
    };
    index_t off = 0;
    phi_ = part(d.bobs, n, dr.phi, d.nphi, off);
    bin_ = part(d.bbin, d.nbins, dr.phi, d.nphi, off);
    off += d.nphi;
    gamma_ = part(d.zlat, n, dr.gamma, d.ngamma, off);
    off += d.ngamma;
    alat_ = part(d.blat, n, dr.alat, d.nalat, off);
    off += d.nalat;
    beta_ = part(d.xcure, n, dr.beta, d.nbeta, off);
    off += d.nbeta;
    acure_ = part(d.bcure, n, dr.acure, d.nacure, off);
    off += d.nacure;
    coef_.assign(static_cast<std::size_t>(std::max<index_t>(off, 1) * kC), 0.0);
    run_.assign(static_cast<std::size_t>(nd), 0.0);
    buf_.assign(static_cast<std::size_t>(12 * kC), 0.0);
    // the terms of every bin's row of the baseline design
    binfirst_.reserve(static_cast<std::size_t>(d.nbins + 1));
    for (index_t b = 0; b < d.nbins; ++b) {
        binfirst_.push_back(static_cast<index_t>(bincols_.size()));
        add_terms(bin_, b, bincols_, binvals_);
    }
    binfirst_.push_back(static_cast<index_t>(bincols_.size()));
}

void PointwiseBlocks::add_terms(const Part &p, index_t i, std::vector<int> &cols,
                                std::vector<double> &vals) {
    for (index_t j = 0; j < p.ncoef; ++j) {
        const double a = p.A[i + j * p.rows];
        if (p.all_terms || a != 0.0) {
            cols.push_back(static_cast<int>(p.offset + j));
            vals.push_back(a);
        }
    }
}

void PointwiseBlocks::compute(const index_t *obs, index_t count, double *ll) {
    const index_t nd = dr_.ndraws;
    if (count <= 0 || nd <= 0) return;
    cols_.clear(); vals_.clear(); first_.clear(); slot_.clear(); bins_.clear();
    for (index_t q = 0; q < count; ++q) {
        const index_t i = obs[q];
        for (const Part *p : {&phi_, &gamma_, &alat_, &beta_, &acure_}) {
            first_.push_back(static_cast<index_t>(cols_.size()));
            add_terms(*p, i, cols_, vals_);
        }
        first_.push_back(static_cast<index_t>(cols_.size()));
        const index_t b = d_.binidx[i] - 1;
        if (bins_.empty() || b > bins_.back()) bins_.push_back(b);
        slot_.push_back(static_cast<index_t>(bins_.size()) - 1);
    }
    // Bins out of order (not from the driver in loo.cpp, or the units'
    // rows) are taken as they come: the slots by a search, the accumulation
    // restarted when needed.  Late entry adds the entry bins' slots.
    const bool ext = d_.entrybin != nullptr || d_.bhaz != nullptr;
    bool ordered = d_.entrybin == nullptr;
    for (index_t q = 1; q < count && ordered; ++q)
        ordered = d_.binidx[obs[q]] >= d_.binidx[obs[q - 1]];
    if (!ordered) {
        bins_.clear();
        for (index_t q = 0; q < count; ++q) {
            bins_.push_back(d_.binidx[obs[q]] - 1);
            if (d_.entrybin != nullptr && d_.entrybin[obs[q]] > 0)
                bins_.push_back(d_.entrybin[obs[q]] - 1);
        }
        std::sort(bins_.begin(), bins_.end());
        bins_.erase(std::unique(bins_.begin(), bins_.end()), bins_.end());
        for (index_t q = 0; q < count; ++q)
            slot_[q] = std::lower_bound(bins_.begin(), bins_.end(), d_.binidx[obs[q]] - 1) -
                       bins_.begin();
    }
    // the entry bins' slots (-1: at risk from time 0)
    slot0_.assign(static_cast<std::size_t>(count), -1);
    if (d_.entrybin != nullptr)
        for (index_t q = 0; q < count; ++q)
            if (d_.entrybin[obs[q]] > 0)
                slot0_[q] = std::lower_bound(bins_.begin(), bins_.end(),
                                             d_.entrybin[obs[q]] - 1) -
                            bins_.begin();
    if (bins_.front() < bin_done_) {
        bin_done_ = -1;
        std::fill(run_.begin(), run_.end(), 0.0);
    }
    const auto nslots = static_cast<index_t>(bins_.size());
    cbs_.resize(static_cast<std::size_t>(nslots * kC));
    double *r = buf_.data(), *h = r + kC;
    const Lanes w{h + kC,     h + 2 * kC, h + 3 * kC, h + 4 * kC,  h + 5 * kC,
                  h + 6 * kC, h + 7 * kC, h + 8 * kC, h + 9 * kC, h + 10 * kC};
    const Part *parts[] = {&phi_, &gamma_, &alat_, &beta_, &acure_};
    for (index_t k0 = 0; k0 < nd; k0 += kC) {
        const index_t len = std::min(kC, nd - k0);
        for (const Part *p : parts)
            for (index_t j = 0; j < p->ncoef; ++j) {
                double *c = coef_.data() + (p->offset + j) * kC;
                std::memcpy(c, p->X + k0 + j * nd, static_cast<std::size_t>(len) * sizeof(double));
                std::fill(c + len, c + kC, 0.0);
            }
        std::memcpy(r, run_.data() + k0, static_cast<std::size_t>(len) * sizeof(double));
        std::fill(r + len, r + kC, 0.0);
        index_t s = 0;
        for (; s < nslots && bins_[s] <= bin_done_; ++s)
            std::memcpy(cbs_.data() + s * kC, r, kC * sizeof(double));
        for (index_t b = bin_done_ + 1; s < nslots; ++b) {
            const index_t t0 = binfirst_[b];
            terms_lanes(binfirst_[b + 1] - t0, bincols_.data() + t0, binvals_.data() + t0,
                        coef_.data(), h);
            exp_batch(kC, h, h);
            if (b == 0) {
                for (index_t k = 0; k < kC; ++k) r[k] = obs::bin_hazard(h[k], d_.width);
            } else {
                for (index_t k = 0; k < kC; ++k) r[k] = r[k] + obs::bin_hazard(h[k], d_.width);
            }
            if (bins_[s] == b) std::memcpy(cbs_.data() + (s++) * kC, r, kC * sizeof(double));
        }
        std::memcpy(run_.data() + k0, r, static_cast<std::size_t>(len) * sizeof(double));
        for (index_t q = 0; q < count; ++q) {
            const index_t i = obs[q];
            const double ev = static_cast<double>(d_.event[i]);
            const Offsets off{d_.offlat != nullptr ? d_.offlat + i : nullptr,
                              d_.offcure != nullptr ? d_.offcure + i : nullptr};
            if (ext)
                row_extended(d_, i, cols_.data(), vals_.data(), first_.data() + 6 * q,
                             coef_.data(), cbs_.data() + slot_[q] * kC,
                             slot0_[q] >= 0 ? cbs_.data() + slot0_[q] * kC : nullptr,
                             ev * lshift_, off, w);
            else
                row_lanes(cols_.data(), vals_.data(), first_.data() + 6 * q, coef_.data(),
                          cbs_.data() + slot_[q] * kC, ev, d_.densfloor, ev * lshift_, off, w);
            std::memcpy(ll + q * nd + k0, w.res, static_cast<std::size_t>(len) * sizeof(double));
        }
    }
    bin_done_ = std::max(bin_done_, bins_.back());
}

}  // namespace qv

extern "C" {

void pointwise_(QV_POINTWISE_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    QV_ARGS_OF(a, QV_POINTWISE_ARGS);
    const qv::ModelData d = qv::likelihood_only(qv::model_data(a));
    *info = 1;
    if (!qv::model_valid(d) || *ndraws < 0 || !(d.densfloor > 0.0) || *nunits < 0) return;
    if (!qv::check_model_data(d)) return;
    const qv::CoefDraws dr = qv::coef_draws(a);
    try {
        if (*nunits == 0) {
            qv::pointwise_loglik(d, dr, out);
        } else {
            std::vector<qv::index_t> first, rows;
            if (!qv::unit_rows(d.nobs, unit, *nunits, first, rows)) return;
            std::vector<double> ll(static_cast<std::size_t>(*ndraws * d.nobs));
            qv::pointwise_loglik(d, dr, ll.data());
            qv::sum_units(*ndraws, ll.data(), *nunits, first.data(), rows.data(), out);
        }
        *info = 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
