// The log posterior and its gradient by the per-row kernel of fastgrad.h.
#include "model/fastgrad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "model/batchmath.h"
#include "model/batchmath_avx2.h"
#include "model/obsterms.h"

namespace qv {
namespace {

// The inputs and outputs of one block's rows (pointers at the block's first
// row; per-group arrays at its first group).
struct BlockTerms {
    const double *ec, *el, *ew, *w;  // w: nullptr without weights
    const int *entry;                // nullptr without late entry
    const double *cb;                // cb[0] = 0, cb[k + 1] = C_k
    const int *gbin;
    const unsigned char *valid, *last;
    double *hh, *ss, *wc, *wl;       // per row: H, S, d/d etacure, d/d etalat
    double *tail, *tail4;            // per bin; per entry bin and lane (entry)
    // An event row with etalat - H below thr, or whose survival underflows,
    // may have its density floored: fix_events() then looks at the block.
    double thr;
    bool check = false;
};

// One row's terms (the row-by-row kernel; the four-lane one forms the same).
inline double row_terms(BlockTerms &b, index_t i, double tw, double c0, double c, double &q,
                        double &r0) {
    const double th = std::exp(b.ec[i]);
    const double E = std::exp(b.el[i]);
    const double H = E * c;
    const double S = std::exp(-H);
    const double t = tw * th;
    double D, SH, S0 = 1.0;
    if (b.entry != nullptr) {
        const double H0 = E * c0;
        S0 = std::exp(-H0);
        D = S0 - S;
        SH = S * H - S0 * H0;
    } else {
        D = 1.0 - S;
        SH = S * H;
    }
    // an event row whose survival underflows has its density floored: its
    // event terms are left to fix_events() whole (no large H to cancel)
    const double ewv = S == 0.0 ? 0.0 : b.ew[i];
    if (b.ew[i] != 0.0 && (S == 0.0 || !(b.el[i] - H >= b.thr))) b.check = true;
    const double tD = t * D;
    b.hh[i] = H;
    b.ss[i] = S;
    b.wc[i] = -tD;
    b.wl[i] = -(ewv * H + t * SH);
    q = (ewv + t * S) * E;
    r0 = t * S0 * E;
    return -(tD + ewv * H);
}

double terms_scalar(BlockTerms &b, index_t len) {
    double v = 0.0, tacc = 0.0;
    for (index_t g = 0; g < len / 4; ++g) {
        const int k = b.gbin[g];
        const double c = b.cb[k + 1];
        for (int l = 0; l < 4; ++l) {
            const index_t i = 4 * g + l;
            const double tw = l < b.valid[g] ? (b.w != nullptr ? b.w[i] : 1.0) : 0.0;
            const int a = b.entry != nullptr ? b.entry[i] : 0;
            double q, r0;
            v = v + row_terms(b, i, tw, b.cb[a], c, q, r0);
            tacc = tacc + q;
            if (b.entry != nullptr) b.tail4[4 * a + l] -= r0;
        }
        if (b.last[g] || g + 1 == len / 4) {
            b.tail[k] += tacc;
            tacc = 0.0;
        }
    }
    return v;
}

void predictors_scalar(index_t len, index_t ncol, const double *A, index_t m, const double *coef,
                       const double *off, double *out) {
    for (index_t i = 0; i < len; ++i) {
        double s = off != nullptr ? off[i] : 0.0;
        for (index_t j = 0; j < ncol; ++j) s = s + A[j * m + i] * coef[j];
        out[i] = s;
    }
}

void colsums_scalar(index_t len, index_t ncol, const double *A, index_t m, const double *w,
                    double *g) {
    for (index_t j = 0; j < ncol; ++j) {
        double s = 0.0;
        for (index_t i = 0; i < len; ++i) s = s + A[j * m + i] * w[i];
        g[j] += s;
    }
}

#ifdef QV_BATCH_AVX2
using namespace batch;

__attribute__((target("avx2,fma"))) inline double hsum(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// out = off + A coef over the block's rows, four at a time.
__attribute__((target("avx2,fma"))) void predictors_avx2(index_t len, index_t ncol,
                                                         const double *A, index_t m,
                                                         const double *coef, const double *off,
                                                         double *out) {
    for (index_t i = 0; i < len; i += 4) {
        __m256d s = off != nullptr ? _mm256_loadu_pd(off + i) : _mm256_setzero_pd();
        for (index_t j = 0; j < ncol; ++j)
            s = _mm256_fmadd_pd(_mm256_loadu_pd(A + j * m + i), _mm256_set1_pd(coef[j]), s);
        _mm256_storeu_pd(out + i, s);
    }
}

// g[j] += sum_i A_j[i] w[i] for the columns j < ncol, four columns at a
// time, each with two interleaved sums (eight independent chains).
__attribute__((target("avx2,fma"))) void colsums_avx2(index_t len, index_t ncol, const double *A,
                                                      index_t m, const double *w, double *g) {
    for (index_t j0 = 0; j0 < ncol; j0 += 4) {
        const index_t nc = std::min<index_t>(4, ncol - j0);
        const double *a[4];
        for (index_t c = 0; c < 4; ++c) a[c] = A + (j0 + (c < nc ? c : 0)) * m;
        __m256d s[8];
        for (auto &v : s) v = _mm256_setzero_pd();
        index_t i = 0;
        for (; i + 8 <= len; i += 8) {
            const __m256d w0 = _mm256_loadu_pd(w + i), w1 = _mm256_loadu_pd(w + i + 4);
            for (int c = 0; c < 4; ++c) {
                s[c] = _mm256_fmadd_pd(_mm256_loadu_pd(a[c] + i), w0, s[c]);
                s[4 + c] = _mm256_fmadd_pd(_mm256_loadu_pd(a[c] + i + 4), w1, s[4 + c]);
            }
        }
        for (; i < len; i += 4) {
            const __m256d w0 = _mm256_loadu_pd(w + i);
            for (int c = 0; c < 4; ++c) s[c] = _mm256_fmadd_pd(_mm256_loadu_pd(a[c] + i), w0, s[c]);
        }
        for (index_t c = 0; c < nc; ++c) g[j0 + c] += hsum(_mm256_add_pd(s[c], s[4 + c]));
    }
}

// The four-lane kernel: four rows of one bin per step.
template <bool Entry, bool Weight>
__attribute__((target("avx2,fma"))) double terms_avx2(BlockTerms &b, index_t len) {
    const __m256d sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1.0);
    alignas(32) static const std::int64_t kLanes[5][4] = {
        {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};
    __m256d vacc = _mm256_setzero_pd(), tacc = _mm256_setzero_pd(), cand = _mm256_setzero_pd();
    const __m256d thr = _mm256_set1_pd(b.thr);
    const index_t ng = len / 4;
    for (index_t g = 0; g < ng; ++g) {
        const index_t i = 4 * g;
        const int k = b.gbin[g];
        const __m256d c = _mm256_set1_pd(b.cb[k + 1]);
        const __m256d th = exp4(_mm256_loadu_pd(b.ec + i));
        const __m256d E = exp4(_mm256_loadu_pd(b.el + i));
        const __m256d H = _mm256_mul_pd(E, c);
        const __m256d S = exp4(_mm256_xor_pd(H, sign));
        __m256d t = Weight ? _mm256_mul_pd(th, _mm256_loadu_pd(b.w + i)) : th;
        if (b.valid[g] != 4)
            t = _mm256_and_pd(t, _mm256_load_pd(reinterpret_cast<const double *>(kLanes[b.valid[g]])));
        // (as row_terms(): rows whose survival underflows take no event terms)
        const __m256d ew0 = _mm256_loadu_pd(b.ew + i);
        const __m256d under = _mm256_cmp_pd(S, _mm256_setzero_pd(), _CMP_EQ_OQ);
        const __m256d ewv = _mm256_andnot_pd(under, ew0);
        const __m256d low = _mm256_cmp_pd(_mm256_sub_pd(_mm256_loadu_pd(b.el + i), H), thr, _CMP_NGE_UQ);
        cand = _mm256_or_pd(cand, _mm256_and_pd(_mm256_or_pd(under, low),
                                                _mm256_cmp_pd(ew0, _mm256_setzero_pd(), _CMP_NEQ_OQ)));
        __m256d D, SH, S0;
        __m128i a;
        if (Entry) {
            a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.entry + i));
            const __m256d c0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), b.cb, a,
                                                        _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
            const __m256d H0 = _mm256_mul_pd(E, c0);
            S0 = exp4(_mm256_xor_pd(H0, sign));
            D = _mm256_sub_pd(S0, S);
            SH = _mm256_fmsub_pd(S, H, _mm256_mul_pd(S0, H0));
        } else {
            D = _mm256_sub_pd(one, S);
            SH = _mm256_mul_pd(S, H);
        }
        const __m256d tD = _mm256_mul_pd(t, D);
        const __m256d eH = _mm256_mul_pd(ewv, H);
        vacc = _mm256_sub_pd(vacc, _mm256_add_pd(tD, eH));
        _mm256_storeu_pd(b.hh + i, H);
        _mm256_storeu_pd(b.ss + i, S);
        _mm256_storeu_pd(b.wc + i, _mm256_xor_pd(tD, sign));
        _mm256_storeu_pd(b.wl + i, _mm256_xor_pd(_mm256_fmadd_pd(t, SH, eH), sign));
        tacc = _mm256_fmadd_pd(_mm256_fmadd_pd(t, S, ewv), E, tacc);
        if (Entry) {
            alignas(32) double r0[4];
            alignas(16) int ai[4];
            _mm256_store_pd(r0, _mm256_mul_pd(_mm256_mul_pd(t, S0), E));
            _mm_store_si128(reinterpret_cast<__m128i *>(ai), a);
            for (int l = 0; l < 4; ++l) b.tail4[4 * ai[l] + l] -= r0[l];
        }
        if (b.last[g] || g + 1 == ng) {
            b.tail[k] += hsum(tacc);
            tacc = _mm256_setzero_pd();
        }
    }
    b.check = _mm256_movemask_pd(cand) != 0;
    return hsum(vacc);
}
#endif

// g[r] -= tau (P + P')/2 c for an m x m matrix P.
void penalty_grad(index_t m, const double *P, const double *c, double tau, double *g) {
    for (index_t r = 0; r < m; ++r) {
        double s = 0.0;
        for (index_t k = 0; k < m; ++k) s += (P[r + k * m] + P[k + r * m]) * c[k];
        g[r] -= tau * 0.5 * s;
    }
}

}  // namespace

void FastGradient::build_band(Band &b, const double *A, index_t ncol,
                              const std::vector<index_t> &rows) {
    // Every row's first and last nonzero column, then its band, column by
    // column in the design's order in memory and without branches that
    // depend on the data; then the band rows of `rows`.
    const index_t n = d_.nobs, nr = static_cast<index_t>(rows.size());
    b.w = 0;
    b.start.assign(static_cast<std::size_t>(nr), 0);
    b.val.clear();
    if (ncol == 0 || n == 0) return;
    const int none = static_cast<int>(ncol);
    std::vector<int> first(static_cast<std::size_t>(n), none), last(static_cast<std::size_t>(n), -1);
    for (index_t j = 0; j < ncol; ++j) {
        const double *a = A + j * n;
        const int jj = static_cast<int>(j);
        for (index_t i = 0; i < n; ++i) {
            const bool nz = a[i] != 0.0;
            first[i] = std::min(first[i], nz ? jj : none);
            last[i] = nz ? jj : last[i];
        }
    }
    for (index_t r = 0; r < nr; ++r) {
        const index_t i = rows[r];
        if (i >= 0 && last[i] >= 0) b.w = std::max<index_t>(b.w, last[i] - first[i] + 1);
    }
    if (b.w == 0) return;
    const index_t w = b.w;
    // the bands of all rows in their own order (one slot more for the
    // entries outside every band), then those of `rows`
    std::vector<double> band(static_cast<std::size_t>(n * w + 1), 0.0);
    for (index_t i = 0; i < n; ++i) first[i] = last[i] < 0 ? 0 : static_cast<int>(std::min<index_t>(first[i], ncol - w));
    for (index_t j = 0; j < ncol; ++j) {
        const double *a = A + j * n;
        for (index_t i = 0; i < n; ++i) {
            const index_t q = j - first[i];
            band[q >= 0 && q < w ? i * w + q : n * w] = a[i];
        }
    }
    b.val.assign(static_cast<std::size_t>(nr * w), 0.0);
    for (index_t r = 0; r < nr; ++r) {
        const index_t i = rows[r];
        if (i < 0) continue;
        b.start[r] = first[i];
        for (index_t q = 0; q < w; ++q) b.val[r * w + q] = band[i * w + q];
    }
}

FastGradient::FastGradient(const ModelData &d, bool vector) : d_(d) {
    const index_t n = d.nobs, nbins = d.nbins;
    nlin_ = d.nbeta + d.ngamma + d.nacure + d.nalat;
    npar_ = d.nphi + nlin_;
    vec_ = vector && exp_batch_vectorised();
    logfloor_ = std::log(d.densfloor);
    // the rows by exit bin, each bin's padded to a multiple of four
    std::vector<index_t> count(static_cast<std::size_t>(nbins), 0), pos(static_cast<std::size_t>(nbins));
    for (index_t i = 0; i < n; ++i) ++count[d.binidx[i] - 1];
    index_t m = 0;
    for (index_t k = 0; k < nbins; ++k) {
        pos[k] = m;
        m += (count[k] + 3) / 4 * 4;
    }
    m_ = m;
    std::vector<index_t> rows(static_cast<std::size_t>(m), -1);
    for (index_t i = 0; i < n; ++i) rows[pos[d.binidx[i] - 1]++] = i;
    const index_t ng = m / 4;
    gbin_.resize(static_cast<std::size_t>(ng));
    valid_.resize(static_cast<std::size_t>(ng));
    last_.resize(static_cast<std::size_t>(ng));
    for (index_t g = 0, k = 0; k < nbins; ++k) {
        const index_t groups = (count[k] + 3) / 4;
        for (index_t q = 0; q < groups; ++q, ++g) {
            gbin_[g] = static_cast<int>(k);
            valid_[g] = static_cast<unsigned char>(std::min<index_t>(4, count[k] - 4 * q));
            last_[g] = q + 1 == groups ? 1 : 0;
        }
    }
    const auto um = static_cast<std::size_t>(m);
    std::vector<index_t> at(static_cast<std::size_t>(n));  // the padded row of each row
    for (index_t r = 0; r < m; ++r)
        if (rows[r] >= 0) at[rows[r]] = r;
    auto column = [&](std::vector<double> &v, const double *A, index_t ncol) {
        v.assign(static_cast<std::size_t>(ncol) * um, 0.0);
        for (index_t j = 0; j < ncol; ++j)
            for (index_t i = 0; i < n; ++i) v[j * m + at[i]] = A[i + j * n];
    };
    column(x_, d.xcure, d.nbeta);
    column(z_, d.zlat, d.ngamma);
    if (d.offcure != nullptr) column(offc_, d.offcure, 1);
    if (d.offlat != nullptr) column(offl_, d.offlat, 1);
    ew_.assign(um, 0.0);
    if (d.weight != nullptr) w_.assign(um, 0.0);
    if (d.entrybin != nullptr) entry_.assign(um, 0);
    for (index_t r = 0; r < m; ++r) {
        const index_t i = rows[r];
        if (i < 0) continue;
        const double wt = d.weight != nullptr ? d.weight[i] : 1.0;
        ew_[r] = static_cast<double>(d.event[i]) * wt;
        if (d.weight != nullptr) w_[r] = wt;
        if (d.entrybin != nullptr) entry_[r] = d.entrybin[i];
        if (d.event[i] != 0) evrow_.push_back(r);
    }
    build_band(bc_, d.bcure, d.nacure, rows);
    build_band(bl_, d.blat, d.nalat, rows);
    std::vector<index_t> evorig;
    for (index_t r : evrow_) evorig.push_back(rows[r]);
    build_band(bo_, d.bobs, d.nphi, evorig);
    if (d.bhaz != nullptr)
        for (index_t i : evorig) evh_.push_back(d.bhaz[i]);

    // the event sums: X'ew, Z'ew, Bcure'ew, Blat'ew, Bobs'ew, the offsets'
    clin_.assign(static_cast<std::size_t>(std::max<index_t>(nlin_, 1)), 0.0);
    cphi_.assign(static_cast<std::size_t>(std::max<index_t>(d.nphi, 1)), 0.0);
    const index_t oc = d.nbeta + d.ngamma, ol = oc + d.nacure;
    for (index_t r = 0; r < m; ++r) {
        const double e = ew_[r];
        if (e == 0.0) continue;
        for (index_t j = 0; j < d.nbeta; ++j) clin_[j] += x_[j * m + r] * e;
        for (index_t j = 0; j < d.ngamma; ++j) clin_[d.nbeta + j] += z_[j * m + r] * e;
        for (index_t q = 0; q < bc_.w; ++q) clin_[oc + bc_.start[r] + q] += bc_.val[r * bc_.w + q] * e;
        for (index_t q = 0; q < bl_.w; ++q) clin_[ol + bl_.start[r] + q] += bl_.val[r * bl_.w + q] * e;
        if (!offc_.empty()) coff_ += offc_[r] * e;
        if (!offl_.empty()) coff_ += offl_[r] * e;
    }
    bpos_[0] = bneg_[0] = INFINITY;
    bpos_[1] = bneg_[1] = -INFINITY;
    for (std::size_t k = 0; k < evrow_.size(); ++k) {
        double sp = 0.0, sn = 0.0;
        for (index_t q = 0; q < bo_.w; ++q) {
            const double v = bo_.val[k * bo_.w + q];
            (v > 0.0 ? sp : sn) += v;
        }
        bpos_[0] = std::min(bpos_[0], sp);
        bpos_[1] = std::max(bpos_[1], sp);
        bneg_[0] = std::min(bneg_[0], sn);
        bneg_[1] = std::max(bneg_[1], sn);
    }
    if (evrow_.empty()) bpos_[0] = bpos_[1] = bneg_[0] = bneg_[1] = 0.0;
    for (std::size_t k = 0; k < evrow_.size(); ++k) {
        const double e = ew_[evrow_[k]];
        for (index_t q = 0; q < bo_.w; ++q) cphi_[bo_.start[k] + q] += bo_.val[k * bo_.w + q] * e;
    }

    // bbin's nonzero entries, bin by bin
    binstart_.assign(static_cast<std::size_t>(nbins + 1), 0);
    for (index_t k = 0; k < nbins; ++k) {
        for (index_t j = 0; j < d.nphi; ++j) {
            const double v = d.bbin[k + j * nbins];
            if (v == 0.0) continue;
            bincol_.push_back(static_cast<int>(j));
            binval_.push_back(v);
        }
        binstart_[k + 1] = static_cast<int>(bincol_.size());
    }
    hb_.resize(static_cast<std::size_t>(nbins));
    cb_.resize(static_cast<std::size_t>(nbins + 1));
    tail_.resize(static_cast<std::size_t>(nbins));
    if (d.entrybin != nullptr) tail4_.resize(static_cast<std::size_t>(4 * (nbins + 1)));
    glin_.resize(clin_.size());
    gfix_.resize(static_cast<std::size_t>(std::max<index_t>(npar_, 1)));
    coef_.resize(clin_.size());
    const auto blk = static_cast<std::size_t>(kBlock);
    for (auto *v : {&ec_, &el_, &hh_, &ss_, &wc_, &wl_}) v->resize(blk);
    quad_.resize(static_cast<std::size_t>(quadwork_size(d)));
}

// h_k = exp((Bbin phi)_k) w and C_k, the latter at cb_[k + 1] (cb_[0] = 0).
void FastGradient::baseline(const ModelParams &p) {
    const index_t nbins = d_.nbins;
    for (index_t k = 0; k < nbins; ++k) {
        double s = +0.0;
        for (int e = binstart_[k]; e < binstart_[k + 1]; ++e) s = s + binval_[e] * p.phi[bincol_[e]];
        hb_[k] = s;
    }
    exp_batch(nbins, hb_.data(), hb_.data());
    cb_[0] = 0.0;
    for (index_t k = 0; k < nbins; ++k) {
        hb_[k] = obs::bin_hazard(hb_[k], d_.width);
        cb_[k + 1] = cb_[k] + hb_[k];
    }
}

template <bool Vec>
void FastGradient::block(index_t lo, index_t len, const ModelParams &p) {
    const ModelData &d = d_;
    const index_t m = m_;
    const double *offc = offc_.empty() ? nullptr : offc_.data() + lo;
    const double *offl = offl_.empty() ? nullptr : offl_.data() + lo;
    double *ec = ec_.data(), *el = el_.data();
    auto predictors = Vec ?
#ifdef QV_BATCH_AVX2
                          predictors_avx2
#else
                          predictors_scalar
#endif
                          : predictors_scalar;
    auto colsums = Vec ?
#ifdef QV_BATCH_AVX2
                       colsums_avx2
#else
                       colsums_scalar
#endif
                       : colsums_scalar;
    predictors(len, d.nbeta, x_.data() + lo, m, p.beta, offc, ec);
    predictors(len, d.ngamma, z_.data() + lo, m, p.gamma, offl, el);
    // the smooth terms through their rows' bands
    auto band_add = [len, lo](const Band &b, const double *coef, double *out) {
        if (b.w == 0) return;
        for (index_t i = 0; i < len; ++i) {
            const double *v = b.val.data() + (lo + i) * b.w;
            const double *c = coef + b.start[lo + i];
            double s = +0.0;
            for (index_t q = 0; q < b.w; ++q) s = s + v[q] * c[q];
            out[i] = out[i] + s;
        }
    };
    band_add(bc_, p.acure, ec);
    band_add(bl_, p.alat, el);

    BlockTerms bt;
    bt.ec = ec;
    bt.el = el;
    bt.ew = ew_.data() + lo;
    bt.w = w_.empty() ? nullptr : w_.data() + lo;
    bt.entry = entry_.empty() ? nullptr : entry_.data() + lo;
    bt.cb = cb_.data();
    bt.gbin = gbin_.data() + lo / 4;
    bt.valid = valid_.data() + lo / 4;
    bt.last = last_.data() + lo / 4;
    bt.hh = hh_.data();
    bt.ss = ss_.data();
    bt.wc = wc_.data();
    bt.wl = wl_.data();
    bt.tail = tail_.data();
    bt.tail4 = tail4_.empty() ? nullptr : tail4_.data();
    bt.thr = thr_;
    double v;
#ifdef QV_BATCH_AVX2
    if (Vec) {
        const bool en = bt.entry != nullptr, wt = bt.w != nullptr;
        v = en ? (wt ? terms_avx2<true, true>(bt, len) : terms_avx2<true, false>(bt, len))
               : (wt ? terms_avx2<false, true>(bt, len) : terms_avx2<false, false>(bt, len));
    } else {
        v = terms_scalar(bt, len);
    }
#else
    v = terms_scalar(bt, len);
#endif
    val_ += v;
    check_ = bt.check || d.bhaz != nullptr;

    double *g = glin_.data();
    colsums(len, d.nbeta, x_.data() + lo, m, wc_.data(), g);
    colsums(len, d.ngamma, z_.data() + lo, m, wl_.data(), g + d.nbeta);
    auto band_grad = [len, lo](const Band &b, const double *w, double *gs) {
        if (b.w == 0) return;
        for (index_t i = 0; i < len; ++i) {
            const double *v = b.val.data() + (lo + i) * b.w;
            double *gr = gs + b.start[lo + i];
            for (index_t q = 0; q < b.w; ++q) gr[q] += v[q] * w[i];
        }
    };
    band_grad(bc_, wc_.data(), g + d.nbeta + d.ngamma);
    band_grad(bl_, wl_.data(), g + d.nbeta + d.ngamma + d.nacure);
}

// The event rows of the block whose terms are not the kernel's: a density
// below the floor, or a background hazard.  The kernel took every event row
// as ew (etacure + log f) with log f = etalat + lbase - H and the
// derivatives of that; the difference to the row's own terms goes to
// valfix_, gfix_ and tail_.
void FastGradient::fix_events(index_t lo, index_t len, const ModelParams &p) {
    const ModelData &d = d_;
    const index_t m = m_;
    const bool bhaz = d.bhaz != nullptr;
    const index_t nev = static_cast<index_t>(evrow_.size());
    // the block's event rows: a range of evrow_ (increasing), found from its start
    auto first = std::lower_bound(evrow_.begin(), evrow_.end(), lo);
    const index_t oc = d.nphi + d.nbeta + d.ngamma, ol = oc + d.nacure;
    for (index_t k = first - evrow_.begin(); k < nev && evrow_[k] < lo + len; ++k) {
        const index_t r = evrow_[k], i = r - lo;
        double lb = +0.0;
        const double *bv = bo_.val.data() + k * bo_.w;
        const double *bp = p.phi + bo_.start[k];
        for (index_t q = 0; q < bo_.w; ++q) lb = lb + bv[q] * bp[q];
        const double H = hh_[i], S = ss_[i];
        // what the kernel and the event sums took as log f: etalat + lbase -
        // H, or etalat + lbase where S underflowed (the kernel then left the
        // row's event terms out)
        const bool dropped = S == 0.0;
        const double logf = dropped ? el_[i] + lb : (el_[i] + lb) - H;
        // a density clearly above the floor is not floored
        const bool above = !dropped && !(logf < logfloor_ + 1.0);
        if (!bhaz && above) continue;
        const double E = std::exp(el_[i]);
        // (the density itself only where the floor may replace it)
        const double dn = above ? 0.0 : obs::raw_density(E, std::exp(lb), S);
        const bool fl = !above && obs::floored(dn, d.densfloor);
        if (!bhaz && !fl && !dropped) continue;
        const double ew = ew_[r];
        // dv: the value's change; dc, dl: of d/d etacure and d/d etalat;
        // dp: of the row's Bobs coefficients; dt: of its bin's tail sum
        double dv, dc = 0.0, dl, dp, dt;
        if (bhaz && !fl) {
            // theta f, from log f where it is above the floor (one exponential)
            const double g = above ? std::exp(ec_[i] + logf) : std::exp(ec_[i]) * dn;
            const double denom = evh_[k] + g;
            const double rho = g / denom;
            dv = ew * (std::log(denom) - (ec_[i] + logf));
            dc = ew * (rho - 1.0);
            dp = dc;
            dl = dp * (1.0 - H);
            dt = dp * E;
        } else {
            if (bhaz) {
                const double g = std::exp(ec_[i]) * d.densfloor, denom = evh_[k] + g;
                dv = ew * (std::log(denom) - (ec_[i] + logf));
                dc = ew * (g / denom - 1.0);
            } else {
                dv = ew * (logfloor_ - logf);
            }
            dp = -ew;
            dl = dropped ? dp : dp * (1.0 - H);
            dt = dropped ? 0.0 : dp * E;
        }
        // a density that is not a number (an infinite hazard times a zero
        // survival) stays one
        if (dropped && !fl) dv = dn;
        valfix_ += dv;
        double *g = gfix_.data();
        for (index_t j = 0; j < d.nbeta; ++j) g[d.nphi + j] += x_[j * m + r] * dc;
        for (index_t j = 0; j < d.ngamma; ++j) g[d.nphi + d.nbeta + j] += z_[j * m + r] * dl;
        for (index_t q = 0; q < bc_.w; ++q) g[oc + bc_.start[r] + q] += bc_.val[r * bc_.w + q] * dc;
        for (index_t q = 0; q < bl_.w; ++q) g[ol + bl_.start[r] + q] += bl_.val[r * bl_.w + q] * dl;
        for (index_t q = 0; q < bo_.w; ++q) g[bo_.start[k] + q] += bv[q] * dp;
        tail_[gbin_[r / 4]] += dt;
    }
}

double FastGradient::operator()(const ModelParams &p, double *grad) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nbins = d.nbins;
    baseline(p);
    // lbase >= P phimin + N phimax for a row whose Bobs entries sum to P
    // over the positive ones and N over the negative ones
    double pmin = INFINITY, pmax = -INFINITY;
    for (index_t j = 0; j < nphi; ++j) {
        pmin = std::fmin(pmin, p.phi[j]);
        pmax = std::fmax(pmax, p.phi[j]);
        if (std::isnan(p.phi[j])) pmin = NAN;
    }
    const double lbmin = std::fmin(bpos_[0] * pmin, bpos_[1] * pmin) +
                         std::fmin(bneg_[0] * pmax, bneg_[1] * pmax);
    thr_ = std::isnan(lbmin) ? INFINITY : (logfloor_ + 1.0) - lbmin;
    std::fill(tail_.begin(), tail_.end(), 0.0);
    std::fill(tail4_.begin(), tail4_.end(), 0.0);
    std::fill(glin_.begin(), glin_.end(), 0.0);
    std::fill(gfix_.begin(), gfix_.end(), 0.0);
    val_ = 0.0;
    valfix_ = 0.0;
    for (index_t lo = 0; lo < m_; lo += kBlock) {
        const index_t len = std::min<index_t>(kBlock, m_ - lo);
        if (vec_)
            block<true>(lo, len, p);
        else
            block<false>(lo, len, p);
        if (check_ && !evrow_.empty()) fix_events(lo, len, p);
    }
    // the tail sums T_k from each bin on, late entries subtracted at theirs
    double *T = tail_.data();
    if (!tail4_.empty())
        for (index_t k = 0; k < nbins; ++k) {
            const double *t4 = tail4_.data() + 4 * (k + 1);
            T[k] = T[k] + ((t4[0] + t4[1]) + (t4[2] + t4[3]));
        }
    for (index_t k = nbins - 2; k >= 0; --k) T[k] += T[k + 1];
    for (index_t j = 0; j < nphi; ++j) grad[j] = cphi_[j] + gfix_[j];
    for (index_t k = 0; k < nbins; ++k) {
        const double ht = hb_[k] * T[k];
        for (int e = binstart_[k]; e < binstart_[k + 1]; ++e) grad[bincol_[e]] -= binval_[e] * ht;
    }
    for (index_t c = 0; c < nlin_; ++c) grad[nphi + c] = (clin_[c] + glin_[c]) + gfix_[nphi + c];

    // the event sums' part of the value: the coefficients times the sums
    double *cf = coef_.data();
    for (index_t j = 0; j < d.nbeta; ++j) *cf++ = p.beta[j];
    for (index_t j = 0; j < d.ngamma; ++j) *cf++ = p.gamma[j];
    for (index_t j = 0; j < d.nacure; ++j) *cf++ = p.acure[j];
    for (index_t j = 0; j < d.nalat; ++j) *cf++ = p.alat[j];
    double lin = coff_;
    for (index_t c = 0; c < nlin_; ++c)
        if (clin_[c] != 0.0) lin += clin_[c] * coef_[c];
    for (index_t j = 0; j < nphi; ++j)
        if (cphi_[j] != 0.0) lin += cphi_[j] * p.phi[j];
    const double loglik = lin + (val_ + valfix_);

    // the priors
    penalty_grad(d.nphipen, d.penphi, p.phi, p.tauphi, grad);
    const double v = d.sdprior * d.sdprior;
    const index_t ob = nphi, og = ob + d.nbeta, oac = og + d.ngamma, oal = oac + d.nacure;
    for (index_t j = 0; j < d.nbeta; ++j) grad[ob + j] -= p.beta[j] / v;
    for (index_t j = 0; j < d.ngamma; ++j) grad[og + j] -= p.gamma[j] / v;
    for (index_t t = 0; t < d.jcure; ++t)
        penalty_grad(d.kadd, d.penadd, p.acure + t * d.kadd, p.taucure[t], grad + oac + t * d.kadd);
    for (index_t t = 0; t < d.jlat; ++t)
        penalty_grad(d.kadd, d.penadd, p.alat + t * d.kadd, p.taulat[t], grad + oal + t * d.kadd);
    const PriorTerms pr = logprior_terms(d, p, quad_.data());
    return pr.logprior + (loglik - pr.penbase);
}

}  // namespace qv
