// Summaries of draws: the kernels of the runs, the order statistics by
// bucket counts and the summaries of a cell; see summaries.h.
#include "post/summaries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qv {

bool have_avx2() {
#ifdef QV_DRAWS_AVX2
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

namespace {

// vpermps controls: lane k of the block takes a[of[d] + offset k], the
// offsets running up by the steps of the block's code (its low three bits).
alignas(32) const int kSteps[8][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 2, 3, 2, 3}, {0, 1, 0, 1, 2, 3, 2, 3},
    {0, 1, 2, 3, 4, 5, 4, 5}, {0, 1, 0, 1, 0, 1, 2, 3}, {0, 1, 2, 3, 2, 3, 4, 5},
    {0, 1, 0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}};

#ifdef QV_DRAWS_AVX2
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

#ifdef QV_DRAWS_AVX2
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

#ifdef QV_DRAWS_AVX2
// The scan of n4 values already made.
__attribute__((target("avx2"))) void scan_avx2(const double *a, index_t n4, Scan &sc) {
    Scan4 s4;
    for (index_t d = 0; d < n4; d += 4) s4.add(_mm256_loadu_pd(a + d));
    s4.store(sc);
}
#endif

}  // namespace

void expand_steps(const double *x, const int *of, const int *blocks, index_t n, double *y) {
    index_t i = 0;
#ifdef QV_DRAWS_AVX2
    if (have_avx2()) {
        expand_steps_avx2(x, blocks, n / 4, y);
        i = n - n % 4;
    }
#endif
    for (; i < n; ++i) y[i] = x[of[i]];
}

void add_runs(const double *a, const Runs &ru, double *acc) {
    const index_t n = ru.n;
    index_t d = 0;
#ifdef QV_DRAWS_AVX2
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
#ifdef QV_DRAWS_AVX2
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

void scan_runs(const double *a, const Runs &runs, Scan &sc) {
    const index_t n = runs.n, n4 = n - n % 4;
    const int *of = runs.of.data();
    index_t d = 0;
#ifdef QV_DRAWS_AVX2
    if (have_avx2()) {
        scan_runs_avx2(a, of, n4, sc);
        d = n4;
    }
#endif
    for (; d < n4; ++d) sc.add(static_cast<int>(d & 3), a[of[d]]);
    for (; d < n; ++d) sc.add(0, a[of[d]]);
}

void scan(const double *a, index_t n4, Scan &sc) {
#ifdef QV_DRAWS_AVX2
    if (have_avx2()) {
        scan_avx2(a, n4, sc);
        return;
    }
#endif
    for (index_t d = 0; d < n4; ++d) sc.add(static_cast<int>(d & 3), a[d]);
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
#ifdef QV_DRAWS_AVX2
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
#ifdef QV_DRAWS_AVX2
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
#ifdef QV_DRAWS_AVX2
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

namespace {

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

}  // namespace

DrawSummaries::DrawSummaries(index_t n, double level)
    : n_(n), n4_(n - n % 4), probs_{0.5, (1.0 - level) / 2.0, (1.0 + level) / 2.0},
      work_(static_cast<std::size_t>(n)), select_(new RankSelect) {}

DrawSummaries::~DrawSummaries() = default;

void DrawSummaries::finish(const double *a, const Scan &sc, const Runs &ru, double *o,
                           index_t stride) {
    const index_t nall = n_, n4 = n4_;
    const int *times = ru.on() ? ru.times.data() : nullptr;
    const int *of = ru.on() ? ru.of.data() : nullptr;
    const index_t nd = ru.on() ? ru.m : nall;
    o[0] = ((sc.s[0] + sc.s[1]) + (sc.s[2] + sc.s[3])) / static_cast<double>(nall);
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
        quantiles7(a, times, nd, nall, probs_, qs, work_.data(), *select_, lo, hi);
    }
    for (int q = 0; q < 3; ++q) o[(q + 1) * stride] = qs[q];
    // finite values whose sum overflows (near the largest double): the
    // mean of the values each divided by the count, in draw order
    const double lo4 = std::min(std::min(sc.lo[0], sc.lo[1]), std::min(sc.lo[2], sc.lo[3]));
    const double hi4 = std::max(std::max(sc.hi[0], sc.hi[1]), std::max(sc.hi[2], sc.hi[3]));
    if (!sc.nan && std::isinf(o[0]) && std::isfinite(lo4) && std::isfinite(hi4)) {
        double m = 0.0;
        for (index_t d = 0; d < nall; ++d) m += (of ? a[of[d]] : a[d]) / static_cast<double>(nall);
        o[0] = m;
    }
}

void DrawSummaries::summary(const double *a, Scan *body, const Runs &ru, double *o,
                            index_t stride) {
    Scan whole;
    Scan &sc = body ? *body : whole;
    if (body) {
        for (index_t d = n4_; d < n_; ++d) sc.add(0, a[d]);
    } else {
        scan_runs(a, ru, sc);
    }
    finish(a, sc, ru, o, stride);
}

}  // namespace qv
