// Per-draw predictions and their summaries; see predict.h.
//
// The work is cell by cell (a unit at one time), draws along the arrays:
// the values of a cell at every draw, then their mean, median and
// interval.  Two things keep it fast while every result stays what the
// plain loops give, bit for bit:
//
// - Four-lane kernels (AVX2, with the exponential of batchmath_avx2.h)
//   make the values, add them up and find their extremes.  Every value
//   takes the plain loops' operations in their order (elementwise IEEE
//   operations are exact in any lane), and the mean keeps its four
//   interleaved sums (lane k sums the draws d = k mod 4).
//   The survival's exponentials skip exp4()'s range check where the bounds
//   of their arguments put every lane on the kernel's table path.
// - Draws that repeat the draw before in every coefficient (a Metropolis
//   step that moved nothing) give that draw's values again.  When many do,
//   the values are made once per run of equal draws: the predictors, the
//   baseline and the cells take the distinct draws only; the mean runs over
//   every draw in order (gathered through the run of each draw), and the
//   order statistics count each distinct value as often as it occurs.
//   Otherwise a row whose draws repeat the draw before in the baseline and
//   both of its predictors (a step that moved only coefficients the row
//   does not see) takes its distinct draws in the same way, four cells at a
//   time, the runs expanded by permutes of four consecutive entries.
// - A time whose baseline is that of an earlier time at every draw takes
//   that time's results.
#include "model/predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "model/batchmath.h"
#include "model/batchmath_avx2.h"
#include "model/checks.h"
#include "model/evaluator.h"
#include "model/modelargs.h"
#include "model/obsterms.h"
#include "quorvane.h"

namespace qv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool have_avx2() {
#ifdef QV_BATCH_AVX2
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

// What the summaries need of a cell's n values: the value at d goes to
// lane d mod 4 for d < n - n mod 4 (the body, which the four-lane kernels
// take) and to lane 0 after that (the tail).  Per lane the sum from 0.0,
// the smallest and the largest (v < lo ? v : lo, v > hi ? v : hi in
// order), and whether a NaN was seen.
struct Scan {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    double lo[4] = {kInf, kInf, kInf, kInf};
    double hi[4] = {-kInf, -kInf, -kInf, -kInf};
    bool nan = false;
    void add(int k, double v) {
        s[k] += v;
        nan |= v != v;
        lo[k] = v < lo[k] ? v : lo[k];
        hi[k] = v > hi[k] ? v : hi[k];
    }
};

#ifdef QV_BATCH_AVX2
// A Scan of four lanes in registers.
struct Scan4 {
    __m256d s, lo, hi, nan;
    __attribute__((target("avx2"))) Scan4()
        : s(_mm256_setzero_pd()), lo(_mm256_set1_pd(kInf)), hi(_mm256_set1_pd(-kInf)),
          nan(_mm256_setzero_pd()) {}
    // min_pd(y, lo) is y < lo ? y : lo and max_pd(y, hi) is y > hi ? y : hi,
    // as in Scan::add().
    __attribute__((target("avx2"))) void add(__m256d y) {
        s = _mm256_add_pd(s, y);
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(y, y, _CMP_UNORD_Q));
        lo = _mm256_min_pd(y, lo);
        hi = _mm256_max_pd(y, hi);
    }
    __attribute__((target("avx2"))) void store(Scan &sc) const {
        _mm256_storeu_pd(sc.s, s);
        _mm256_storeu_pd(sc.lo, lo);
        _mm256_storeu_pd(sc.hi, hi);
        sc.nan = _mm256_movemask_pd(nan) != 0;
    }
};
#endif

// Runs of equal draws: draw d of the n draws is distinct draw of_[d] of
// the m, which occurs times_[j] times (consecutively).  Empty: no runs
// taken (each draw its own).
struct Runs {
    index_t n = 0, m = 0;
    std::vector<int> of, times;
    // (the runs of a unit) the first draw of each run, and per block of
    // four draws d = 4b .. 4b + 3, of[d] << 3 | the three steps of of[]
    // within the block (bit k: of[d + k + 1] - of[d + k])
    std::vector<int> start, blocks;
    bool on() const { return !of.empty(); }
};

// vpermps controls: lane k of the block takes a[of[d] + offset k], the
// offsets running up by the steps of the block's code (its low three bits).
alignas(32) const int kSteps[8][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 2, 3, 2, 3}, {0, 1, 0, 1, 2, 3, 2, 3},
    {0, 1, 2, 3, 4, 5, 4, 5}, {0, 1, 0, 1, 0, 1, 2, 3}, {0, 1, 2, 3, 2, 3, 4, 5},
    {0, 1, 0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}};

#ifdef QV_BATCH_AVX2
// x[j0 + offset k] in lane k, the offsets of ctl (a row of kSteps).
__attribute__((target("avx2"), always_inline)) inline __m256d stepped(const double *x, int j0,
                                                                     __m256i ctl) {
    return _mm256_castps_pd(
        _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(x + j0)), ctl));
}

// y[4b + k] = x[j0 + offset k] for the blocks b < nb and their codes.
__attribute__((target("avx2"))) void expand_steps_avx2(const double *x, const int *blocks,
                                                       index_t nb, double *y) {
    for (index_t b = 0; b < nb; ++b) {
        const int code = blocks[b];
        const __m256i ctl =
            _mm256_load_si256(reinterpret_cast<const __m256i *>(kSteps[code & 7]));
        _mm256_storeu_pd(y + 4 * b, stepped(x, code >> 3, ctl));
    }
}

// acc[4b + k] = acc[4b + k] + a[j0 + offset k] for the blocks b < nb.
__attribute__((target("avx2"))) void add_runs_avx2(const double *a, const int *blocks,
                                                   index_t nb, double *acc) {
    for (index_t b = 0; b < nb; ++b) {
        const int code = blocks[b];
        const __m256i ctl =
            _mm256_load_si256(reinterpret_cast<const __m256i *>(kSteps[code & 7]));
        _mm256_storeu_pd(acc + 4 * b,
                         _mm256_add_pd(_mm256_loadu_pd(acc + 4 * b), stepped(a, code >> 3, ctl)));
    }
}

// The lane sums of the body of k (1 to 4) cells whose distinct values are
// a[c] (each readable three entries past its m), drawn through ru: lane
// d mod 4 adds a[c][of[d]] in the order of d, as Scan::add() does.
__attribute__((target("avx2"))) void sums_runs_avx2(const double *const *a, int k,
                                                    const Runs &ru, Scan *sc) {
    const index_t nb = ru.n / 4;
    const int *blk = ru.blocks.data();
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double *a0 = a[0], *a1 = a[k > 1 ? 1 : 0], *a2 = a[k > 2 ? 2 : 0], *a3 = a[k > 3 ? 3 : 0];
    for (index_t b = 0; b < nb; ++b) {
        const int code = blk[b], j0 = code >> 3;
        const __m256i ctl =
            _mm256_load_si256(reinterpret_cast<const __m256i *>(kSteps[code & 7]));
        s0 = _mm256_add_pd(s0, stepped(a0, j0, ctl));
        s1 = _mm256_add_pd(s1, stepped(a1, j0, ctl));
        s2 = _mm256_add_pd(s2, stepped(a2, j0, ctl));
        s3 = _mm256_add_pd(s3, stepped(a3, j0, ctl));
    }
    const __m256d sv[4] = {s0, s1, s2, s3};
    for (int c = 0; c < k; ++c) _mm256_storeu_pd(sc[c].s, sv[c]);
}
#endif

// y[i] = x[of[i]] for i = 0 .. n-1, where of[] is non-decreasing by steps of
// 0 or 1 and blocks holds its codes as Runs::blocks does (x readable three
// entries past of[n - 1]).
void expand_steps(const double *x, const int *of, const int *blocks, index_t n, double *y) {
    index_t i = 0;
#ifdef QV_BATCH_AVX2
    if (have_avx2()) {
        expand_steps_avx2(x, blocks, n / 4, y);
        i = n - n % 4;
    }
#endif
    for (; i < n; ++i) y[i] = x[of[i]];
}

// acc[d] = acc[d] + a[of[d]] for every draw d of ru (a readable three entries
// past its m).
void add_runs(const double *a, const Runs &ru, double *acc) {
    const index_t n = ru.n;
    index_t d = 0;
#ifdef QV_BATCH_AVX2
    if (have_avx2()) {
        add_runs_avx2(a, ru.blocks.data(), n / 4, acc);
        d = n - n % 4;
    }
#endif
    for (; d < n; ++d) acc[d] = acc[d] + a[ru.of[d]];
}

// The lane sums (Scan::s) of k cells as sums_runs_avx2() takes them, the
// tail of the draws (after the body) included.
void sums_runs(const double *const *a, int k, const Runs &ru, Scan *sc) {
    const index_t n = ru.n, n4 = n - n % 4;
    const int *of = ru.of.data();
    index_t d0 = 0;
#ifdef QV_BATCH_AVX2
    if (have_avx2()) {
        sums_runs_avx2(a, k, ru, sc);
        d0 = n4;
    }
#endif
    for (int c = 0; c < k; ++c) {
        if (d0 == 0) std::fill(sc[c].s, sc[c].s + 4, 0.0);
        for (index_t d = d0; d < n4; ++d) sc[c].s[d & 3] += a[c][of[d]];
        for (index_t d = n4; d < n; ++d) sc[c].s[0] += a[c][of[d]];
    }
}

#ifdef QV_BATCH_AVX2
// The body [0, n4) of the scan of a[of[d]], four gathered values at a time.
__attribute__((target("avx2"))) void scan_runs_avx2(const double *a, const int *of, index_t n4,
                                                    Scan &sc) {
    Scan4 s4;
    for (index_t d = 0; d < n4; d += 4)
        s4.add(_mm256_i32gather_pd(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(of + d)),
                                   8));
    s4.store(sc);
}
#endif

// The scan of the n values a[of[d]] (d = 0 .. n), the whole of it.
void scan_runs(const double *a, const Runs &runs, Scan &sc) {
    const index_t n = runs.n, n4 = n - n % 4;
    const int *of = runs.of.data();
    index_t d = 0;
#ifdef QV_BATCH_AVX2
    if (have_avx2()) {
        scan_runs_avx2(a, of, n4, sc);
        d = n4;
    }
#endif
    for (; d < n4; ++d) sc.add(static_cast<int>(d & 3), a[of[d]]);
    for (; d < n; ++d) sc.add(0, a[of[d]]);
}

// Order statistics of the values x (n entries, no NaN, smallest lo and
// largest hi; entry j taken times[j] times when times is not null, in
// all N entries) at the 0-based ranks r[0..m), written to out[0..m).  The
// values are counted into equal-width buckets between the smallest and the
// largest (a bucket index is a monotone function of the value, so every
// rank falls in a known bucket), and only the few buckets that hold a
// wanted rank are ordered, each holding its values in the order of x (with
// times, as often as they occur).  x is left as it was; work holds N
// entries.
class RankSelect {
public:
    static constexpr index_t kBuckets = 4096;
    void operator()(const double *x, const int *times, index_t n, index_t N, const index_t *r,
                    int m, double *out, double *work, double lo, double hi) {
        const double scale = static_cast<double>(kBuckets) / (hi - lo);
        if (!(hi > lo) || !std::isfinite(scale) || !std::isfinite(hi - lo)) {
            if (!(hi > lo)) {
                for (int k = 0; k < m; ++k) out[k] = lo;
                return;
            }
            if (times) {
                for (index_t j = 0, i = 0; j < n; ++j)
                    for (int t = 0; t < times[j]; ++t) work[i++] = x[j];
            } else {
                std::copy(x, x + n, work);
            }
            for (int k = 0; k < m; ++k) {
                std::nth_element(work, work + r[k], work + N);
                out[k] = work[r[k]];
            }
            return;
        }
        std::fill(count_, count_ + kBuckets, 0u);
        const bool vec = have_avx2();
        index_t i0 = 0;
#ifdef QV_BATCH_AVX2
        if (vec) {
            if (static_cast<index_t>(bix_.size()) < n) bix_.resize(static_cast<std::size_t>(n));
            i0 = count_avx2(x, times, n, lo, scale, count_, bix_.data());
        }
#endif
        const index_t counted = i0;
        for (index_t i = i0; i < n; ++i)
            count_[bucket(x[i], lo, scale)] += times ? static_cast<std::uint32_t>(times[i]) : 1u;
        // the bucket of every wanted rank and the rank within it, in one
        // sweep over the buckets with the ranks in increasing order
        int order[8];
        for (int k = 0; k < m; ++k) {
            int j = k;
            for (; j > 0 && r[order[j - 1]] > r[k]; --j) order[j] = order[j - 1];
            order[j] = k;
        }
        index_t want[8], within[8], start[8], fill[8];
        {
            index_t cum = 0, b = 0;
            for (int j = 0; j < m; ++j) {
                const int k = order[j];
                // eight buckets at a time while all of them lie below the
                // rank (the counts add up in a tree, off the chain of cum)
                for (; b + 8 <= kBuckets; b += 8) {
                    const std::uint32_t *c = count_ + b;
                    const index_t s8 = static_cast<index_t>(((c[0] + c[1]) + (c[2] + c[3])) +
                                                            ((c[4] + c[5]) + (c[6] + c[7])));
                    if (cum + s8 > r[k]) break;
                    cum += s8;
                }
                while (cum + static_cast<index_t>(count_[b]) <= r[k]) cum += count_[b++];
                want[k] = b;
                within[k] = r[k] - cum;
            }
        }
        // every wanted bucket gets a region of work as long as its count
        int nslot = 0;
        for (int k = 0; k < m; ++k) {
            const index_t b = want[k];
            if (slot_[b] < 0) {
                start[nslot] = nslot == 0 ? 0 : start[nslot - 1] + count_[want_[nslot - 1]];
                fill[nslot] = start[nslot];
                want_[nslot] = b;
                slot_[b] = static_cast<signed char>(nslot++);
            }
        }
        i0 = 0;
#ifdef QV_BATCH_AVX2
        if (vec) i0 = gather_avx2(x, times, counted, nslot, fill, work);
#endif
        for (index_t i = i0; i < n; ++i) {
            const int sl = slot_[bucket(x[i], lo, scale)];
            if (sl >= 0) put(work, fill[sl], x[i], times ? times[i] : 1);
        }
        for (int k = 0; k < m; ++k) {
            const int sl = slot_[want[k]];
            double *w = work + start[sl];
            std::nth_element(w, w + within[k], w + count_[want[k]]);
            out[k] = w[within[k]];
        }
        for (int j = 0; j < nslot; ++j) slot_[want_[j]] = -1;
    }

    RankSelect() { std::fill(slot_, slot_ + kBuckets, static_cast<signed char>(-1)); }

private:
    static index_t bucket(double v, double lo, double scale) {
        const index_t b = static_cast<index_t>((v - lo) * scale);
        return b < kBuckets ? b : kBuckets - 1;
    }
    static void put(double *work, index_t &fill, double v, int times) {
        for (int t = 0; t < times; ++t) work[fill++] = v;
    }
#ifdef QV_BATCH_AVX2
    // The buckets of four values by the operations of bucket(): (v - lo)
    // scale lies in [0, kBuckets (1 + 2^-51)], so that truncation to 32 bits
    // is truncation to 64.  Both return where they stopped.
    __attribute__((target("avx2"))) static __m128i bucket4(__m256d v, __m256d lo,
                                                           __m256d scale) {
        const __m128i b = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(v, lo), scale));
        return _mm_min_epi32(b, _mm_set1_epi32(static_cast<int>(kBuckets - 1)));
    }
    // The buckets of x into bix, eight at a time, and then counted: in two
    // loops, since loads of bix right after its vector stores wait for them
    // (three times slower).
    __attribute__((target("avx2"))) static index_t count_avx2(const double *x, const int *times,
                                                              index_t n, double lo,
                                                              double scale,
                                                              std::uint32_t *count,
                                                              std::uint16_t *bix) {
        const __m256d vlo = _mm256_set1_pd(lo), vscale = _mm256_set1_pd(scale);
        index_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m128i b0 = bucket4(_mm256_loadu_pd(x + i), vlo, vscale);
            const __m128i b1 = bucket4(_mm256_loadu_pd(x + i + 4), vlo, vscale);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(bix + i), _mm_packus_epi32(b0, b1));
        }
        if (times) {
            for (index_t k = 0; k < i; ++k) count[bix[k]] += static_cast<std::uint32_t>(times[k]);
        } else {
            for (index_t k = 0; k < i; ++k) ++count[bix[k]];
        }
        return i;
    }
    // The values of the wanted buckets into their regions, in the order of x,
    // by their buckets in bix, sixteen at a time.
    __attribute__((target("avx2"))) index_t gather_avx2(const double *x, const int *times,
                                                        index_t n, int nslot, index_t *fill,
                                                        double *work) const {
        const std::uint16_t *bix = bix_.data();
        __m256i wb[8];
        for (int j = 0; j < nslot; ++j) wb[j] = _mm256_set1_epi16(static_cast<short>(want_[j]));
        index_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bix + i));
            __m256i hit = _mm256_cmpeq_epi16(b, wb[0]);
            for (int j = 1; j < nslot; ++j) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi16(b, wb[j]));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
            while (mask) {
                const int k = __builtin_ctz(mask) / 2;  // two mask bits per value
                mask &= mask - 1;
                mask &= mask - 1;
                put(work, fill[slot_[bix[i + k]]], x[i + k], times ? times[i + k] : 1);
            }
        }
        return i;
    }
#endif
    std::uint32_t count_[kBuckets];
    index_t want_[8];
    signed char slot_[kBuckets];
    std::vector<std::uint16_t> bix_;  // the bucket of every value (four-lane path)
};

// R's quantiles of type 7 of N values (see RankSelect for x, times and n;
// no NaN, smallest lo and largest hi) at probabilities p[0..3): with
// index = 1 + (N - 1) p, lo and hi its floor and ceiling,
// (1 - h) x_(lo) + h x_(hi) with h = index - lo, unless index is whole or
// the two order statistics agree.
void quantiles7(const double *x, const int *times, index_t n, index_t N, const double *p,
                double *q, double *work, RankSelect &select, double lo, double hi) {
    index_t ranks[6];
    double idx[3], flo[3], stats[6];
    for (int k = 0; k < 3; ++k) {
        idx[k] = 1.0 + static_cast<double>(N - 1) * p[k];
        flo[k] = std::floor(idx[k]);
        ranks[2 * k] = static_cast<index_t>(flo[k]) - 1;
        ranks[2 * k + 1] = static_cast<index_t>(std::ceil(idx[k])) - 1;
    }
    select(x, times, n, N, ranks, 6, stats, work, lo, hi);
    for (int k = 0; k < 3; ++k) {
        const double qlo = stats[2 * k], qhi = stats[2 * k + 1];
        if (!(idx[k] > flo[k]) || qhi == qlo) {
            q[k] = qlo;
        } else {
            const double h = idx[k] - flo[k];
            q[k] = (1.0 - h) * qlo + h * qhi;
        }
    }
}

// The values of one cell at every draw, by kind:
//   Cure         exp(-theta)
//   Survival     exp(-w), w = theta (1 - exp(-(eel base)))
//   Susceptible  exp(-(eel base))
//   Product      eel base (cumulative hazard, hazard)
//   Copy         x (a linear predictor)
// made into v (Store), made into v and scanned (Scan: the body into sc), or
// added to v (Add: v[d] = v[d] + value).  Every value takes the operations
// of the plain loops over exp_batch() in their order; the four-lane kernels
// run them lane by lane, with batch::exp4() for exp_batch().  Survival
// takes two passes, w into v (or tmp, for Add) and then its exponential,
// which is faster than both exponentials in one loop.
enum class Kind { Cure, Survival, Susceptible, Product, Copy };
enum class Mode { Store, Scan, Add };

struct CellIn {
    const double *theta, *eel, *base, *x;
    double *tmp;  // n entries (Survival, Add)
    // every eel[d] base[d] lies on the table path of batch::exp4_table()
    // (see in_table()), so that the kernels skip exp4()'s check
    bool table = false;
};

// The arguments of the table path of batch::exp4_table(), where it is exp():
// 2^-54 <= |x| < 512.
constexpr double kTableLo = 0x1p-54, kTableHi = 512.0;

// The smallest and largest of values (NaN noted apart).
struct Bounds {
    double lo = kInf, hi = -kInf;
    bool nan = false;
    void add(double v) {
        nan |= v != v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    bool in_table() const { return !nan && lo >= kTableLo && hi < kTableHi; }
};

Bounds bounds_of(const double *a, index_t n) {
    Bounds b;
    for (index_t d = 0; d < n; ++d) b.add(a[d]);
    return b;
}

// Whether every product a b of a in [ea.lo, ea.hi] and b in [eb.lo, eb.hi]
// (no NaN, none negative) lies on the table path: rounding is monotone, so
// that the products of the bounds bound the rounded products.
bool products_in_table(const Bounds &ea, const Bounds &eb) {
    if (ea.nan || eb.nan || !(ea.lo >= 0.0) || !(eb.lo >= 0.0)) return false;
    return ea.lo * eb.lo >= kTableLo && ea.hi * eb.hi < kTableHi;
}

inline double w1(const CellIn &in, index_t d) {
    return in.theta[d] * obs::cdf(std::exp(obs::neg_cumhaz(in.eel[d], in.base[d])));
}

template <Kind K>
inline double value1(const CellIn &in, index_t d) {
    switch (K) {
        case Kind::Cure: return std::exp(-in.theta[d]);
        case Kind::Survival: return std::exp(-w1(in, d));
        case Kind::Susceptible: return std::exp(obs::neg_cumhaz(in.eel[d], in.base[d]));
        case Kind::Product: return in.eel[d] * in.base[d];
        case Kind::Copy: return in.x[d];
    }
    return 0.0;
}

#ifdef QV_BATCH_AVX2
// (Always inlined into the cell loops, as exp4() is.)  Table: the survival's
// -w are known to lie on the table path.
template <Kind K, bool Table>
__attribute__((target("avx2,fma"), always_inline)) inline __m256d value4(const CellIn &in,
                                                                        index_t d) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    switch (K) {
        case Kind::Cure:
            return batch::exp4(_mm256_xor_pd(_mm256_loadu_pd(in.theta + d), sign));
        case Kind::Survival: {  // from w in tmp
            const __m256d x = _mm256_xor_pd(_mm256_loadu_pd(in.tmp + d), sign);
            return Table ? batch::exp4_table<true>(x) : batch::exp4(x);
        }
        case Kind::Susceptible:
            return batch::exp4(_mm256_xor_pd(
                _mm256_mul_pd(_mm256_loadu_pd(in.eel + d), _mm256_loadu_pd(in.base + d)), sign));
        case Kind::Product:
            return _mm256_mul_pd(_mm256_loadu_pd(in.eel + d), _mm256_loadu_pd(in.base + d));
        case Kind::Copy: return _mm256_loadu_pd(in.x + d);
    }
    return _mm256_setzero_pd();
}

// w of the survival into w[0..n4), and its bounds into wb.  Table: every
// eel base is known to lie on the table path.
template <bool Table>
__attribute__((target("avx2,fma"))) void survival_w_avx2(const CellIn &in, index_t n4,
                                                         double *w, Bounds &wb) {
    const __m256d sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1.0);
    __m256d lo = _mm256_set1_pd(kInf), hi = _mm256_set1_pd(-kInf), nan = _mm256_setzero_pd();
#pragma GCC unroll 2
    for (index_t d = 0; d < n4; d += 4) {
        const __m256d x = _mm256_xor_pd(
            _mm256_mul_pd(_mm256_loadu_pd(in.eel + d), _mm256_loadu_pd(in.base + d)), sign);
        const __m256d e = Table ? batch::exp4_table<true>(x) : batch::exp4(x);
        const __m256d y = _mm256_mul_pd(_mm256_loadu_pd(in.theta + d), _mm256_sub_pd(one, e));
        _mm256_storeu_pd(w + d, y);
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(y, y, _CMP_UNORD_Q));
        lo = _mm256_min_pd(y, lo);
        hi = _mm256_max_pd(y, hi);
    }
    alignas(32) double l[4], h[4];
    _mm256_store_pd(l, lo);
    _mm256_store_pd(h, hi);
    wb.nan = _mm256_movemask_pd(nan) != 0;
    wb.lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    wb.hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

// The body [0, n4) of a cell, n4 a multiple of 4.
template <Kind K, Mode M, bool Table = false>
__attribute__((target("avx2,fma"))) void cell_avx2(const CellIn &in, index_t n4, double *v,
                                                   Scan *sc) {
    Scan4 s4;
#pragma GCC unroll 2
    for (index_t d = 0; d < n4; d += 4) {
        const __m256d y = value4<K, Table>(in, d);
        if (M == Mode::Add) {
            _mm256_storeu_pd(v + d, _mm256_add_pd(_mm256_loadu_pd(v + d), y));
        } else {
            _mm256_storeu_pd(v + d, y);
            if (M == Mode::Scan) s4.add(y);
        }
    }
    if (M == Mode::Scan) s4.store(*sc);
}

// The scan of n4 values already made.
__attribute__((target("avx2"))) void scan_avx2(const double *a, index_t n4, Scan &sc) {
    Scan4 s4;
    for (index_t d = 0; d < n4; d += 4) s4.add(_mm256_loadu_pd(a + d));
    s4.store(sc);
}
#endif

// The cell's n values (see Kind and Mode); with Mode::Scan, sc receives the
// scan of the body [0, n - n mod 4) only.
template <Kind K, Mode M>
void cell(CellIn in, index_t n, double *v, Scan *sc) {
    const index_t n4 = n - n % 4;
    index_t d = 0;
    if (K == Kind::Survival && M != Mode::Add) in.tmp = v;  // w in place
#ifdef QV_BATCH_AVX2
    const bool vec = K == Kind::Product || K == Kind::Copy ? have_avx2() : exp_batch_vectorised();
    if (vec) {
        if (K == Kind::Survival) {
            // both exponentials without exp4()'s check where their
            // arguments are known to lie on its table path
            Bounds wb;
            if (in.table)
                survival_w_avx2<true>(in, n4, in.tmp, wb);
            else
                survival_w_avx2<false>(in, n4, in.tmp, wb);
            if (wb.in_table())
                cell_avx2<K, M, true>(in, n4, v, sc);
            else
                cell_avx2<K, M>(in, n4, v, sc);
        } else {
            cell_avx2<K, M>(in, n4, v, sc);
        }
        d = n4;
    }
#endif
    for (; d < n4; ++d) {
        const double y = value1<K>(in, d);
        if (M == Mode::Add) {
            v[d] = v[d] + y;
        } else {
            v[d] = y;
            if (M == Mode::Scan) sc->add(static_cast<int>(d & 3), y);
        }
    }
    for (; d < n; ++d) {
        const double y = value1<K>(in, d);
        if (M == Mode::Add) v[d] = v[d] + y; else v[d] = y;
    }
}

template <Mode M>
void cell_of(Kind k, const CellIn &in, index_t n, double *v, Scan *sc) {
    switch (k) {
        case Kind::Cure: cell<Kind::Cure, M>(in, n, v, sc); break;
        case Kind::Survival: cell<Kind::Survival, M>(in, n, v, sc); break;
        case Kind::Susceptible: cell<Kind::Susceptible, M>(in, n, v, sc); break;
        case Kind::Product: cell<Kind::Product, M>(in, n, v, sc); break;
        case Kind::Copy: cell<Kind::Copy, M>(in, n, v, sc); break;
    }
}

void scan(const double *a, index_t n4, Scan &sc) {
#ifdef QV_BATCH_AVX2
    if (have_avx2()) {
        scan_avx2(a, n4, sc);
        return;
    }
#endif
    for (index_t d = 0; d < n4; ++d) sc.add(static_cast<int>(d & 3), a[d]);
}

Kind kind_of(PredictWhat w) {
    switch (w) {
        case PredictWhat::cure: return Kind::Cure;
        case PredictWhat::survival: return Kind::Survival;
        case PredictWhat::susceptible: return Kind::Susceptible;
        case PredictWhat::lp: return Kind::Copy;
        default: return Kind::Product;
    }
}

// The runs of equal draws of dr (equal bits in every coefficient), kept
// only when they save at least a quarter of the draws; then cd holds the
// distinct draws (their coefficients in store) and runs maps the draws.
void find_runs(const PredictData &pd, const CoefDraws &dr, Runs &runs, CoefDraws &cd,
               std::vector<double> &store) {
    const index_t nd = dr.ndraws;
    struct Block {
        const double *c;
        index_t k;
    };
    const Block blocks[5] = {{dr.phi, pd.nphi},     {dr.beta, pd.nbeta}, {dr.gamma, pd.ngamma},
                             {dr.acure, pd.nacure}, {dr.alat, pd.nalat}};
    auto same = [&](index_t d) {  // draw d equals draw d - 1
        for (const Block &b : blocks)
            for (index_t j = 0; j < b.k; ++j)
                if (std::memcmp(b.c + d + j * nd, b.c + d - 1 + j * nd, sizeof(double)) != 0)
                    return false;
        return true;
    };
    index_t m = nd > 0 ? 1 : 0;
    for (index_t d = 1; d < nd; ++d) m += !same(d);
    if (4 * m > 3 * nd) return;
    runs.n = nd;
    runs.m = m;
    runs.of.resize(static_cast<std::size_t>(nd));
    runs.times.assign(static_cast<std::size_t>(m), 0);
    index_t j = -1;
    for (index_t d = 0; d < nd; ++d) {
        if (d == 0 || !same(d)) ++j;
        runs.of[d] = static_cast<int>(j);
        ++runs.times[j];
    }
    index_t total = 0;
    for (const Block &b : blocks) total += b.k;
    store.resize(static_cast<std::size_t>(std::max<index_t>(total * m, 1)));
    double *p = store.data();
    const double **dst[5] = {&cd.phi, &cd.beta, &cd.gamma, &cd.acure, &cd.alat};
    for (int b = 0; b < 5; ++b) {
        *dst[b] = p;
        for (index_t c = 0; c < blocks[b].k; ++c)
            for (index_t d = 0; d < nd; ++d) p[runs.of[d] + c * m] = blocks[b].c[d + c * nd];
        p += blocks[b].k * m;
    }
    cd.ndraws = m;
}

}  // namespace

index_t predict_cells(const PredictData &pd) {
    switch (pd.what) {
        case PredictWhat::cure: return 1;
        case PredictWhat::lp: return 2;
        default: return pd.ntimes;
    }
}

bool predict_valid(const PredictData &pd, index_t ndraws) {
    const int w = static_cast<int>(pd.what);
    if (w < 1 || w > 6 || ndraws < 1 || pd.nrows < 0 || pd.nphi < 0 || pd.nbeta < 0 ||
        pd.ngamma < 0 || pd.nacure < 0 || pd.nalat < 0 || pd.nbins < 1 || pd.ntimes < 0 ||
        pd.nunits < 0)
        return false;
    for (index_t t = 0; t < pd.ntimes; ++t)
        if (pd.timebin[t] < 0 || pd.timebin[t] > pd.nbins + 1) return false;
    for (index_t i = 0; i < pd.nrows; ++i)
        if (pd.unit[i] < 1 || pd.unit[i] > pd.nunits) return false;
    return true;
}

void predict_draws(const PredictData &pd, const CoefDraws &draws, bool summarise, double level,
                   double *out) {
    // the distinct draws, when runs of equal draws save enough
    Runs runs;
    CoefDraws cd;
    std::vector<double> store;
    find_runs(pd, draws, runs, cd, store);
    const CoefDraws &dr = runs.on() ? cd : draws;
    const index_t nd = dr.ndraws, nall = draws.ndraws, nrows = pd.nrows, ncell = predict_cells(pd);
    const PredictWhat what = pd.what;
    const Kind kind = kind_of(what);
    const bool timed = what != PredictWhat::cure && what != PredictWhat::lp;
    // The cells made (ucell[0..nuc)): a time whose baseline is that of an
    // earlier time at every draw (the same bin of the cumulative baseline,
    // or after the grid end: hazard 0) takes that time's results (cellsrc).
    std::vector<index_t> ucell, cellsrc(static_cast<std::size_t>(ncell), -1);
    {
        // the first time of each bin 0 .. nbins (the hazard: of the end)
        std::vector<index_t> firstof(timed ? static_cast<std::size_t>(pd.nbins + 1) : 0, -1);
        for (index_t t = 0; t < ncell; ++t) {
            if (timed) {
                const index_t b = pd.timebin[t];
                const index_t k = what == PredictWhat::hazard ? (b > pd.nbins ? 0 : -1)
                                                               : std::min<index_t>(b, pd.nbins);
                if (k >= 0) {
                    if (firstof[k] >= 0) {
                        cellsrc[t] = firstof[k];
                        continue;
                    }
                    firstof[k] = t;
                }
            }
            ucell.push_back(t);
        }
    }
    const index_t nuc = static_cast<index_t>(ucell.size());
    // Cells of a chunk: at most about 2^21 values per work array.
    const index_t chunk = std::max<index_t>(1, std::min<index_t>(nuc, (1 << 21) / nd));
    const auto und = static_cast<std::size_t>(nd);
    std::vector<double> base(timed ? und * static_cast<std::size_t>(chunk) : 0);  // C_b or hazard
    std::vector<double> acc(und * static_cast<std::size_t>(chunk)), val(und), tmp(und);
    std::vector<double> ec(und), el(und), eel(und), theta(und);
    // the bounds of eel (of the row at hand) and of each cell's baseline
    Bounds eelb;
    std::vector<Bounds> baseb(timed ? static_cast<std::size_t>(chunk) : 0);
    std::vector<double> work(static_cast<std::size_t>(nall));
    std::vector<double> cb(static_cast<std::size_t>(pd.nbins)), phi(static_cast<std::size_t>(
                                                                     std::max<index_t>(pd.nphi, 1)));
    const SparseDesign bbin(pd.nbins, pd.nphi, pd.bbin, true);
    // the rows of every unit
    std::vector<index_t> first(static_cast<std::size_t>(pd.nunits + 1), 0), rows;
    for (index_t i = 0; i < nrows; ++i) ++first[pd.unit[i]];
    for (index_t u = 0; u < pd.nunits; ++u) first[u + 1] += first[u];
    rows.resize(static_cast<std::size_t>(nrows));
    {
        std::vector<index_t> pos(first.begin(), first.end() - 1);
        for (index_t i = 0; i < nrows; ++i) rows[pos[pd.unit[i] - 1]++] = i;
    }
    // x'c at every draw for row i of a nrows x k design and ndraws x k draws
    auto predictor = [&](const double *X, const double *C, index_t k, index_t i, double *y) {
        for (index_t d = 0; d < nd; ++d) y[d] = +0.0;
        for (index_t j = 0; j < k; ++j) {
            const double x = X[i + j * nrows];
            const double *c = C + j * nd;
            for (index_t d = 0; d < nd; ++d) y[d] = y[d] + c[d] * x;
        }
    };
    // the predictors of row i and their exponentials
    auto predictors = [&](index_t i) {
        predictor(pd.xcure, dr.beta, pd.nbeta, i, ec.data());
        predictor(pd.bcure, dr.acure, pd.nacure, i, tmp.data());
        for (index_t d = 0; d < nd; ++d) ec[d] = ec[d] + tmp[d];
        predictor(pd.zlat, dr.gamma, pd.ngamma, i, el.data());
        predictor(pd.blat, dr.alat, pd.nalat, i, tmp.data());
        for (index_t d = 0; d < nd; ++d) el[d] = el[d] + tmp[d];
        exp_batch(nd, ec.data(), theta.data());
        exp_batch(nd, el.data(), eel.data());
        eelb = bounds_of(eel.data(), nd);
    };
    auto cell_in = [&](index_t c, index_t c0) {
        CellIn in;
        in.theta = theta.data();
        in.eel = eel.data();
        in.base = timed ? base.data() + (c - c0) * nd : nullptr;
        in.x = ucell[c] == 0 ? ec.data() : el.data();
        in.tmp = tmp.data();
        in.table = timed && products_in_table(eelb, baseb[c - c0]);
        return in;
    };
    // whether draw d has the baseline coefficients of draw d - 1, bit for bit
    auto same_phi = [&](index_t d) {
        for (index_t j = 0; j < pd.nphi; ++j)
            if (std::memcmp(dr.phi + d + j * nd, dr.phi + d - 1 + j * nd, sizeof(double)) != 0)
                return false;
        return true;
    };
    // Draw d (d > 0) gives the values of draw d - 1 in every cell when its
    // baseline coefficients and both predictors of the row are those of
    // d - 1, bit for bit.  unit_runs() takes the runs of such draws for
    // the row whose predictors are at hand into ur (with the first draw of
    // each run), when they save enough to pay for the gathers.
    std::vector<unsigned char> phisame(und, 0);
    if (!runs.on())
        for (index_t d = 1; d < nd; ++d) phisame[d] = !timed || same_phi(d);
    // the runs of equal baseline coefficients: draw d takes the baseline of
    // distinct baseline draw pidx[d] (of np), which first occurs at pstart[]
    std::vector<int> pidx, pstart, bat, bblocks;
    std::vector<double> basep;
    index_t np = 0;
    if (timed && !runs.on()) {
        pidx.resize(und);
        for (index_t d = 0; d < nd; ++d) {
            if (d == 0 || !phisame[d]) pstart.push_back(static_cast<int>(d));
            pidx[d] = static_cast<int>(pstart.size()) - 1;
        }
        np = static_cast<index_t>(pstart.size());
        basep.assign(static_cast<std::size_t>(np * chunk + 4), 0.0);  // (3 readable past the end)
    }
    Runs urun;
    std::vector<double> ubase, uval;
    std::vector<Scan> uscan;
    auto unit_runs = [&](index_t n, Runs &ur) {
        if (n >= (index_t{1} << 28)) return false;  // (the block codes hold of[] << 3 in an int)
        auto bitsame = [](const double *a, index_t d) {
            return std::memcmp(a + d, a + d - 1, sizeof(double)) == 0;
        };
        ur.of.resize(static_cast<std::size_t>(n));
        ur.start.clear();
        ur.times.clear();
        for (index_t d = 0; d < n; ++d) {
            if (d == 0 || !(phisame[d] && bitsame(ec.data(), d) && bitsame(el.data(), d))) {
                ur.start.push_back(static_cast<int>(d));
                ur.times.push_back(0);
            }
            ur.of[d] = static_cast<int>(ur.start.size()) - 1;
            ++ur.times.back();
        }
        const auto m = static_cast<index_t>(ur.start.size());
        if (8 * m > 7 * n) {
            ur.of.clear();
            return false;
        }
        ur.n = n;
        ur.m = m;
        ur.blocks.resize(static_cast<std::size_t>(n / 4));
        for (index_t b = 0; b < n / 4; ++b) {
            const int *o = ur.of.data() + 4 * b;
            ur.blocks[b] = o[0] << 3 | (o[1] - o[0]) | (o[2] - o[1]) << 1 | (o[3] - o[2]) << 2;
        }
        if (uval.empty()) {
            // four cells' values, each readable three entries past its end
            uval.assign((und + 4) * 4, 0.0);
            uscan.resize(4);
            if (timed) ubase.resize(und);
        }
        return true;
    };
    // The predictors of urun's distinct draws (in place: the first draw of a
    // run comes at or after its index), and the distinct baseline draw of
    // each (bat, and its codes): a new baseline starts a new run, so that
    // bat[] steps by 0 or 1 and expands as the runs do.  Returns their number.
    auto compact_runs = [&]() {
        const index_t n = urun.m;
        const int *at = urun.start.data();
        for (index_t j = 0; j < n; ++j) {
            ec[j] = ec[at[j]];
            el[j] = el[at[j]];
            theta[j] = theta[at[j]];
            eel[j] = eel[at[j]];
        }
        if (timed) {
            bat.resize(static_cast<std::size_t>(n));
            for (index_t j = 0; j < n; ++j) bat[j] = pidx[at[j]];
            bblocks.resize(static_cast<std::size_t>(n / 4));
            for (index_t b = 0; b < n / 4; ++b) {
                const int *o = bat.data() + 4 * b;
                bblocks[b] = o[0] << 3 | (o[1] - o[0]) | (o[2] - o[1]) << 1 | (o[3] - o[2]) << 2;
            }
        }
        return n;
    };
    const index_t n4 = nall - nall % 4, ncol = pd.nunits * ncell;
    const double probs[3] = {0.5, (1.0 - level) / 2.0, (1.0 + level) / 2.0};
    std::unique_ptr<RankSelect> select(new RankSelect);
    // The summaries of column col, the values a of its (distinct) draws
    // (those of runs ru, when it is on): the mean from the four interleaved
    // sums, the median and the interval.  sc is the scan of the body when
    // every draw is its own (else none).
    // finish() takes the whole scan sc (its lanes over every draw).
    auto finish = [&](const double *a, const Scan &sc, index_t col, const Runs &ru) {
        const int *times = ru.on() ? ru.times.data() : nullptr;
        const int *of = ru.on() ? ru.of.data() : nullptr;
        const index_t nd = ru.on() ? ru.m : nall;
        out[col] = ((sc.s[0] + sc.s[1]) + (sc.s[2] + sc.s[3])) / static_cast<double>(nall);
        double qs[3];
        if (sc.nan) {
            qs[0] = qs[1] = qs[2] = std::numeric_limits<double>::quiet_NaN();
        } else {
            double lo = std::min(std::min(sc.lo[0], sc.lo[1]), std::min(sc.lo[2], sc.lo[3]));
            const double hi = std::max(std::max(sc.hi[0], sc.hi[1]), std::max(sc.hi[2], sc.hi[3]));
            if (lo == 0.0 && !(hi > lo)) {
                // all zero: the first zero met in the order of the lanes
                // (+0.0 or -0.0), as a scan from the first draw finds it
                auto at = [&](index_t d) { return of ? a[of[d]] : a[d]; };
                double l4[4] = {at(0), at(0), at(0), at(0)};
                for (index_t d = 0; d < n4; ++d) l4[d & 3] = at(d) < l4[d & 3] ? at(d) : l4[d & 3];
                for (index_t d = n4; d < nall; ++d) l4[0] = at(d) < l4[0] ? at(d) : l4[0];
                lo = std::min(std::min(l4[0], l4[1]), std::min(l4[2], l4[3]));
            }
            quantiles7(a, times, nd, nall, probs, qs, work.data(), *select, lo, hi);
        }
        for (int q = 0; q < 3; ++q) out[col + (q + 1) * ncol] = qs[q];
        // finite values whose sum overflows (near the largest double): the
        // mean of the values each divided by the count, in draw order
        const double lo4 = std::min(std::min(sc.lo[0], sc.lo[1]), std::min(sc.lo[2], sc.lo[3]));
        const double hi4 = std::max(std::max(sc.hi[0], sc.hi[1]), std::max(sc.hi[2], sc.hi[3]));
        if (!sc.nan && std::isinf(out[col]) && std::isfinite(lo4) && std::isfinite(hi4)) {
            double m = 0.0;
            for (index_t d = 0; d < nall; ++d)
                m += (of ? a[of[d]] : a[d]) / static_cast<double>(nall);
            out[col] = m;
        }
    };
    auto summary = [&](const double *a, Scan *body, index_t col, const Runs &ru) {
        Scan whole;
        Scan &sc = body ? *body : whole;
        if (body) {
            for (index_t d = n4; d < nall; ++d) sc.add(0, a[d]);
        } else {
            scan_runs(a, ru, sc);
        }
        finish(a, sc, col, ru);
    };
    // the draws of column col
    auto draws_out = [&](const double *a, index_t col, const Runs &ru) {
        const int *of = ru.on() ? ru.of.data() : nullptr;
        double *o = out + col * nall;
        if (of) {
            for (index_t d = 0; d < nall; ++d) o[d] = a[of[d]];
        } else {
            std::copy(a, a + nall, o);
        }
    };
    // (c runs over the positions in ucell)
    for (index_t c0 = 0; c0 < nuc; c0 += chunk) {
        const index_t c1 = std::min(nuc, c0 + chunk), nc = c1 - c0;
        if (timed) {
            // per draw: the cumulative baseline (or the baseline hazard) at
            // the chunk's times, cell after cell
            for (index_t d = 0; d < nd; ++d) {
                if (d > 0 && same_phi(d)) {
                    // the baseline of the draw before, whose coefficients it repeats
                    for (index_t t = c0; t < c1; ++t)
                        base[(t - c0) * nd + d] = base[(t - c0) * nd + d - 1];
                    continue;
                }
                for (index_t j = 0; j < pd.nphi; ++j) phi[j] = dr.phi[d + j * nd];
                if (what == PredictWhat::hazard) {
                    for (index_t t = c0; t < c1; ++t) {
                        double s = +0.0;
                        for (index_t j = 0; j < pd.nphi; ++j)
                            s = s + pd.btime[ucell[t] + j * pd.ntimes] * phi[j];
                        base[(t - c0) * nd + d] =
                            pd.timebin[ucell[t]] > pd.nbins ? 0.0 : std::exp(s) * pd.hscale;
                    }
                } else {
                    bbin.product(phi.data(), cb.data());
                    exp_batch(pd.nbins, cb.data(), cb.data());
                    obs::cumulate_bins(pd.nbins, pd.width, cb.data());
                    for (index_t t = c0; t < c1; ++t) {
                        const int b = pd.timebin[ucell[t]];
                        base[(t - c0) * nd + d] =
                            b == 0 ? 0.0 : cb[std::min<index_t>(b, pd.nbins) - 1];
                    }
                }
            }
            for (index_t t = c0; t < c1; ++t) baseb[t - c0] = bounds_of(base.data() + (t - c0) * nd, nd);
            // and once per distinct baseline draw, for the gathers of the
            // units' distinct draws (a smaller array than base)
            for (index_t t = c0; t < c1; ++t)
                for (index_t q = 0; q < np; ++q)
                    basep[(t - c0) * np + q] = base[(t - c0) * nd + pstart[q]];
        }
        for (index_t u = 0; u < pd.nunits; ++u) {
            const index_t r0 = first[u], r1 = first[u + 1];
            if (r1 - r0 == 1) {
                // a unit of one row: its values, summarised cell by cell
                predictors(rows[r0]);
                // its runs of equal values, when every draw is its own
                const bool own = !runs.on() && unit_runs(nd, urun);
                const Runs &ru = own ? urun : runs;
                const index_t n = own ? urun.m : nd;
                if (own) {
                    // the distinct draws' predictors, then four cells at a
                    // time: the values of the distinct draws (from their
                    // baselines), their smallest, largest and NaN, and the
                    // sums over every draw
                    compact_runs();
                    const std::size_t stride = und + 4;
                    for (index_t c = c0; c < c1; c += 4) {
                        const int k = static_cast<int>(std::min<index_t>(4, c1 - c));
                        const double *a[4];
                        for (int j = 0; j < k; ++j) {
                            CellIn in = cell_in(c + j, c0);
                            if (timed) {
                                expand_steps(basep.data() + (c + j - c0) * np, bat.data(),
                                             bblocks.data(), n, ubase.data());
                                in.base = ubase.data();
                            }
                            double *v = uval.data() + j * stride;
                            a[j] = v;
                            if (!summarise) {
                                cell_of<Mode::Store>(kind, in, n, v, nullptr);
                                draws_out(v, u * ncell + ucell[c + j], urun);
                                continue;
                            }
                            Scan &sc = uscan[j];
                            sc = Scan();
                            const index_t n4u = n - n % 4;
                            if (kind == Kind::Copy) {
                                std::copy(in.x, in.x + n, v);
                                scan(v, n4u, sc);
                            } else {
                                cell_of<Mode::Scan>(kind, in, n, v, &sc);
                            }
                            for (index_t d = n4u; d < n; ++d) sc.add(0, v[d]);
                        }
                        if (!summarise) continue;
                        sums_runs(a, k, urun, uscan.data());
                        for (int j = 0; j < k; ++j)
                            finish(a[j], uscan[j], u * ncell + ucell[c + j], urun);
                    }
                    continue;
                }
                for (index_t c = c0; c < c1; ++c) {
                    const index_t col = u * ncell + ucell[c];
                    CellIn in = cell_in(c, c0);
                    if (!summarise) {
                        if (ru.on()) {
                            cell_of<Mode::Store>(kind, in, n, val.data(), nullptr);
                            draws_out(val.data(), col, ru);
                        } else {
                            cell_of<Mode::Store>(kind, in, n, out + col * nall, nullptr);
                        }
                        continue;
                    }
                    Scan sc;
                    const double *a = val.data();
                    if (kind == Kind::Copy) {
                        a = in.x;
                        if (!ru.on()) scan(a, n4, sc);
                    } else if (ru.on()) {
                        cell_of<Mode::Store>(kind, in, n, val.data(), nullptr);
                    } else {
                        cell_of<Mode::Scan>(kind, in, n, val.data(), &sc);
                    }
                    summary(a, ru.on() ? nullptr : &sc, col, ru);
                }
                continue;
            }
            // the average over the unit's rows (none: 0/0) at every draw
            std::fill(acc.begin(), acc.begin() + nc * nd, 0.0);
            for (index_t r = r0; r < r1; ++r) {
                predictors(rows[r]);
                if (!runs.on() && unit_runs(nd, urun)) {
                    // the row's values at its distinct draws, added to every
                    // draw of their runs
                    const index_t n = compact_runs();
                    for (index_t c = c0; c < c1; ++c) {
                        CellIn in = cell_in(c, c0);
                        if (timed) {
                            expand_steps(basep.data() + (c - c0) * np, bat.data(), bblocks.data(),
                                         n, ubase.data());
                            in.base = ubase.data();
                        }
                        cell_of<Mode::Store>(kind, in, n, uval.data(), nullptr);
                        add_runs(uval.data(), urun, acc.data() + (c - c0) * nd);
                    }
                    continue;
                }
                for (index_t c = c0; c < c1; ++c)
                    cell_of<Mode::Add>(kind, cell_in(c, c0), nd, acc.data() + (c - c0) * nd,
                                       nullptr);
            }
            const double count = static_cast<double>(r1 - r0);
            for (index_t k = 0; k < nc * nd; ++k) acc[k] = acc[k] / count;
            for (index_t c = c0; c < c1; ++c) {
                const double *a = acc.data() + (c - c0) * nd;
                const index_t col = u * ncell + ucell[c];
                if (!summarise) {
                    draws_out(a, col, runs);
                    continue;
                }
                Scan sc;
                if (!runs.on()) scan(a, n4, sc);
                summary(a, runs.on() ? nullptr : &sc, col, runs);
            }
        }
    }
    // the cells that repeat an earlier one
    for (index_t t = 0; t < ncell; ++t) {
        if (cellsrc[t] < 0) continue;
        for (index_t u = 0; u < pd.nunits; ++u) {
            const index_t to = u * ncell + t, from = u * ncell + cellsrc[t];
            if (summarise) {
                for (int q = 0; q < 4; ++q) out[to + q * ncol] = out[from + q * ncol];
            } else {
                std::copy(out + from * nall, out + (from + 1) * nall, out + to * nall);
            }
        }
    }
}

}  // namespace qv

extern "C" {

void predictdraws_(QV_PREDICTDRAWS_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    QV_ARGS_OF(a, QV_PREDICTDRAWS_ARGS);
    const qv::ModelData d = qv::model_data(a);
    qv::PredictData pd;
    pd.what = static_cast<qv::PredictWhat>(*what);
    pd.nrows = d.nobs; pd.nphi = d.nphi; pd.nbeta = d.nbeta; pd.ngamma = d.ngamma;
    pd.nacure = d.nacure; pd.nalat = d.nalat;
    pd.xcure = d.xcure; pd.zlat = d.zlat; pd.bcure = d.bcure; pd.blat = d.blat;
    pd.nbins = d.nbins; pd.width = d.width; pd.bbin = d.bbin;
    pd.ntimes = *ntimes; pd.timebin = timebin; pd.btime = btime; pd.hscale = *hscale;
    pd.nunits = *nunits; pd.unit = unit;
    *info = 1;
    if (!qv::predict_valid(pd, *ndraws) || !(*level > 0.0 && *level < 1.0)) return;
    if (!qv::check_model_data(pd)) return;
    const qv::CoefDraws dr = qv::coef_draws(a);
    try {
        qv::predict_draws(pd, dr, *summarise != 0, *level, out);
        *info = 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
