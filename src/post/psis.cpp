// Pareto-smoothed importance sampling for leave-one-out cross-validation;
// see psis.h.
#include "post/psis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "model/batchmath.h"
#include "quorvane.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace qv {
namespace {

// The mean as R forms it: a long double sum divided by n, corrected by the
// mean of the residuals.
double mean_r(const double *x, index_t n) {
    long double s = 0.0L;
    for (index_t i = 0; i < n; ++i) s += x[i];
    s /= static_cast<long double>(n);
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0.0L;
        for (index_t i = 0; i < n; ++i) t += x[i] - s;
        s += t / static_cast<long double>(n);
    }
    return static_cast<double>(s);
}

// mean_r() of m <= 4 vectors of n entries at once, their sums interleaved
// (each formed exactly as mean_r() forms it), so that the additions of one
// hide the latency of the others'.
void mean_r4(const double *const *x, int m, index_t n, double *out) {
    const double *p0 = x[0], *p1 = x[m > 1 ? 1 : 0], *p2 = x[m > 2 ? 2 : 0],
                 *p3 = x[m > 3 ? 3 : 0];
    long double s0 = 0.0L, s1 = 0.0L, s2 = 0.0L, s3 = 0.0L;
    for (index_t i = 0; i < n; ++i) {
        s0 += p0[i];
        s1 += p1[i];
        s2 += p2[i];
        s3 += p3[i];
    }
    const long double ln = static_cast<long double>(n);
    s0 /= ln;
    s1 /= ln;
    s2 /= ln;
    s3 /= ln;
    // the correction of a sum that is not finite is formed but not used
    long double t0 = 0.0L, t1 = 0.0L, t2 = 0.0L, t3 = 0.0L;
    for (index_t i = 0; i < n; ++i) {
        t0 += p0[i] - s0;
        t1 += p1[i] - s1;
        t2 += p2[i] - s2;
        t3 += p3[i] - s3;
    }
    const long double s[4] = {s0, s1, s2, s3}, t[4] = {t0, t1, t2, t3};
    for (int j = 0; j < m; ++j)
        out[j] = static_cast<double>(std::isfinite(static_cast<double>(s[j])) ? s[j] + t[j] / ln
                                                                                : s[j]);
}

// The sample variance (denominator n - 1).
double var_r(const double *x, index_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    const double m = mean_r(x, n);
    long double s = 0.0L;
    for (index_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
    return static_cast<double>(s / static_cast<long double>(n - 1));
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QV_PSIS_AVX2 1
bool psis_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The four interleaved sums of sum4() as the four lanes of one vector.
__attribute__((target("avx2"))) index_t sum4_avx2(const double *x, index_t n, double *s4) {
    __m256d acc = _mm256_setzero_pd();
    index_t i = 0;
    for (; i + 3 < n; i += 4) acc = _mm256_add_pd(acc, _mm256_loadu_pd(x + i));
    _mm256_storeu_pd(s4, acc);
    _mm256_zeroupper();
    return i;
}

#endif

#ifdef QV_PSIS_AVX2
// finite_minmax() of the whole groups of four: the lanes' smallest and
// largest (v < a ? v : a, as the scalar loop), then folded into *lo, *hi.
__attribute__((target("avx2"))) index_t minmax_avx2(const double *x, index_t n, double *lo,
                                                    double *hi, bool *fin) {
    // two vectors each of the smallest, the largest and the non-finite
    // lanes (min/max of NaN lanes are not used: *fin is false then)
    __m256d a0 = _mm256_loadu_pd(x), a1 = a0, b0 = a0, b1 = a0;
    const __m256d absmask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d bad0 = _mm256_setzero_pd(), bad1 = bad0;
    index_t i = 0;
    for (; i + 7 < n; i += 8) {
        const __m256d v0 = _mm256_loadu_pd(x + i), v1 = _mm256_loadu_pd(x + i + 4);
        // not finite: |v| >= inf or unordered
        bad0 = _mm256_or_pd(bad0, _mm256_cmp_pd(_mm256_and_pd(v0, absmask), inf, _CMP_NLT_UQ));
        bad1 = _mm256_or_pd(bad1, _mm256_cmp_pd(_mm256_and_pd(v1, absmask), inf, _CMP_NLT_UQ));
        a0 = _mm256_min_pd(v0, a0);
        a1 = _mm256_min_pd(v1, a1);
        b0 = _mm256_max_pd(v0, b0);
        b1 = _mm256_max_pd(v1, b1);
    }
    alignas(32) double as[4], bs[4];
    _mm256_store_pd(as, _mm256_min_pd(a0, a1));
    _mm256_store_pd(bs, _mm256_max_pd(b0, b1));
    const int anybad = _mm256_movemask_pd(_mm256_or_pd(bad0, bad1));
    _mm256_zeroupper();
    double la = as[0], lb = bs[0];
    for (int q = 1; q < 4; ++q) {
        la = as[q] < la ? as[q] : la;
        lb = bs[q] > lb ? bs[q] : lb;
    }
    *lo = la;
    *hi = lb;
    *fin = anybad == 0;
    return i;
}

// out = x - m and out = -x - m, four at a time.
__attribute__((target("avx2"))) index_t shift_avx2(const double *x, index_t n, double m,
                                                   double *out) {
    const __m256d vm = _mm256_set1_pd(m);
    index_t i = 0;
    for (; i + 3 < n; i += 4) _mm256_storeu_pd(out + i, _mm256_sub_pd(_mm256_loadu_pd(x + i), vm));
    _mm256_zeroupper();
    return i;
}

__attribute__((target("avx2"))) index_t negshift_avx2(const double *x, index_t n, double m,
                                                      double *out) {
    const __m256d vm = _mm256_set1_pd(m), sign = _mm256_set1_pd(-0.0);
    index_t i = 0;
    for (; i + 3 < n; i += 4)
        _mm256_storeu_pd(out + i,
                         _mm256_sub_pd(_mm256_xor_pd(_mm256_loadu_pd(x + i), sign), vm));
    _mm256_zeroupper();
    return i;
}

__attribute__((target("avx2"))) index_t ratio_weights_avx2(index_t S, double c,
                                                           const double *lik, double *w) {
    const __m256d vc = _mm256_set1_pd(c), one = _mm256_set1_pd(1.0);
    index_t i = 0;
    for (; i + 3 < S; i += 4) {
        const __m256d r = _mm256_div_pd(vc, _mm256_loadu_pd(lik + i));
        _mm256_storeu_pd(w + i, _mm256_blendv_pd(r, one, _mm256_cmp_pd(r, one, _CMP_GT_OQ)));
    }
    _mm256_zeroupper();
    return i;
}

__attribute__((target("avx2"))) index_t weight_sums_avx2(index_t S, const double *w,
                                                         const double *lik, double *a8,
                                                         double *b8) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, b0 = a0, b1 = a0;
    index_t i = 0;
    for (; i + 7 < S; i += 8) {
        const __m256d w0 = _mm256_loadu_pd(w + i), w1 = _mm256_loadu_pd(w + i + 4);
        a0 = _mm256_add_pd(a0, w0);
        a1 = _mm256_add_pd(a1, w1);
        b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(lik + i), w0));
        b1 = _mm256_add_pd(b1, _mm256_mul_pd(_mm256_loadu_pd(lik + i + 4), w1));
    }
    _mm256_storeu_pd(a8, a0);
    _mm256_storeu_pd(a8 + 4, a1);
    _mm256_storeu_pd(b8, b0);
    _mm256_storeu_pd(b8 + 4, b1);
    _mm256_zeroupper();
    return i;
}

__attribute__((target("avx2"))) index_t mcse_sums_avx2(index_t S, const double *w,
                                                       const double *lik, double inv, double E,
                                                       double epd, double *a8, double *b8) {
    const __m256d vinv = _mm256_set1_pd(inv), vE = _mm256_set1_pd(E), vepd = _mm256_set1_pd(epd);
    __m256d a[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()}, b[2] = {a[0], a[0]};
    index_t i = 0;
    for (; i + 7 < S; i += 8)
        for (int h = 0; h < 2; ++h) {
            const __m256d ww = _mm256_mul_pd(_mm256_loadu_pd(w + i + 4 * h), vinv);
            const __m256d d = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(lik + i + 4 * h), vE), vepd);
            const __m256d w2 = _mm256_mul_pd(ww, ww);
            a[h] = _mm256_add_pd(a[h], _mm256_mul_pd(w2, _mm256_mul_pd(d, d)));
            b[h] = _mm256_add_pd(b[h], w2);
        }
    _mm256_storeu_pd(a8, a[0]);
    _mm256_storeu_pd(a8 + 4, a[1]);
    _mm256_storeu_pd(b8, b[0]);
    _mm256_storeu_pd(b8 + 4, b[1]);
    _mm256_zeroupper();
    return i;
}
#endif

// The sum of x (n entries) in four interleaved sums.
double sum4(const double *x, index_t n) {
    double s4[4] = {0, 0, 0, 0};
    index_t i = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) i = sum4_avx2(x, n, s4);
#endif
    for (; i + 3 < n; i += 4)
        for (int q = 0; q < 4; ++q) s4[q] += x[i + q];
    double s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    for (; i < n; ++i) s += x[i];
    return s;
}

// log sum exp(x), the exponentials through exp_batch() into work (n
// entries), summed in four interleaved sums.
double log_sum_exp(const double *x, index_t n, double *work) {
    double m = -std::numeric_limits<double>::infinity();
    for (index_t i = 0; i < n; ++i) m = std::max(m, x[i]);
    if (!std::isfinite(m)) return m;
    for (index_t i = 0; i < n; ++i) work[i] = x[i] - m;
    exp_batch(n, work, work);
    return m + std::log(sum4(work, n));
}

// The smallest N' >= N whose prime factors are 2, 3 and 5 (N <= 2: 2).
index_t next_good_size(index_t n) {
    if (n <= 2) return 2;
    for (;; ++n) {
        index_t m = n;
        while (m % 2 == 0) m /= 2;
        while (m % 3 == 0) m /= 3;
        while (m % 5 == 0) m /= 5;
        if (m <= 1) return n;
    }
}

// The sum of log1p(a x_i) over the n entries of x from products instead of
// one logarithm per entry.  Entry i goes to accumulator i mod 16, which holds
// its running product of the u_i = fl(1 + fl(a x_i)) as hi + lo times a power
// of two 2^E:
//   the rounding error e_i of u_i is exact (Knuth's two-sum, or
//   u_i - 1 exact when |a x_i| <= 1), so that u_i + e_i = 1 + fl(a x_i);
//   hi' = fl(hi u_i) with its error t = hi u_i - hi' exact (fused
//   multiply-add), and lo' = lo u_i + hi e_i + t: hi' + lo' is
//   (hi + lo)(u_i + e_i) but for lo e_i and the roundings of lo', both of
//   relative size eps |lo / hi| with |lo / hi| <= sum_i min(eps, 2 |a x_i|);
//   every B entries of an accumulator (B from the range of the u_i, so that
//   no partial product leaves [2^-900, 2^900]) hi and lo are scaled by a
//   power of two into hi in [1, 2), exactly.
// The 16 accumulators are then multiplied together in the same way and the
// sum is E ln 2 + log(hi) + log1p(lo / hi) with hi in [sqrt(1/2), sqrt(2)).
// Because |e_i| <= |a x_i| and |t| <= |a x_i| hi, the products carry
// log1p's relative accuracy even where a x_i is tiny and 1 + a x_i rounds
// to 1 (a logarithm per term, as log(1 + a x), has an absolute error of
// eps/2 per term whatever the size of a x).  lo holds the share of the sum
// that hi misses, at most sum_i min(eps, 2 |a x_i|), and lo's own roundings
// add up as in a running sum of n / 16 terms; where every |a x_i| < 2^-30
// (a grid point next to 0) lo would hold nearly all of it, and the sum is
// taken instead as sum y - y^2/2 (y = a x_i, truncation below 2^-60
// relative) with Neumaier's compensation.  Elsewhere lo's share is below
// n 2^-23, and the absolute error of the sum stays within a few units of
// eps sum_i |log1p(a x_i)| (8 in the native tests): the mean's relative
// error is that of log1p term by term.  The logarithm's count drops from n
// to two.  Every a x_i lies on one side of 0 (x_i >= 0 here): the products need
// no cancellation.  Where the u_i are not all positive and finite within
// [2^-900, 2^900] (or x holds a NaN), the terms are std::log1p(a x_i)
// summed in order.
//
// The four-lane kernel (AVX2 and FMA) and the scalar loop do the same
// operations in the same order: the sum does not depend on the processor.
constexpr int kProdAcc = 16;
constexpr double kProdRange = 900.0;

struct ProdAcc {
    double hi[kProdAcc], lo[kProdAcc];
    std::int64_t E[kProdAcc];
};

inline std::uint64_t dbits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline double bitsd(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// hi (positive, normal) into [1, 2), lo by the same power of two.
__attribute__((always_inline)) inline void prod_renorm(double &hi, double &lo, std::int64_t &E) {
    const std::int64_t biased = static_cast<std::int64_t>((dbits(hi) >> 52) & 0x7ff);
    const double s = bitsd(static_cast<std::uint64_t>(2046 - biased) << 52);
    hi = hi * s;
    lo = lo * s;
    E += biased - 1023;
}

template <bool kTwoSum>
__attribute__((always_inline)) inline void prod_step(double a, double x, double &hi, double &lo) {
    const double y = a * x;
    const double u = 1.0 + y;
    double e;
    if (kTwoSum) {
        const double bb = u - 1.0;
        e = (1.0 - (u - bb)) + (y - bb);
    } else {
        e = y - (u - 1.0);
    }
    const double h = hi * u;
    const double t = std::fma(hi, u, -h);
    lo = std::fma(lo, u, std::fma(hi, e, t));
    hi = h;
}

// Entries from..n-1 (from a multiple of 16) into the accumulators, with the
// scaling after every B entries of each, counted by *inblock.
template <bool kTwoSum>
__attribute__((always_inline)) inline void prod_scalar(const double *x, index_t from, index_t n, double a, index_t B, ProdAcc &acc,
                 index_t *inblock) {
    for (index_t i = from; i < n; ++i) {
        const int q = static_cast<int>(i % kProdAcc);
        prod_step<kTwoSum>(a, x[i], acc.hi[q], acc.lo[q]);
        if (q == kProdAcc - 1 && ++*inblock == B) {
            for (int r = 0; r < kProdAcc; ++r) prod_renorm(acc.hi[r], acc.lo[r], acc.E[r]);
            *inblock = 0;
        }
    }
}

#ifdef QV_PSIS_AVX2
bool psis_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// prod_scalar() of the whole groups of 16 entries, four lanes at a time;
// returns the index of the first entry left.
template <bool kTwoSum>
__attribute__((target("avx2,fma"))) index_t prod_avx2(const double *x, index_t n, double a,
                                                      index_t B, ProdAcc &acc,
                                                      index_t *inblock) {
    const __m256d one = _mm256_set1_pd(1.0), va = _mm256_set1_pd(a);
    __m256d hi[4], lo[4];
    __m256i E[4];
    for (int v = 0; v < 4; ++v) {
        hi[v] = _mm256_loadu_pd(acc.hi + 4 * v);
        lo[v] = _mm256_loadu_pd(acc.lo + 4 * v);
        E[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc.E + 4 * v));
    }
    const __m256i emask = _mm256_set1_epi64x(0x7ff), c2046 = _mm256_set1_epi64x(2046),
                  c1023 = _mm256_set1_epi64x(1023);
    index_t i = 0, blk = *inblock;
    for (; i + kProdAcc <= n; i += kProdAcc) {
        for (int v = 0; v < 4; ++v) {
            const __m256d y = _mm256_mul_pd(va, _mm256_loadu_pd(x + i + 4 * v));
            const __m256d u = _mm256_add_pd(one, y);
            __m256d e;
            if (kTwoSum) {
                const __m256d bb = _mm256_sub_pd(u, one);
                e = _mm256_add_pd(_mm256_sub_pd(one, _mm256_sub_pd(u, bb)), _mm256_sub_pd(y, bb));
            } else {
                e = _mm256_sub_pd(y, _mm256_sub_pd(u, one));
            }
            const __m256d h = _mm256_mul_pd(hi[v], u);
            const __m256d t = _mm256_fmsub_pd(hi[v], u, h);
            lo[v] = _mm256_fmadd_pd(lo[v], u, _mm256_fmadd_pd(hi[v], e, t));
            hi[v] = h;
        }
        if (++blk == B) {
            for (int v = 0; v < 4; ++v) {
                const __m256i biased =
                    _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(hi[v]), 52), emask);
                const __m256d s =
                    _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(c2046, biased), 52));
                hi[v] = _mm256_mul_pd(hi[v], s);
                lo[v] = _mm256_mul_pd(lo[v], s);
                E[v] = _mm256_add_epi64(E[v], _mm256_sub_epi64(biased, c1023));
            }
            blk = 0;
        }
    }
    for (int v = 0; v < 4; ++v) {
        _mm256_storeu_pd(acc.hi + 4 * v, hi[v]);
        _mm256_storeu_pd(acc.lo + 4 * v, lo[v]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc.E + 4 * v), E[v]);
    }
    _mm256_zeroupper();
    *inblock = blk;
    return i;
}
#endif

// The 16 accumulators multiplied together pairwise, each product scaled,
// and the logarithm of the whole: E ln 2 + log(hi) + log1p(lo / hi) with hi
// in [sqrt(1/2), sqrt(2)).  Inlined into a plain and an FMA-enabled caller
// (std::fma is correctly rounded either way: the same value).
__attribute__((always_inline)) inline double prod_log_body(ProdAcc &acc) {
    int m = kProdAcc;
    for (int q = 0; q < m; ++q) prod_renorm(acc.hi[q], acc.lo[q], acc.E[q]);
    while (m > 1) {
        const int h2 = m / 2;
        for (int q = 0; q < h2; ++q) {
            const double h1 = acc.hi[q], l1 = acc.lo[q], h2v = acc.hi[q + h2], l2 = acc.lo[q + h2];
            const double h = h1 * h2v;
            const double t = std::fma(h1, h2v, -h);
            acc.lo[q] = std::fma(h1, l2, std::fma(l1, h2v, t));
            acc.hi[q] = h;
            acc.E[q] += acc.E[q + h2];
            prod_renorm(acc.hi[q], acc.lo[q], acc.E[q]);
        }
        m = h2;
    }
    double hi = acc.hi[0], lo = acc.lo[0];
    std::int64_t E = acc.E[0];
    if (hi >= 1.4142135623730951) {  // into [sqrt(1/2), sqrt(2))
        hi = hi * 0.5;
        lo = lo * 0.5;
        E += 1;
    }
    // E ln 2 as p + perr, ln 2 = ln2 + ln2lo
    const double ln2 = 0x1.62e42fefa39efp-1, ln2lo = 0x1.abc9e3b39803fp-56;
    const double Ed = static_cast<double>(E);
    const double p = Ed * ln2;
    const double perr = std::fma(Ed, ln2, -p) + Ed * ln2lo;
    return p + (std::log(hi) + (std::log1p(lo / hi) + perr));
}

double prod_log(ProdAcc &acc) { return prod_log_body(acc); }

#ifdef QV_PSIS_AVX2
__attribute__((target("avx2,fma"))) double prod_log_fma(ProdAcc &acc) {
    return prod_log_body(acc);
}

template <bool kTwoSum>
__attribute__((target("avx2,fma"))) void prod_scalar_fma(const double *x, index_t from,
                                                         index_t n, double a, index_t B,
                                                         ProdAcc &acc, index_t *inblock) {
    prod_scalar<kTwoSum>(x, from, n, a, B, acc, inblock);
}
#endif

// The range of the entries of x (n > 0): false when one is a NaN.
bool finite_range(const double *x, index_t n, double *lo, double *hi) {
    double a = x[0], b = x[0];
    for (index_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) return false;
        a = std::min(a, x[i]);
        b = std::max(b, x[i]);
    }
    *lo = a;
    *hi = b;
    return std::isfinite(a) && std::isfinite(b);
}

// The sum of log1p(a x_i), i < n, as described above; xlo and xhi the
// range of x (ok false: x holds a NaN or an infinity); absmax, when not
// null, the running largest |x_i| (nondecreasing).
double sum_log1p_range(const double *x, index_t n, double a, bool ok, double xlo, double xhi,
                       const double *absmax) {
    // the u_i lie between fl(1 + fl(a xlo)) and fl(1 + fl(a xhi))
    const double ylo = a * xlo, yhi = a * xhi;
    const double u1 = 1.0 + ylo, u2 = 1.0 + yhi;
    const double umin = std::min(1.0, std::min(u1, u2)), umax = std::max(1.0, std::max(u1, u2));
    double L = 0.0;
    if (ok && std::isfinite(a) && umin > 0.0 && std::isfinite(umax)) {
        // 2^emin <= umin and umax < 2^(emax + 1) from the exponent fields
        const int emax = static_cast<int>((dbits(umax) >> 52) & 0x7ff) - 1023;
        const int emin = static_cast<int>((dbits(umin) >> 52) & 0x7ff) - 1023;
        L = static_cast<double>(std::max(emax + 1, -emin) + 1);
    }
    if (!(L > 0.0 && L < kProdRange)) {
        double s = 0.0;
        for (index_t i = 0; i < n; ++i) s += std::log1p(a * x[i]);
        return s;
    }
    if (std::max(std::fabs(ylo), std::fabs(yhi)) < 0x1p-30) {
        // every |a x_i| below 2^-30: log1p(y) = y - y^2/2 to a relative 2^-60,
        // summed with Neumaier's compensation (there the products would hold
        // the sum in lo, rounded as an ordinary running sum)
        double sum = 0.0, comp = 0.0;
        for (index_t i = 0; i < n; ++i) {
            const double y = a * x[i];
            const double t = y - 0.5 * (y * y);
            const double v = sum + t;
            comp += std::fabs(sum) >= std::fabs(t) ? (sum - v) + t : (t - v) + sum;
            sum = v;
        }
        return sum + comp;
    }
    const index_t B = std::max<index_t>(1, static_cast<index_t>(std::min(1e6, kProdRange / L)));
    const bool twosum = !(std::fabs(ylo) <= 1.0 && std::fabs(yhi) <= 1.0);
    ProdAcc acc;
    for (int q = 0; q < kProdAcc; ++q) {
        acc.hi[q] = 1.0;
        acc.lo[q] = 0.0;
        acc.E[q] = 0;
    }
    index_t inblock = 0, from = 0;
#ifdef QV_PSIS_AVX2
    if (psis_fma()) {
        // the leading groups of 16 with every |a x_i| <= 1 (absmax: the
        // running largest |x_i|) by the shorter error term: the same exact
        // error, so the same sum
        index_t i0 = 0;
        if (twosum && absmax != nullptr) {
            index_t lo = 0, hi = n;  // the first i with |a| absmax[i] > 1
            while (lo < hi) {
                const index_t mid = lo + (hi - lo) / 2;
                if (std::fabs(a) * absmax[mid] <= 1.0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            i0 = lo - lo % kProdAcc;
            if (i0 > 0) prod_avx2<false>(x, i0, a, B, acc, &inblock);
        }
        from = i0 + (twosum ? prod_avx2<true>(x + i0, n - i0, a, B, acc, &inblock)
                            : prod_avx2<false>(x, n, a, B, acc, &inblock));
        if (twosum)
            prod_scalar_fma<true>(x, from, n, a, B, acc, &inblock);
        else
            prod_scalar_fma<false>(x, from, n, a, B, acc, &inblock);
        return prod_log_fma(acc);
    }
#endif
    if (twosum)
        prod_scalar<true>(x, from, n, a, B, acc, &inblock);
    else
        prod_scalar<false>(x, from, n, a, B, acc, &inblock);
    return prod_log(acc);
}

// Generalized Pareto fit to the sorted positive exceedances x (n entries):
// k and sigma.
void gpd_fit(const double *x, index_t n, double *k, double *sigma, std::vector<double> &work) {
    const double prior = 3.0;
    const index_t m = 30 + static_cast<index_t>(std::floor(std::sqrt(static_cast<double>(n))));
    const double xstar = x[static_cast<index_t>(std::floor(n / 4.0 + 0.5)) - 1];
    work.resize(static_cast<std::size_t>(3 * m + n));
    double *theta = work.data(), *l = theta + m, *u = l + m, *absmax = u + m;
    double xlo = 0.0, xhi = 0.0;
    const bool ok = finite_range(x, n, &xlo, &xhi);
    if (ok) {
        double r = 0.0;
        for (index_t i = 0; i < n; ++i) absmax[i] = r = std::max(r, std::fabs(x[i]));
    }
    const double dn = static_cast<double>(n);
    for (index_t j = 0; j < m; ++j) {
        theta[j] = 1.0 / x[n - 1] +
                   (1.0 - std::sqrt(static_cast<double>(m) / (static_cast<double>(j + 1) - 0.5))) /
                       prior / xstar;
        // the profile log likelihood from the mean of log1p(a x)
        const double a = -theta[j];
        const double kj = sum_log1p_range(x, n, a, ok, xlo, xhi, absmax) / dn;
        l[j] = dn * (std::log(a / kj) - kj - 1.0);
    }
    const double lse = log_sum_exp(l, m, u);
    long double th = 0.0L;
    for (index_t j = 0; j < m; ++j) th += theta[j] * std::exp(l[j] - lse);
    const double that = static_cast<double>(th);
    double kk = sum_log1p_range(x, n, -that, ok, xlo, xhi, absmax) / dn;
    *sigma = -kk / that;
    const double a = 10.0, npa = dn + a;
    kk = kk * dn / npa + a * 0.5 / npa;
    if (std::isnan(kk)) kk = std::numeric_limits<double>::infinity();
    *k = kk;
}

}  // namespace

namespace {

// Sum over i of y[i] y[i + t], i < n - t, in eight interleaved sums (so that
// the products run in vector lanes) combined pairwise, then the tail.
double lag_sum(const double *y, index_t n, index_t t, index_t from, const double *a8in) {
    double a8[8];
    for (int k = 0; k < 8; ++k) a8[k] = a8in[k];
    const index_t len = n - t;
    index_t i = from;
    for (; i + 7 < len; i += 8)
        for (int k = 0; k < 8; ++k) a8[k] += y[i + k] * y[i + k + t];
    double a = ((a8[0] + a8[1]) + (a8[2] + a8[3])) + ((a8[4] + a8[5]) + (a8[6] + a8[7]));
    for (; i < len; ++i) a += y[i] * y[i + t];
    return a;
}

constexpr double kZero8[8] = {0, 0, 0, 0, 0, 0, 0, 0};

#ifdef QV_PSIS_AVX2
// lag_sum() of the four lags t .. t + 3 (t + 3 < n) in one pass: the eight
// sums of every lag in two vectors, the same products added in the same
// order, over the blocks of eight that all four lags have; each lag's last
// block and tail by lag_sum() from there.
__attribute__((target("avx2"))) void lag_sums4_avx2(const double *y, index_t n, index_t t,
                                                    double *out) {
    const index_t common = ((n - (t + 3)) / 8) * 8;
    __m256d lo0 = _mm256_setzero_pd(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256d hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
    const double *z = y + t;
    for (index_t i = 0; i < common; i += 8) {
        const __m256d y0 = _mm256_loadu_pd(y + i), y1 = _mm256_loadu_pd(y + i + 4);
        lo0 = _mm256_add_pd(lo0, _mm256_mul_pd(y0, _mm256_loadu_pd(z + i)));
        hi0 = _mm256_add_pd(hi0, _mm256_mul_pd(y1, _mm256_loadu_pd(z + i + 4)));
        lo1 = _mm256_add_pd(lo1, _mm256_mul_pd(y0, _mm256_loadu_pd(z + i + 1)));
        hi1 = _mm256_add_pd(hi1, _mm256_mul_pd(y1, _mm256_loadu_pd(z + i + 5)));
        lo2 = _mm256_add_pd(lo2, _mm256_mul_pd(y0, _mm256_loadu_pd(z + i + 2)));
        hi2 = _mm256_add_pd(hi2, _mm256_mul_pd(y1, _mm256_loadu_pd(z + i + 6)));
        lo3 = _mm256_add_pd(lo3, _mm256_mul_pd(y0, _mm256_loadu_pd(z + i + 3)));
        hi3 = _mm256_add_pd(hi3, _mm256_mul_pd(y1, _mm256_loadu_pd(z + i + 7)));
    }
    alignas(32) double a8[4][8];
    _mm256_store_pd(a8[0], lo0); _mm256_store_pd(a8[0] + 4, hi0);
    _mm256_store_pd(a8[1], lo1); _mm256_store_pd(a8[1] + 4, hi1);
    _mm256_store_pd(a8[2], lo2); _mm256_store_pd(a8[2] + 4, hi2);
    _mm256_store_pd(a8[3], lo3); _mm256_store_pd(a8[3] + 4, hi3);
    _mm256_zeroupper();
    for (int q = 0; q < 4; ++q) out[q] = lag_sum(y, n, t + q, common, a8[q]);
}
#endif

// The autocovariances of the centred chains, averaged over the chains and
// scaled as the package scales its FFT result, computed four lags at a time
// as they are asked for.
class Autocov {
public:
    Autocov(const double *yc, index_t n, index_t c, double scale, std::vector<double> &cache)
        : yc_(yc), n_(n), c_(c), scale_(scale), acov_(cache) {
        acov_.clear();
    }
    double operator()(index_t t) {
        if (t >= n_) return 0.0;
        while (static_cast<index_t>(acov_.size()) <= t) extend();
        return acov_[static_cast<std::size_t>(t)];
    }

private:
    void extend() {
        const index_t t0 = static_cast<index_t>(acov_.size());
        const index_t g = std::min<index_t>(4, n_ - t0);
        double a[8];
        long double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (index_t j = 0; j < c_; ++j) {
            const double *y = yc_ + j * n_;
            index_t q = 0;
#ifdef QV_PSIS_AVX2
            if (psis_avx2())
                for (; q + 4 <= g; q += 4) lag_sums4_avx2(y, n_, t0 + q, a + q);
#endif
            for (; q < g; ++q) a[q] = lag_sum(y, n_, t0 + q, 0, kZero8);
            for (q = 0; q < g; ++q) s[q] += a[q] * scale_;
        }
        for (index_t q = 0; q < g; ++q)
            acov_.push_back(static_cast<double>(s[q] / static_cast<long double>(c_)));
    }
    const double *yc_;
    index_t n_, c_;
    double scale_;
    std::vector<double> &acov_;
};

}  // namespace

double sum_log1p(const double *x, index_t n, double a) {
    if (n <= 0) return 0.0;
    double xlo = 0.0, xhi = 0.0;
    const bool ok = finite_range(x, n, &xlo, &xhi);
    return sum_log1p_range(x, n, a, ok, xlo, xhi, nullptr);
}

double relative_efficiency(const double *x, index_t niter, index_t nchains, PsisWork &w,
                           const double *chainmeans) {
    const index_t n = niter, c = nchains;
    // centred chains, then autocovariances lag by lag as they are needed,
    // each chain's scaled as the package scales its FFT result
    w.chains.resize(static_cast<std::size_t>(n * c + c));
    double *yc = w.chains.data(), *means = yc + n * c;
    for (index_t j = 0; j < c; ++j) {
        means[j] = chainmeans != nullptr ? chainmeans[j] : mean_r(x + j * n, n);
        for (index_t i = 0; i < n; ++i) yc[i + j * n] = x[i + j * n] - means[j];
    }
    const double scale = 2.0 * static_cast<double>(next_good_size(n)) /
                         (static_cast<double>(n) * static_cast<double>(n) * 2.0);
    Autocov acov_mean(yc, n, c, scale, w.acov);
    const double mean_var = acov_mean(0) * static_cast<double>(n) / static_cast<double>(n - 1);
    double var_plus = mean_var * static_cast<double>(n - 1) / static_cast<double>(n);
    if (c > 1) var_plus += var_r(means, c);
    std::vector<double> &rho = w.rho;  // rho_hat_t, grown as needed (0-based lags)
    rho.clear();
    auto set = [&rho](index_t t, double v) {
        if (static_cast<index_t>(rho.size()) <= t) rho.resize(static_cast<std::size_t>(t + 1), 0.0);
        rho[t] = v;
    };
    auto get = [&rho](index_t t) { return t < static_cast<index_t>(rho.size()) ? rho[t] : 0.0; };
    index_t t = 0;
    double even = 1.0;
    set(0, even);
    double odd = 1.0 - (mean_var - acov_mean(1)) / var_plus;
    set(1, odd);
    while (t < n - 5 && !std::isnan(even + odd) && even + odd > 0) {
        t += 2;
        even = 1.0 - (mean_var - acov_mean(t)) / var_plus;
        odd = 1.0 - (mean_var - acov_mean(t + 1)) / var_plus;
        if (even + odd >= 0) {
            set(t, even);
            set(t + 1, odd);
        }
    }
    const index_t maxt = t;
    if (even > 0) set(maxt, even);
    t = 0;
    while (t <= maxt - 4) {
        t += 2;
        if (get(t) + get(t + 1) > get(t - 2) + get(t - 1)) {
            set(t, (get(t - 2) + get(t - 1)) / 2.0);
            set(t + 1, get(t));
        }
    }
    const double draws = static_cast<double>(c * n);
    // the initial sequence up to lag max_t - 1 (with max_t 0, the package's
    // rho_hat_t[1:0] is lag 0 alone)
    double s = 0.0;
    if (maxt >= 1) {
        for (index_t k = 0; k < maxt; ++k) s += get(k);
    } else {
        s = get(0);
    }
    double tau = -1.0 + 2.0 * s + get(maxt);
    tau = std::max(tau, 1.0 / std::log10(draws));
    return draws / tau / draws;
}

namespace {

// The M largest of lw (S entries) into w.tail in the order of a stable sort
// (by value, ties by position), and the largest of the others into *below:
// the entries above a threshold from every 16th entry, kept in position
// order, spread over buckets by a monotone function of their value (a
// stable counting sort), each bucket then sorted by value and position.
// False, with nothing promised, when lw holds a NaN, the range is not
// finite or fewer than M + 1 entries pass the threshold; the caller then
// selects and sorts by comparison.
bool tail_by_buckets(const double *lw, index_t S, index_t M, PsisWork &w, double *below,
                     bool finite) {
    constexpr index_t kStep = 16;
    const index_t ns = S / kStep;
    const index_t rank = ((M + 1) + (M + 1) / 8) / kStep + 8;  // from the top of the sample
    if (ns < 64 || rank >= ns) return false;
    w.sample.resize(static_cast<std::size_t>(ns));
    for (index_t j = 0; j < ns; ++j) w.sample[j] = lw[j * kStep];
    if (!finite)
        for (index_t i = 0; i < S; ++i)
            if (std::isnan(lw[i])) return false;
    std::nth_element(w.sample.begin(), w.sample.begin() + (ns - 1 - rank), w.sample.end());
    const double thr = w.sample[ns - 1 - rank];
    w.cand.resize(static_cast<std::size_t>(2 * S));
    std::pair<double, index_t> *cand = w.cand.data(), *sorted = cand + S;
    index_t cnt = 0;
    double top = thr;
    // every entry written, the count moved on for those that pass (no branch)
    for (index_t i = 0; i < S; ++i) {
        const double v = lw[i];
        cand[cnt] = std::make_pair(v, i);
        const bool pass = v >= thr;
        cnt += pass ? 1 : 0;
        top = pass && v > top ? v : top;
    }
    if (cnt < M + 1 || !std::isfinite(thr) || !std::isfinite(top)) return false;
    // bucket (v - thr) * scale, nondecreasing in v
    const index_t nb = std::max<index_t>(1, cnt / 2);
    const double range = top - thr;
    const double scale = range > 0.0 ? static_cast<double>(nb) / range : 0.0;
    if (!std::isfinite(scale)) return false;
    w.bucket.assign(static_cast<std::size_t>(nb + 1), 0);
    index_t *start = w.bucket.data();
    w.slot.resize(static_cast<std::size_t>(cnt));
    for (index_t i = 0; i < cnt; ++i) {
        const double f = (cand[i].first - thr) * scale;
        const index_t b = std::min<index_t>(nb - 1, static_cast<index_t>(f));
        w.slot[i] = b;
        ++start[b + 1];
    }
    for (index_t b = 0; b < nb; ++b) start[b + 1] += start[b];
    for (index_t i = 0; i < cnt; ++i) sorted[start[w.slot[i]]++] = cand[i];
    // start[b] is now the end of bucket b.  Each bucket holds its entries in
    // position order, so that a stable insertion sort by value alone gives
    // the order by value and position; the buckets wholly below entry
    // cnt - M - 1 (the value below the tail) are left as they are.
    index_t b0 = 0;
    while (start[b0] <= cnt - M - 1) ++b0;
    index_t from = b0 > 0 ? start[b0 - 1] : 0;
    for (index_t b = b0; b < nb; ++b) {
        const index_t to = start[b];
        for (index_t i = from + 1; i < to; ++i) {
            const std::pair<double, index_t> v = sorted[i];
            index_t j = i;
            for (; j > from && v.first < sorted[j - 1].first; --j) sorted[j] = sorted[j - 1];
            sorted[j] = v;
        }
        from = to;
    }
    w.tail.assign(sorted + (cnt - M), sorted + cnt);
    *below = sorted[cnt - M - 1].first;
    return true;
}

}  // namespace

namespace {

// The smallest and largest of x (n > 0), and whether every entry is finite.
bool finite_minmax(const double *x, index_t n, double *lo, double *hi) {
    index_t i = 0;
    double a = x[0], b = x[0];
    bool fin = true;
#ifdef QV_PSIS_AVX2
    if (psis_avx2() && n >= 8) i = minmax_avx2(x, n, &a, &b, &fin);
#endif
    for (; i < n; ++i) {
        const double v = x[i];
        fin = fin && std::isfinite(v);
        a = v < a ? v : a;
        b = v > b ? v : b;
    }
    *lo = a;
    *hi = b;
    return fin && std::isfinite(a) && std::isfinite(b);
}

// The weights' sums of one observation in the linear domain: w[i] =
// min(c / lik[i], 1) written, then (after the tail is set) the sums of w
// and of lik w, and the sums of (w inv)^2 (lik E - epd)^2 and (w inv)^2.
// Eight interleaved sums each (two four-lane vectors), combined pairwise.
void ratio_weights(index_t S, double c, const double *lik, double *w) {
    index_t i = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) i = ratio_weights_avx2(S, c, lik, w);
#endif
    for (; i < S; ++i) {
        const double r = c / lik[i];
        w[i] = r > 1.0 ? 1.0 : r;
    }
}

inline double combine8(const double *a) {
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

void weight_sums(index_t S, const double *w, const double *lik, double *sw, double *sl) {
    double a[8] = {0, 0, 0, 0, 0, 0, 0, 0}, b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    index_t i = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) i = weight_sums_avx2(S, w, lik, a, b);
#endif
    for (; i + 7 < S; i += 8)
        for (int q = 0; q < 8; ++q) {
            a[q] = a[q] + w[i + q];
            b[q] = b[q] + lik[i + q] * w[i + q];
        }
    double x = combine8(a), y = combine8(b);
    for (; i < S; ++i) {
        x = x + w[i];
        y = y + lik[i] * w[i];
    }
    *sw = x;
    *sl = y;
}

void mcse_sums(index_t S, const double *w, const double *lik, double inv, double E, double epd,
               double *v, double *w2) {
    double a[8] = {0, 0, 0, 0, 0, 0, 0, 0}, b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    index_t i = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) i = mcse_sums_avx2(S, w, lik, inv, E, epd, a, b);
#endif
    for (; i + 7 < S; i += 8)
        for (int q = 0; q < 8; ++q) {
            const double ww = w[i + q] * inv, d = lik[i + q] * E - epd;
            a[q] = a[q] + (ww * ww) * (d * d);
            b[q] = b[q] + ww * ww;
        }
    double x = combine8(a), y = combine8(b);
    for (; i < S; ++i) {
        const double ww = w[i] * inv, d = lik[i] * E - epd;
        x = x + (ww * ww) * (d * d);
        y = y + ww * ww;
    }
    *v = x;
    *w2 = y;
}

// The M largest of lw (S entries) in the order of a stable sort (ties by
// position) into w.tail as (value, position) pairs; returns the value just
// below them.  By a bucket sort of the entries above a threshold, or else
// the smallest of them and the value below by selection (in sorted, S
// entries of work), then only the tail sorted.
double largest_ratios(const double *lw, index_t S, index_t M, PsisWork &w, bool finite,
                      double *sorted) {
    std::vector<std::pair<double, index_t>> &tail = w.tail;
    double below = 0.0;
    if (!tail_by_buckets(lw, S, M, w, &below, finite)) {
        std::copy(lw, lw + S, sorted);
        std::nth_element(sorted, sorted + (S - M), sorted + S);
        const double tmin = sorted[S - M];
        below = *std::max_element(sorted, sorted + (S - M));
        tail.clear();
        index_t greater = 0;
        for (index_t i = 0; i < S; ++i) greater += lw[i] > tmin ? 1 : 0;
        index_t ties = M - greater;  // of the values equal to tmin, the last ones
        for (index_t i = S - 1; i >= 0 && ties > 0; --i)
            if (lw[i] == tmin) {
                tail.emplace_back(lw[i], i);
                --ties;
            }
        for (index_t i = 0; i < S; ++i)
            if (lw[i] > tmin) tail.emplace_back(lw[i], i);
        std::sort(tail.begin(), tail.end(),
                  [](const std::pair<double, index_t> &a, const std::pair<double, index_t> &b) {
                      return a.first < b.first || (a.first == b.first && a.second < b.second);
                  });
    }
    return below;
}

// The generalized Pareto fit to the M tail log ratios tl (ascending) above
// the cutoff below, unless the tail is flat: its k into *khat and, when k
// is finite, the smoothed ratios (the fit's quantiles at the plotting
// positions, plus exp(cutoff)) into tmp.  True when the tail is smoothed.
bool smooth_tail(const double *tl, index_t M, double below, PsisWork &w, double *tmp,
                 double *khat) {
    if (std::fabs(tl[M - 1] - tl[0]) < DBL_EPSILON / 100) return false;
    const double cutoff = below;
    const double ecut = std::exp(cutoff);
    exp_batch(M, tl, tmp);
    for (index_t i = 0; i < M; ++i) tmp[i] = tmp[i] - ecut;
    double k = 0.0, sigma = 0.0;
    gpd_fit(tmp, M, &k, &sigma, w.gpd);
    *khat = k;
    if (!std::isfinite(k)) return false;
    // log1p(-p) at the M plotting positions, kept from the last
    // observation with this tail length
    if (w.tailM != M) {
        w.logq.resize(static_cast<std::size_t>(M));
        for (index_t i = 0; i < M; ++i)
            w.logq[i] = std::log1p(-((static_cast<double>(i + 1) - 0.5) / static_cast<double>(M)));
        w.tailM = M;
    }
    // the smoothed ratios: the generalized Pareto quantiles + ecut
    const bool bad = std::isnan(sigma) || sigma <= 0;
    const double sk = sigma / k;
    for (index_t i = 0; i < M; ++i) {
        const double q = bad ? std::numeric_limits<double>::quiet_NaN()
                             : sk * std::expm1(-k * w.logq[i]);
        tmp[i] = q + ecut;
    }
    return true;
}

// What the estimates of one observation are formed from: elpd_loo, the
// log predictive density lpd, epd = exp(elpd_loo), and the sums of the
// squared normalised weights times the squared deviations (v) and alone
// (w2).
struct LooSums {
    double elpd = 0.0, lpd = 0.0, epd = 0.0, v = 0.0, w2 = 0.0;
};

// The sums in the linear domain: W = exp(min(lw, 0)) with the smoothed tail
// (the M ratios q of tail, when smoothed), relative to exp(lrmax), in W (S
// entries of work).
LooSums linear_sums(const double *lik, index_t S, double llmin, double llmax,
                    const std::vector<std::pair<double, index_t>> &tail, index_t M,
                    const double *q, bool smoothed, double *W) {
    LooSums e;
    ratio_weights(S, std::exp(llmin - llmax), lik, W);
    if (smoothed)
        for (index_t i = 0; i < M; ++i) {
            const double qi = q[i];
            W[tail[i].second] = qi > 1.0 ? 1.0 : qi;
        }
    double sw = 0.0, sl = 0.0;
    weight_sums(S, W, lik, &sw, &sl);
    // log sum exp(ll + lw - log sum exp(lw)) = llmax + log(sum lik W / sum W)
    e.elpd = llmax + std::log(sl / sw);
    e.lpd = llmax + std::log(sum4(lik, S)) - std::log(static_cast<double>(S));
    e.epd = std::exp(e.elpd);
    mcse_sums(S, W, lik, 1.0 / sw, std::exp(llmax), e.epd, &e.v, &e.w2);
    return e;
}

// The sums in the log domain, as the package forms them: lw (S log ratios
// shifted by lrmax) made the normalised log weights, with the smoothed
// tail's ratios (the first M entries of tmp, when smoothed); tmp, e1 and e2
// S entries of work each.
LooSums log_sums(const double *ll, const double *lik, double llmax, index_t S, double lrmax,
                 const std::vector<std::pair<double, index_t>> &tail, index_t M, bool smoothed,
                 double *lw, double *tmp, double *e1, double *e2) {
    LooSums e;
    if (smoothed) {
        log_batch(M, tmp, tmp);
        for (index_t i = 0; i < M; ++i) lw[tail[i].second] = tmp[i];
    }
    for (index_t i = 0; i < S; ++i) {
        if (lw[i] > 0) lw[i] = 0;
        lw[i] = lw[i] + lrmax;
    }
    // normalised log weights
    const double lse = log_sum_exp(lw, S, e1);
    for (index_t i = 0; i < S; ++i) lw[i] = lw[i] - lse;
    for (index_t i = 0; i < S; ++i) tmp[i] = ll[i] + lw[i];
    e.elpd = log_sum_exp(tmp, S, e1);
    // log sum exp(ll) from exp(ll - max ll) when given (log_sum_exp()'s own
    // terms)
    const double lse_ll = lik == nullptr      ? log_sum_exp(ll, S, e1)
                          : std::isfinite(llmax) ? llmax + std::log(sum4(lik, S))
                                                 : llmax;
    e.lpd = lse_ll - std::log(static_cast<double>(S));
    e.epd = std::exp(e.elpd);
    exp_batch(S, lw, e1);  // the weights
    exp_batch(S, ll, e2);  // the likelihood
    for (index_t i = 0; i < S; ++i) {
        const double wi = e1[i];
        const double d = e2[i] - e.epd;
        e.v += (wi * wi) * (d * d);
        e.w2 += wi * wi;
    }
    return e;
}

}  // namespace

PsisResult psis_loo_one(const double *ll, index_t S, double reff, const double *zn, index_t nz,
                        PsisWork &w, const double *lik, double llmax) {
    std::vector<double> &work = w.work;
    work.resize(static_cast<std::size_t>(5 * S + nz));
    double *lw = work.data(), *sorted = lw + S, *tmp = sorted + S, *e1 = tmp + S, *e2 = e1 + S;
    double *z = e2 + S;
    const double tail_len = std::ceil(std::min(0.2 * static_cast<double>(S),
                                               3.0 * std::sqrt(static_cast<double>(S) / reff)));
    double llmin = 0.0, llhi = 0.0;
    const bool finite = finite_minmax(ll, S, &llmin, &llhi);
    double lrmax = -std::numeric_limits<double>::infinity();
    if (finite) {
        lrmax = -llmin;  // the largest of -ll
    } else {
        for (index_t i = 0; i < S; ++i) lrmax = std::max(lrmax, -ll[i]);
    }
    index_t i0 = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) i0 = negshift_avx2(ll, S, lrmax, lw);
#endif
    for (index_t i = i0; i < S; ++i) lw[i] = -ll[i] - lrmax;
    // The weights in the linear domain where that is safe: exp(lw) = c /
    // lik with c = exp(llmin - llmax) >= e^-600 (no ratio underflows, every
    // lik w is c or more away from the tail), exp(ll) = lik exp(llmax) with
    // exp(llmax) normal.  Elsewhere the log domain, as the package.
    const bool linear = finite && lik != nullptr && llmax == llhi && llhi - llmin < 600.0 &&
                        std::fabs(llmax) < 700.0;
    double khat = std::numeric_limits<double>::infinity();
    bool smoothed = false;
    index_t M = 0;
    if (tail_len >= 5) {
        M = static_cast<index_t>(tail_len);
        const double below = largest_ratios(lw, S, M, w, finite, sorted);
        double *tl = sorted;
        for (index_t i = 0; i < M; ++i) tl[i] = w.tail[i].first;
        smoothed = smooth_tail(tl, M, below, w, tmp, &khat);
    }
    const LooSums e = linear ? linear_sums(lik, S, llmin, llmax, w.tail, M, tmp, smoothed, e1)
                             : log_sums(ll, lik, llmax, S, lrmax, w.tail, M, smoothed, lw, tmp,
                                        e1, e2);
    PsisResult r;
    r.elpd = e.elpd;
    r.ploo = e.lpd - r.elpd;
    r.looic = -2.0 * r.elpd;
    r.k = khat;
    const double sd = std::sqrt(e.v);
    index_t nzp = 0;
    for (index_t j = 0; j < nz; ++j) {
        const double zz = e.epd + sd * zn[j];
        if (zz > 0) z[nzp++] = zz;
    }
    log_batch(nzp, z, z);
    r.mcse = std::sqrt(var_r(z, nzp) / reff);
    r.neff = 1.0 / e.w2 * reff;
    return r;
}

namespace {

// lik = exp(x - max x) (S entries); returns max x.  False, with lik not
// written, when an entry of x is not finite.
bool likelihood_draws(const double *x, index_t S, double *lik, double *xmax) {
    double lo = 0.0, mx = 0.0;
    if (!finite_minmax(x, S, &lo, &mx)) return false;
    *xmax = mx;
    index_t k = 0;
#ifdef QV_PSIS_AVX2
    if (psis_avx2()) k = shift_avx2(x, S, mx, lik);
#endif
    for (; k < S; ++k) lik[k] = x[k] - mx;
    exp_batch(S, lik, lik);
    return true;
}

// One observation's table row: elpd, its Monte-Carlo error, p_loo, looic,
// Pareto k and the effective sample size, stride apart.
void store_result(const PsisResult &r, double *o, index_t stride) {
    o[0] = r.elpd;
    o[stride] = r.mcse;
    o[2 * stride] = r.ploo;
    o[3 * stride] = r.looic;
    o[4 * stride] = r.k;
    o[5 * stride] = r.neff;
}

// The row of an observation whose log likelihood is not finite at some
// draw: every value NaN.  (A draw of log likelihood -Inf has an infinite
// importance ratio, +Inf an infinite density, NaN none: the importance
// sampling estimate does not exist.)
void store_undefined(double *o, index_t stride) {
    for (int q = 0; q < 6; ++q) o[q * stride] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

int psis_loo_obs4(const double *const *ll, int m, index_t S, index_t nchains, bool wantreff,
                   double *const *reff, const double *zn, index_t nz, PsisWork &w,
                   double *const *out, index_t stride) {
    // exp(ll - max ll) of each observation, then the means of all their
    // chains four at a time, then each observation as psis_loo_obs()
    w.lik4.resize(static_cast<std::size_t>(4 * S));
    double llmax[4];
    bool fin[4];
    int nbad = 0;
    for (int g = 0; g < m; ++g) {
        double *lik = w.lik4.data() + g * S;
        fin[g] = likelihood_draws(ll[g], S, lik, &llmax[g]);
        // the chain means below read every observation's lik
        if (!fin[g]) std::fill(lik, lik + S, 0.0);
        nbad += fin[g] ? 0 : 1;
    }
    const index_t n = S / nchains;
    if (wantreff) {
        w.means4.resize(static_cast<std::size_t>(4 * nchains));
        std::vector<const double *> &seg = w.segs;
        seg.clear();
        for (int g = 0; g < m; ++g)
            for (index_t j = 0; j < nchains; ++j) seg.push_back(w.lik4.data() + g * S + j * n);
        for (std::size_t a = 0; a < seg.size(); a += 4)
            mean_r4(seg.data() + a, static_cast<int>(std::min<std::size_t>(4, seg.size() - a)), n,
                    w.means4.data() + a);
    }
    for (int g = 0; g < m; ++g) {
        if (!fin[g]) {
            if (wantreff) *reff[g] = std::numeric_limits<double>::quiet_NaN();
            store_undefined(out[g], stride);
            continue;
        }
        const double *lik = w.lik4.data() + g * S;
        if (wantreff)
            *reff[g] = relative_efficiency(lik, n, nchains, w, w.means4.data() + g * nchains);
        const PsisResult r = psis_loo_one(ll[g], S, *reff[g], zn, nz, w, lik, llmax[g]);
        store_result(r, out[g], stride);
    }
    return nbad;
}

bool psis_loo_obs(const double *ll, index_t S, index_t nchains, bool wantreff, double *reff,
                  const double *zn, index_t nz, PsisWork &w, double *out, index_t stride) {
    // exp(ll - max ll): the likelihood draws of the relative efficiency, and
    // the terms of log sum exp(ll)
    w.lik.resize(static_cast<std::size_t>(S));
    double *lik = w.lik.data();
    double m = 0.0;
    if (!likelihood_draws(ll, S, lik, &m)) {
        if (wantreff) *reff = std::numeric_limits<double>::quiet_NaN();
        store_undefined(out, stride);
        return false;
    }
    if (wantreff) *reff = relative_efficiency(lik, S / nchains, nchains, w);
    const PsisResult r = psis_loo_one(ll, S, *reff, zn, nz, w, lik, m);
    store_result(r, out, stride);
    return true;
}

void loo_estimates(const double *out, index_t n, index_t stride, const double *weight,
                   double *est) {
    const int cols[3] = {0, 2, 3};  // elpd_loo, p_loo, looic
    long double N = 0.0L;
    for (index_t i = 0; i < n; ++i) N += weight != nullptr ? weight[i] : 1.0;
    for (int c = 0; c < 3; ++c) {
        const double *x = out + cols[c] * stride;
        long double sum = 0.0L;
        for (index_t i = 0; i < n; ++i) sum += (weight != nullptr ? weight[i] : 1.0) * static_cast<long double>(x[i]);
        const long double m = sum / N;
        long double ss = 0.0L;
        for (index_t i = 0; i < n; ++i) {
            const long double dv = static_cast<long double>(x[i]) - m;
            ss += (weight != nullptr ? weight[i] : 1.0) * dv * dv;
        }
        est[c] = static_cast<double>(sum);
        est[3 + c] = N > 1.0L ? static_cast<double>(std::sqrt(N * (ss / (N - 1.0L))))
                              : std::numeric_limits<double>::quiet_NaN();
    }
}

bool reff_valid(const double *reff, index_t n) {
    for (index_t i = 0; i < n; ++i)
        if (!(reff[i] > 0.0) || !std::isfinite(reff[i])) return false;
    return true;
}

}  // namespace qv

extern "C" {

void psisloo_(const int *ndraws, const int *nobs, const double *ll, const int *nchains,
              const int *wantreff, double *reff, const double *zn, const int *nz, double *out,
              int *info) {
    *info = 1;
    const qv::index_t S = *ndraws, n = *nobs, c = *nchains;
    if (S < 2 || n < 0 || c < 1 || S % c != 0 || *nz < 2) return;
    if (*wantreff == 0 && !qv::reff_valid(reff, n)) return;
    try {
        qv::PsisWork w;
        qv::index_t nbad = 0;
        for (qv::index_t i = 0; i < n; ++i)
            if (!qv::psis_loo_obs(ll + i * S, S, c, *wantreff != 0, reff + i, zn, *nz, w, out + i,
                                  n))
                ++nbad;
        *info = nbad > 0 ? 3 : 0;
    } catch (...) {
        *info = 2;
    }
}

void loosummary_(const int *nobs, const double *table, const int *hasweight,
                 const double *weight, double *est, int *info) {
    *info = 1;
    const qv::index_t n = *nobs;
    if (n < 0) return;
    const bool w = *hasweight != 0;
    if (w)
        for (qv::index_t i = 0; i < n; ++i)
            if (!(weight[i] > 0.0) || !std::isfinite(weight[i])) return;
    qv::loo_estimates(table, n, n, w ? weight : nullptr, est);
    *info = 0;
}

}  // extern "C"
