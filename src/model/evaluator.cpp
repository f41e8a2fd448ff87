// The log posterior by reuse of unchanged quantities; see evaluator.h for why
// every value equals the plain definition's (logpost.cpp) to the last bit.
#include "model/evaluator.h"

#include "model/batchmath.h"
#include "model/obsterms.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace qv {
namespace {

// Bitwise equality of two vectors of n doubles.
inline bool same(index_t n, const double *a, const double *b) {
    return n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void copy(index_t n, const double *from, std::vector<double> &to) {
    if (n > 0) std::memcpy(to.data(), from, static_cast<std::size_t>(n) * sizeof(double));
}

inline bool all_finite(index_t n, const double *x) {
    for (index_t j = 0; j < n; ++j)
        if (!std::isfinite(x[j])) return false;
    return true;
}

// Below these bounds on the log baseline hazard and etalat, exp(lbase) and
// exp(etalat) are both below e^300 (with any room for the last bits of exp),
// so their product, the hazard, is finite.
constexpr double kLogBound = 300.0;

// Observations per block of the staged passes.
constexpr index_t kBlock = 256;

template <class Slot>
int least_recent(Slot *slots, int n) {
    int k = 0;
    for (int s = 0; s < n; ++s) {
        if (!slots[s].valid) return s;
        if (slots[s].used < slots[k].used) k = s;
    }
    return k;
}

}  // namespace

SparseDesign::SparseDesign(index_t rows, index_t cols, const double *A, bool compress)
    : rows_(rows), cols_(cols), A_(A) {
    if (!compress || rows <= 0 || cols <= 0) return;
    index_t width = 0, band = 0;
    for (index_t i = 0; i < rows; ++i) {
        index_t k = 0, first = -1, last = -1;
        for (index_t j = 0; j < cols; ++j)
            if (A[i + j * rows] != 0.0) {
                ++k;
                if (first < 0) first = j;
                last = j;
            }
        width = std::max(width, k);
        if (k > 0) band = std::max(band, last - first + 1);
    }
    // Either pass pays an index and a less regular load per term; it is used
    // only where it leaves out at least half of the terms.
    if (band <= kBand && 2 * kBand <= cols) {
        // Every row's nonzero entries lie in kBand consecutive columns (the
        // cubic B-spline rows): keep those columns, zeros included.
        band_ = true;
        width_ = kBand;
        first_.assign(static_cast<std::size_t>(rows), 0);
        val_.assign(static_cast<std::size_t>(rows * kBand), +0.0);
        for (index_t i = 0; i < rows; ++i) {
            index_t first = 0;
            while (first < cols && A[i + first * rows] == 0.0) ++first;
            first = std::min(first, cols - kBand);
            first_[i] = static_cast<int>(first);
            for (index_t k = 0; k < kBand; ++k) val_[i * kBand + k] = A[i + (first + k) * rows];
        }
        return;
    }
    if (2 * width > cols) return;
    width_ = std::max<index_t>(width, 1);
    col_.assign(static_cast<std::size_t>(rows * width_), 0);
    val_.assign(static_cast<std::size_t>(rows * width_), +0.0);
    std::vector<index_t> used(static_cast<std::size_t>(rows), 0);
    for (index_t j = 0; j < cols; ++j)  // columns in increasing order: rows stay sorted
        for (index_t i = 0; i < rows; ++i) {
            const double a = A[i + j * rows];
            if (a != 0.0) {
                const index_t e = i * width_ + used[i]++;
                col_[e] = static_cast<int>(j);
                val_[e] = a;
            }
        }
}

namespace {

// Rows from .. to-1 of a band design: y(i) = +0.0 + v(i,1) x(f) + ... + v(i,4)
// x(f+3), f the row's first column, added left to right.
void band_rows(index_t from, index_t to, const int *first, const double *val, const double *x,
               double *y) {
    for (index_t i = from; i < to; ++i) {
        const double *v = val + i * SparseDesign::kBand;
        const double *xi = x + first[i];
        const double t0 = v[0] * xi[0], t1 = v[1] * xi[1];
        const double t2 = v[2] * xi[2], t3 = v[3] * xi[3];
        double s = +0.0;
        s = s + t0;
        s = s + t1;
        s = s + t2;
        s = s + t3;
        y[i] = s;
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QV_BAND_AVX2 1  // the AVX2 kernels below, chosen at run time
// The same sums, four rows at a time: the sixteen products in four vector
// multiplications, turned so that one vector holds term k of all four rows,
// then added term after term from +0.0 -- per row exactly the operations of
// band_rows().  (AVX2 only: no fused multiply-add is generated.)
__attribute__((target("avx2"))) void band_rows_avx2(index_t rows, const int *first,
                                                    const double *val, const double *x,
                                                    double *y) {
    index_t i = 0;
    for (; i + 3 < rows; i += 4) {
        const double *v = val + i * 4;
        const __m256d p0 = _mm256_mul_pd(_mm256_loadu_pd(v), _mm256_loadu_pd(x + first[i]));
        const __m256d p1 =
            _mm256_mul_pd(_mm256_loadu_pd(v + 4), _mm256_loadu_pd(x + first[i + 1]));
        const __m256d p2 =
            _mm256_mul_pd(_mm256_loadu_pd(v + 8), _mm256_loadu_pd(x + first[i + 2]));
        const __m256d p3 =
            _mm256_mul_pd(_mm256_loadu_pd(v + 12), _mm256_loadu_pd(x + first[i + 3]));
        const __m256d u0 = _mm256_unpacklo_pd(p0, p1);  // p0[0] p1[0] p0[2] p1[2]
        const __m256d u1 = _mm256_unpackhi_pd(p0, p1);  // p0[1] p1[1] p0[3] p1[3]
        const __m256d u2 = _mm256_unpacklo_pd(p2, p3);
        const __m256d u3 = _mm256_unpackhi_pd(p2, p3);
        const __m256d t0 = _mm256_permute2f128_pd(u0, u2, 0x20);  // term 1 of the four rows
        const __m256d t1 = _mm256_permute2f128_pd(u1, u3, 0x20);
        const __m256d t2 = _mm256_permute2f128_pd(u0, u2, 0x31);
        const __m256d t3 = _mm256_permute2f128_pd(u1, u3, 0x31);
        __m256d s = _mm256_add_pd(_mm256_setzero_pd(), t0);
        s = _mm256_add_pd(s, t1);
        s = _mm256_add_pd(s, t2);
        s = _mm256_add_pd(s, t3);
        _mm256_storeu_pd(y + i, s);
    }
    // Clean upper halves before any SSE code runs again (a tail call to the
    // scalar rows would otherwise skip the compiler's own vzeroupper, and every
    // SSE instruction after it would wait on the dirty state).
    _mm256_zeroupper();
    band_rows(i, rows, first, val, x, y);
}

// The dense product, four rows at a time: every entry still receives its
// terms from +0.0 in increasing column order, as in matvec().
__attribute__((target("avx2"))) void dense_rows_avx2(index_t rows, index_t cols,
                                                     const double *A, const double *x,
                                                     double *y) {
    index_t i = 0;
    for (; i + 3 < rows; i += 4) {
        __m256d s = _mm256_setzero_pd();
        for (index_t j = 0; j < cols; ++j)
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(A + j * rows + i),
                                               _mm256_set1_pd(x[j])));
        _mm256_storeu_pd(y + i, s);
    }
    _mm256_zeroupper();
    for (; i < rows; ++i) {
        double s = +0.0;
        for (index_t j = 0; j < cols; ++j) s = s + A[j * rows + i] * x[j];
        y[i] = s;
    }
}

// out = a + b entry by entry.
__attribute__((target("avx2"))) void add_avx2(index_t n, const double *a, const double *b,
                                              double *out) {
    for (index_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
    _mm256_zeroupper();
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// out = a + b entry by entry (etalat and etacure from their two products).
void add(index_t n, const double *a, const double *b, double *out) {
#ifdef QV_BAND_AVX2
    if (have_avx2()) {
        add_avx2(n, a, b, out);
        return;
    }
#endif
    for (index_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// out = a + b, with b the product of a design with bcols columns.  With no
// columns b is +0.0 throughout, and a (a product too, so never -0.0) plus
// +0.0 is a itself, NaN payloads included: a is copied.
void add_product(index_t n, const double *a, const double *b, index_t bcols, double *out) {
    if (bcols == 0) {
        if (n > 0) std::memcpy(out, a, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    add(n, a, b, out);
}

}  // namespace

void SparseDesign::product(const double *x, double *y) const {
#ifdef QV_BAND_AVX2
    if (have_avx2()) {
        if (band_ && all_finite(cols_, x)) {
            band_rows_avx2(rows_, first_.data(), val_.data(), x, y);
            return;
        }
        if (width_ == 0 || !all_finite(cols_, x)) {
            dense_rows_avx2(rows_, cols_, A_, x, y);
            return;
        }
    }
#endif
    product_portable(x, y);
}

void SparseDesign::product_portable(const double *x, double *y) const {
    if (width_ == 0 || !all_finite(cols_, x)) {
        matvec(rows_, cols_, A_, rows_, x, y);
        return;
    }
    const double *val = val_.data();
    if (band_) {
        band_rows(0, rows_, first_.data(), val, x, y);
        return;
    }
    const int *col = col_.data();
    const index_t w = width_;
    for (index_t i = 0; i < rows_; ++i, col += w, val += w) {
        double s = +0.0;
        for (index_t k = 0; k < w; ++k) s = s + val[k] * x[col[k]];
        y[i] = s;
    }
}

LogpostEvaluator::Product::Product(index_t rows, index_t cols, const double *A, bool compress)
    : design(rows, cols, A, compress), ncoef(cols) {
    for (int s = 0; s < kSlots; ++s) {
        key[s].resize(static_cast<std::size_t>(cols));
        value[s].resize(static_cast<std::size_t>(rows));
    }
}

LogpostEvaluator::LogpostEvaluator(const ModelData &d)
    : d_(d), bobs_(d.nobs, d.nphi, d.bobs, true), bbin_(d.nbins, d.nphi, d.bbin, true),
      zlat_(d.nobs, d.ngamma, d.zlat, false), blat_(d.nobs, d.nalat, d.blat, true),
      xcure_(d.nobs, d.nbeta, d.xcure, false), bcure_(d.nobs, d.nacure, d.bcure, true),
      bin_(static_cast<std::size_t>(d.nobs)), eta_(static_cast<std::size_t>(d.nobs)),
      surv_(static_cast<std::size_t>(d.nobs)), work_(static_cast<std::size_t>(d.nobs)),
      workidx_(static_cast<std::size_t>(d.nobs)),
      quad_(static_cast<std::size_t>(quadwork_size(d))) {
    const auto n = static_cast<std::size_t>(d.nobs);
    for (index_t i = 0; i < d.nobs; ++i) {
        if (d.event[i] != 0) {
            events_.push_back(static_cast<int>(i));
            evd_.push_back(static_cast<double>(d.event[i]));
        } else {
            censored_.push_back(static_cast<int>(i));
        }
        bin_[i] = d.binidx[i] - 1;
    }
    // Where each block's events and censored observations begin.
    const index_t nblocks = (d.nobs + kBlock - 1) / kBlock;
    evstart_.assign(static_cast<std::size_t>(nblocks + 1), static_cast<int>(events_.size()));
    censtart_.assign(static_cast<std::size_t>(nblocks + 1), static_cast<int>(censored_.size()));
    for (index_t b = nblocks - 1; b >= 0; --b) {
        evstart_[b] = evstart_[b + 1];
        while (evstart_[b] > 0 && events_[evstart_[b] - 1] >= b * kBlock) --evstart_[b];
        censtart_[b] = censtart_[b + 1];
        while (censtart_[b] > 0 && censored_[censtart_[b] - 1] >= b * kBlock) --censtart_[b];
    }
    for (int s = 0; s < kSlots; ++s) {
        Baseline &b = base_[s];
        b.phi.resize(static_cast<std::size_t>(d.nphi));
        b.lbase.resize(n);
        b.ebase.resize(n);
        b.cumbase.resize(static_cast<std::size_t>(d.nbins));
        Latency &l = lat_[s];
        l.phi.resize(static_cast<std::size_t>(d.nphi));
        l.gamma.resize(static_cast<std::size_t>(d.ngamma));
        l.alat.resize(static_cast<std::size_t>(d.nalat));
        l.eta.resize(n);
        l.cdf.resize(n);
        l.ldens.resize(n);
        l.eeta.resize(n);
        Cure &c = cure_[s];
        c.beta.resize(static_cast<std::size_t>(d.nbeta));
        c.acure.resize(static_cast<std::size_t>(d.nacure));
        c.eta.resize(n);
        c.theta.resize(n);
        c.ltheta.resize(n);
    }
}

const double *LogpostEvaluator::product(Product &pr, const double *x) {
    for (int s = 0; s < kSlots; ++s)
        if (pr.valid[s] && same(pr.ncoef, pr.key[s].data(), x)) {
            pr.used[s] = ++clock_;
            return pr.value[s].data();
        }
    int s = 0;
    for (int k = 0; k < kSlots; ++k) {
        if (!pr.valid[k]) {
            s = k;
            break;
        }
        if (pr.used[k] < pr.used[s]) s = k;
    }
    pr.design.product(x, pr.value[s].data());
    copy(pr.ncoef, x, pr.key[s]);
    pr.valid[s] = true;
    pr.used[s] = ++clock_;
    return pr.value[s].data();
}

LogpostEvaluator::Baseline &LogpostEvaluator::baseline(const double *phi) {
    for (Baseline &b : base_)
        if (b.valid && same(d_.nphi, b.phi.data(), phi)) {
            b.used = ++clock_;
            return b;
        }
    Baseline &b = base_[least_recent(base_, kSlots)];
    bobs_.product(phi, b.lbase.data());
    double *cb = b.cumbase.data();
    bbin_.product(phi, cb);
    exp_batch(d_.nbins, cb, cb);
    obs::cumulate_bins(d_.nbins, d_.width, cb);
    // exp(lbase) is formed when a row first needs it; -1 marks "not yet".
    for (double &e : b.ebase) e = -1.0;
    copy(d_.nphi, phi, b.phi);
    b.valid = true;
    b.used = ++clock_;
    return b;
}

// One observation of the latency part, in the order of the definition:
// haz = exp(etalat) exp(lbase), cumhaz = exp(etalat) cumbase(bin),
// surv = exp(-cumhaz), cdf = 1 - surv, dens = haz surv floored, and the term
// log(dens) event of the sum.  For an observation with event 0 and a finite
// log(dens) the term is +0.0 (see evaluator.h).
void LogpostEvaluator::latency_row(Latency &s, Baseline &b, index_t i, double eta) const {
    const double elp = s.eeta[i] = std::exp(eta);
    const double surv = std::exp(obs::neg_cumhaz(elp, b.cumbase[bin_[i]]));
    s.eta[i] = eta;
    s.cdf[i] = obs::cdf(surv);
    const int ev = d_.event[i];
    if (ev == 0 && b.lbase[i] <= kLogBound && eta <= kLogBound && surv <= 1.0) {
        s.ldens[i] = +0.0;
        return;
    }
    double eb = b.ebase[i];
    if (eb < 0.0) eb = b.ebase[i] = std::exp(b.lbase[i]);
    const double dens = obs::density(elp, eb, surv, d_.densfloor);
    s.ldens[i] = std::log(dens) * static_cast<double>(ev);
}

// One observation of the cure part: theta = exp(etacure) and the term
// log(theta) event of the sum (+0.0 for event 0 and a finite log(theta)).
void LogpostEvaluator::cure_row(Cure &s, index_t i, double eta) const {
    const double theta = std::exp(eta);
    s.eta[i] = eta;
    s.theta[i] = theta;
    const int ev = d_.event[i];
    s.ltheta[i] = (ev == 0 && theta > 0.0 && theta <= DBL_MAX)
                      ? +0.0
                      : std::log(theta) * static_cast<double>(ev);
}

// The state whose rows are updated in place when most of them are unchanged
// (a re-centred additive term moves few etalat or etacure bits), or else a
// fresh one, least recently used first.  A look at the first rows decides:
// a proposal moves every row, a re-centring only a few.  (Either way every
// row that differs is recomputed; the choice only decides the work.)
template <class Slot, class Match>
static Slot &pick(Slot *slots, int nslots, index_t n, const double *eta, Match match,
                  bool &partial) {
    const index_t look = std::min<index_t>(n, 32);
    int best = -1;
    index_t bestdiffer = look;
    for (int s = 0; s < nslots; ++s) {
        if (!slots[s].valid || !match(slots[s])) continue;
        const double *old = slots[s].eta.data();
        index_t differ = 0;
        for (index_t i = 0; i < look; ++i) differ += same_bits(old[i], eta[i]) ? 0 : 1;
        if (2 * differ > look) continue;
        if (best < 0 || differ < bestdiffer) {
            best = s;
            bestdiffer = differ;
        }
    }
    partial = best >= 0;
    return slots[partial ? best : least_recent(slots, nslots)];
}

LogpostEvaluator::Latency *LogpostEvaluator::find_latency(const ModelParams &p) {
    for (Latency &s : lat_)
        if (s.valid && same(d_.nphi, s.phi.data(), p.phi) &&
            same(d_.ngamma, s.gamma.data(), p.gamma) && same(d_.nalat, s.alat.data(), p.alat)) {
            s.used = ++clock_;
            return &s;
        }
    return nullptr;
}

LogpostEvaluator::Cure *LogpostEvaluator::find_cure(const ModelParams &p) {
    for (Cure &s : cure_)
        if (s.valid && same(d_.nbeta, s.beta.data(), p.beta) &&
            same(d_.nacure, s.acure.data(), p.acure)) {
            s.used = ++clock_;
            return &s;
        }
    return nullptr;
}

// The latency part at p.  When every row is recomputed and `cure` is given,
// the sum of -theta cdf is accumulated on the way (*sumthetacdf, *fused).
LogpostEvaluator::Latency &LogpostEvaluator::update_latency(const ModelParams &p,
                                                            const Cure *cure,
                                                            double *sumthetacdf, bool *fused) {
    Baseline &b = baseline(p.phi);
    const double *zg = product(zlat_, p.gamma);
    const double *ba = product(blat_, p.alat);
    const index_t n = d_.nobs;
    double *eta = eta_.data();
    add_product(n, zg, ba, d_.nalat, eta);
    obs::add_offset(n, d_.offlat, eta);
    bool partial = false;
    Latency &s = pick(lat_, kSlots, n, eta,
                      [&](const Latency &l) { return same(d_.nphi, l.phi.data(), p.phi); },
                      partial);
    if (partial) {
        // The rows in order, so that the sums can be carried along.
        double sld = +0.0, stc = +0.0;
        const double *cdf = s.cdf.data(), *ld = s.ldens.data();
        const double *theta = cure != nullptr ? cure->theta.data() : nullptr;
        for (index_t i = 0; i < n; ++i) {
            if (!same_bits(s.eta[i], eta[i])) latency_row(s, b, i, eta[i]);
            sld = sld + ld[i];
            if (theta != nullptr) stc = obs::add_thetacdf(stc, theta[i], cdf[i]);
        }
        s.sumlogdens = sld;
        s.sums = true;
        if (theta != nullptr) {
            *sumthetacdf = stc;
            *fused = true;
        }
    } else {
        // The rows in stages, each a run of independent exponentials or
        // logarithms: the operations of latency_row() on the same values,
        // with more of them in flight at once.
        double *elp = s.eeta.data(), *ld = s.ldens.data();
        // exp(etalat) from another state with the same gamma and alat (a
        // latency proposal moves phi alone), when there is one.
        auto same_coefs = [&](const Latency &t) {
            return t.valid && same(d_.ngamma, t.gamma.data(), p.gamma) &&
                   same(d_.nalat, t.alat.data(), p.alat);
        };
        const Latency *same_eta = same_coefs(s) ? &s : nullptr;
        for (const Latency &t : lat_)
            if (same_eta == nullptr && same_coefs(t)) same_eta = &t;
        double *cdf = s.cdf.data(), *surv = surv_.data();
        const double *cb = b.cumbase.data(), *lb = b.lbase.data();
        const int *bin = bin_.data();
        double *eb = b.ebase.data();
        // Blocks of kBlock observations go through every stage in turn, so
        // that a block's values stay in the first-level cache.  The sums
        // run over all observations in increasing order, both in one pass
        // at the end of each block (two independent chains of additions
        // overlap); an observation with event 0 and finite terms adds +0.0.
        const double *theta = cure != nullptr ? cure->theta.data() : nullptr;
        const double *ev = evd_.data();
        const int *events = events_.data(), *censored = censored_.data();
        double *work = work_.data();
        int *widx = workidx_.data();
        double stc = +0.0, sld = +0.0;
        for (index_t blk = 0, lo = 0; lo < n; ++blk, lo += kBlock) {
            const index_t hi = std::min<index_t>(n, lo + kBlock);
            // the block's events k .. kend-1 and censored observations c .. cend-1
            const index_t k = evstart_[blk], kend = evstart_[blk + 1];
            const index_t cend = censtart_[blk + 1];
            if (same_eta == &s) {
                // this slot's own values
            } else if (same_eta != nullptr) {
                std::memcpy(elp + lo, same_eta->eeta.data() + lo,
                            static_cast<std::size_t>(hi - lo) * sizeof(double));
            } else {
                exp_batch(hi - lo, eta + lo, elp + lo);
            }
            for (index_t i = lo; i < hi; ++i) surv[i] = obs::neg_cumhaz(elp[i], cb[bin[i]]);
            exp_batch(hi - lo, surv + lo, surv + lo);
            // The block's events: exp(lbase) where this baseline does not
            // have it yet, the densities, then their logarithms.
            index_t nmiss = 0;
            for (index_t j = k; j < kend; ++j) {
                const index_t i = events[j];
                if (eb[i] < 0.0) {
                    widx[nmiss] = static_cast<int>(i);
                    work[nmiss++] = lb[i];
                }
            }
            exp_batch(nmiss, work, work);
            for (index_t j = 0; j < nmiss; ++j) eb[widx[j]] = work[j];
            for (index_t j = k; j < kend; ++j) {
                const index_t i = events[j];
                work[j - k] = obs::density(elp[i], eb[i], surv[i], d_.densfloor);
            }
            log_batch(kend - k, work, work);
            for (index_t j = k; j < kend; ++j) ld[events[j]] = work[j - k] * ev[j];
            // The block's censored observations.
            for (index_t c = censtart_[blk]; c < cend; ++c) {
                const index_t i = censored[c];
                if (lb[i] <= kLogBound && eta[i] <= kLogBound && surv[i] <= 1.0) {
                    ld[i] = +0.0;
                    continue;
                }
                if (eb[i] < 0.0) eb[i] = std::exp(lb[i]);
                ld[i] = std::log(obs::density(elp[i], eb[i], surv[i], d_.densfloor)) * 0.0;
            }
            if (theta != nullptr) {
                for (index_t i = lo; i < hi; ++i) {
                    cdf[i] = obs::cdf(surv[i]);
                    stc = obs::add_thetacdf(stc, theta[i], cdf[i]);
                    sld = sld + ld[i];
                }
            } else {
                for (index_t i = lo; i < hi; ++i) {
                    cdf[i] = obs::cdf(surv[i]);
                    sld = sld + ld[i];
                }
            }
        }
        if (theta != nullptr) {
            *sumthetacdf = stc;
            *fused = true;
        }
        s.sumlogdens = sld;
        s.sums = true;
        std::swap(s.eta, eta_);  // the slot keeps this call's etalat
    }
    copy(d_.nphi, p.phi, s.phi);
    copy(d_.ngamma, p.gamma, s.gamma);
    copy(d_.nalat, p.alat, s.alat);
    s.valid = true;
    s.version = ++versions_;
    s.used = ++clock_;
    return s;
}

// The cure part at p, with `lat` the latency part of the same state: the sum
// of -theta cdf is accumulated on the way, and so is the latency part's sum of
// log-density terms if that one is still owed.
LogpostEvaluator::Cure &LogpostEvaluator::update_cure(const ModelParams &p, Latency &lat,
                                                      double *sumthetacdf, bool *fused) {
    const double *xb = product(xcure_, p.beta);
    const double *ba = product(bcure_, p.acure);
    const index_t n = d_.nobs;
    double *eta = eta_.data();
    add_product(n, xb, ba, d_.nacure, eta);
    obs::add_offset(n, d_.offcure, eta);
    bool partial = false;
    Cure &s = pick(cure_, kSlots, n, eta, [](const Cure &) { return true; }, partial);
    if (partial) {
        double slt = +0.0, stc = +0.0, sld = +0.0;
        const double *theta = s.theta.data(), *lt = s.ltheta.data();
        const double *cdf = lat.cdf.data(), *ld = lat.ldens.data();
        for (index_t i = 0; i < n; ++i) {
            if (!same_bits(s.eta[i], eta[i])) cure_row(s, i, eta[i]);
            slt = slt + lt[i];
            stc = obs::add_thetacdf(stc, theta[i], cdf[i]);
            sld = sld + ld[i];
        }
        s.sumlogtheta = slt;
        s.sums = true;
        if (!lat.sums) {
            lat.sumlogdens = sld;
            lat.sums = true;
        }
        *sumthetacdf = stc;
        *fused = true;
    } else {
        double *theta = s.theta.data(), *lt = s.ltheta.data();
        const double *cdf = lat.cdf.data(), *ld = lat.ldens.data();
        double stc = +0.0;
        // In blocks, as in update_latency().
        const bool need_ld = !lat.sums;
        const double *ev = evd_.data();
        const int *events = events_.data(), *censored = censored_.data();
        double *work = work_.data();
        double sld = +0.0, slt = +0.0;
        for (index_t blk = 0, lo = 0; lo < n; ++blk, lo += kBlock) {
            const index_t hi = std::min<index_t>(n, lo + kBlock);
            const index_t k = evstart_[blk], kend = evstart_[blk + 1];
            const index_t cend = censtart_[blk + 1];
            exp_batch(hi - lo, eta + lo, theta + lo);
            for (index_t j = k; j < kend; ++j) work[j - k] = theta[events[j]];
            log_batch(kend - k, work, work);
            for (index_t j = k; j < kend; ++j) lt[events[j]] = work[j - k] * ev[j];
            for (index_t c = censtart_[blk]; c < cend; ++c) {
                const index_t i = censored[c];
                const double t = theta[i];
                lt[i] = (t > 0.0 && t <= DBL_MAX) ? +0.0 : std::log(t) * 0.0;
            }
            if (need_ld) {
                for (index_t i = lo; i < hi; ++i) {
                    stc = obs::add_thetacdf(stc, theta[i], cdf[i]);
                    slt = slt + lt[i];
                    sld = sld + ld[i];
                }
            } else {
                for (index_t i = lo; i < hi; ++i) {
                    stc = obs::add_thetacdf(stc, theta[i], cdf[i]);
                    slt = slt + lt[i];
                }
            }
        }
        if (need_ld) {
            lat.sumlogdens = sld;
            lat.sums = true;
        }
        *sumthetacdf = stc;
        *fused = true;
        s.sumlogtheta = slt;
        s.sums = true;
        std::swap(s.eta, eta_);  // the slot keeps this call's etacure
    }
    copy(d_.nbeta, p.beta, s.beta);
    copy(d_.nacure, p.acure, s.acure);
    s.valid = true;
    s.version = ++versions_;
    s.used = ++clock_;
    return s;
}

double LogpostEvaluator::operator()(const ModelParams &p) {
    Latency *l = find_latency(p);
    Cure *c = find_cure(p);
    double stc = +0.0;
    bool fused = false;
    if (l == nullptr) l = &update_latency(p, c, &stc, &fused);
    if (c == nullptr) c = &update_cure(p, *l, &stc, &fused);

    Pair *pair = nullptr;
    for (Pair &q : pairs_)
        if (q.valid && q.latency == l->version && q.cure == c->version) pair = &q;
    if (pair == nullptr) {
        pair = &pairs_[least_recent(pairs_, kSlots)];
        pair->latency = l->version;
        pair->cure = c->version;
        pair->valid = true;
        pair->sumthetacdf = stc;
    } else {
        fused = true;
    }
    // Whatever the passes above could not carry, in one ordered pass.
    const bool need_ld = !l->sums, need_lt = !c->sums;
    if (!fused || need_ld || need_lt) {
        const double *theta = c->theta.data(), *cdf = l->cdf.data();
        const double *lt = c->ltheta.data(), *ld = l->ldens.data();
        double sumthetacdf = +0.0, sumlogtheta = +0.0, sumlogdens = +0.0;
        for (index_t i = 0; i < d_.nobs; ++i) {
            sumthetacdf = obs::add_thetacdf(sumthetacdf, theta[i], cdf[i]);
            sumlogtheta = sumlogtheta + lt[i];
            sumlogdens = sumlogdens + ld[i];
        }
        if (!fused) pair->sumthetacdf = sumthetacdf;
        if (need_ld) l->sumlogdens = sumlogdens;
        if (need_lt) c->sumlogtheta = sumlogtheta;
        l->sums = c->sums = true;
    }
    pair->used = ++clock_;
    return logpost_combine(l->sumlogdens, c->sumlogtheta, pair->sumthetacdf,
                           logprior_terms(d_, p, quad_.data()));
}

}  // namespace qv
