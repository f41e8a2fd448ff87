// Summaries of draws, knowing nothing of what the draws are: per cell (one
// quantity at every draw) the mean from four interleaved sums, the median
// and an equal-tailed interval as R's quantiles of type 7, by counts in
// equal-width buckets and ordering of the few buckets that hold a wanted
// rank.  The values may be given whole, or as the distinct values of runs
// of equal draws, each counted as often as it occurs.
//
// A cell's scan (Scan) is made by its caller as it makes the values (in the
// four-lane kernels: Scan4), lane d mod 4 for the draws of the body and lane
// 0 for the tail; DrawSummaries turns the scan and the values into the four
// summaries.  Every result is that of the plain loops, bit for bit.
#ifndef QUORVANE_POST_SUMMARIES_H
#define QUORVANE_POST_SUMMARIES_H

#include <limits>
#include <memory>
#include <vector>

#include "matrix/products.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QV_DRAWS_AVX2 1
#endif

namespace qv {

// True when the processor has AVX2 (the four-lane kernels).
bool have_avx2();

// What the summaries need of a cell's n values: the value at d goes to
// lane d mod 4 for d < n - n mod 4 (the body, which the four-lane kernels
// take) and to lane 0 after that (the tail).  Per lane the sum from 0.0,
// the smallest and the largest (v < lo ? v : lo, v > hi ? v : hi in
// order), and whether a NaN was seen.
struct Scan {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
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

#ifdef QV_DRAWS_AVX2
// A Scan of four lanes in registers.
struct Scan4 {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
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

// y[i] = x[of[i]] for i = 0 .. n-1, where of[] is non-decreasing by steps of
// 0 or 1 and blocks holds its codes as Runs::blocks does (x readable three
// entries past of[n - 1]).
void expand_steps(const double *x, const int *of, const int *blocks, index_t n, double *y);

// acc[d] = acc[d] + a[of[d]] for every draw d of ru (a readable three entries
// past its m).
void add_runs(const double *a, const Runs &ru, double *acc);

// The lane sums (Scan::s) of k (1 to 4) cells whose distinct values are a[c]
// (each readable three entries past its m), drawn through ru: lane d mod 4
// adds a[c][of[d]] in the order of d for the body, lane 0 the tail.
void sums_runs(const double *const *a, int k, const Runs &ru, Scan *sc);

// The scan of the n values a[of[d]] (d = 0 .. n), the whole of it.
void scan_runs(const double *a, const Runs &runs, Scan &sc);

// The scan of the body [0, n4) of a (n4 a multiple of 4).
void scan(const double *a, index_t n4, Scan &sc);

class RankSelect;

// The summaries of cells of n draws each at an interval's probability
// level: into o[0], o[stride], o[2 stride], o[3 stride] the mean, the
// median and the interval's two ends.  May throw std::bad_alloc.
class DrawSummaries {
public:
    DrawSummaries(index_t n, double level);
    ~DrawSummaries();
    DrawSummaries(const DrawSummaries &) = delete;
    DrawSummaries &operator=(const DrawSummaries &) = delete;
    // The values a of the cell's (distinct) draws (those of the runs ru,
    // when it is on) and sc, their whole scan (its lanes over every draw).
    // A NaN among the values: the median and the interval NaN.  Finite
    // values whose sum overflows: the mean of the values each divided by
    // the count, in draw order.
    void finish(const double *a, const Scan &sc, const Runs &ru, double *o, index_t stride);
    // The same from the scan of the body, which the tail is added to (body
    // not null: every draw its own), or from no scan (body null).
    void summary(const double *a, Scan *body, const Runs &ru, double *o, index_t stride);

private:
    index_t n_, n4_;
    double probs_[3];
    std::vector<double> work_;
    std::unique_ptr<RankSelect> select_;
};

}  // namespace qv

#endif
