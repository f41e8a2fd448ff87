// Per-draw predictions and their summaries; see predict.h.
//
// The work is cell by cell (a unit at one time), draws along the arrays:
// the values of a cell at every draw, then their mean, median and
// interval (the summaries and the runs' kernels: post/summaries.h).  Three
// things keep it fast while every result stays what the plain loops give,
// bit for bit:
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
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "model/batchmath.h"
#include "model/batchmath_avx2.h"
#include "model/checks.h"
#include "model/evaluator.h"
#include "model/modelargs.h"
#include "model/obsterms.h"
#include "post/summaries.h"
#include "quorvane.h"

namespace qv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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
    const int mode = static_cast<int>(pd.mode);
    if (mode != 0 && mode != 1) return false;
    if (pd.givenbin < 0 || pd.givenbin > pd.nbins + 1) return false;
    const PredictWhat wt = pd.what;
    // the path: population survival and hazard; a time survived: the cured
    // fraction and the survivals (the path's survival only)
    if (pd.mode == PredictMode::path) {
        if (wt != PredictWhat::survival && wt != PredictWhat::pophazard) return false;
        if (pd.stopbin == nullptr) return false;
        for (index_t i = 0; i < pd.nrows; ++i) {
            const int a = pd.startbin != nullptr ? pd.startbin[i] : 0;
            if (pd.stopbin[i] < 1 || pd.stopbin[i] > pd.nbins + 1 || a < 0 || a > pd.stopbin[i])
                return false;
        }
    }
    if (pd.givenbin > 0 &&
        !(wt == PredictWhat::survival ||
          (pd.mode == PredictMode::average &&
           (wt == PredictWhat::cure || wt == PredictWhat::susceptible))))
        return false;
    if (w < 1 || w > 7 || ndraws < 1 || pd.nrows < 0 || pd.nphi < 0 || pd.nbeta < 0 ||
        pd.ngamma < 0 || pd.nacure < 0 || pd.nalat < 0 || pd.nbins < 1 || pd.ntimes < 0 ||
        pd.nunits < 0)
        return false;
    for (index_t t = 0; t < pd.ntimes; ++t)
        if (pd.timebin[t] < 0 || pd.timebin[t] > pd.nbins + 1) return false;
    for (index_t i = 0; i < pd.nrows; ++i)
        if (pd.unit[i] < 1 || pd.unit[i] > pd.nunits) return false;
    return true;
}

namespace {

// One call of predict_draws(), stage by stage: the cells to make, the rows
// of every unit, the runs of equal baseline draws, then chunk by chunk of
// cells the baseline at every draw and the units (one row: its values,
// summarised or stored; several: their average), and last the cells that
// repeat an earlier one.
class Prediction {
public:
    Prediction(const PredictData &pd, const CoefDraws &draws, bool summarise, double level,
               double *out)
        : pd(pd), dr(distinct_draws(pd, draws, runs, cd, store)), nd(dr.ndraws),
          nall(draws.ndraws), nrows(pd.nrows), ncell(predict_cells(pd)), what(pd.what),
          kind(kind_of(what)), timed(what != PredictWhat::cure && what != PredictWhat::lp),
          und(static_cast<std::size_t>(nd)), bbin(pd.nbins, pd.nphi, pd.bbin, true),
          n4(nall - nall % 4), ncol(pd.nunits * ncell), summarise(summarise), out(out),
          summ(nall, level) {}

    void run() {
        cells();
        const index_t nuc = static_cast<index_t>(ucell.size());
        // Cells of a chunk: at most about 2^21 values per work array.
        chunk = std::max<index_t>(1, std::min<index_t>(nuc, (1 << 21) / nd));
        work_arrays();
        unit_rows();
        baseline_runs();
        // (c runs over the positions in ucell)
        for (index_t c0 = 0; c0 < nuc; c0 += chunk) {
            const index_t c1 = std::min(nuc, c0 + chunk);
            if (timed) baseline(c0, c1);
            for (index_t u = 0; u < pd.nunits; ++u) {
                const index_t r0 = first[u], r1 = first[u + 1];
                if (r1 - r0 == 1)
                    one_row(u, rows[r0], c0, c1);
                else
                    average(u, r0, r1, c0, c1);
            }
        }
        repeated_cells();
    }

private:
    // the distinct draws into runs and cd, when runs of equal draws save
    // enough; the draws to work on
    static const CoefDraws &distinct_draws(const PredictData &pd, const CoefDraws &draws,
                                           Runs &runs, CoefDraws &cd, std::vector<double> &store) {
        find_runs(pd, draws, runs, cd, store);
        return runs.on() ? cd : draws;
    }

    // The cells made (ucell[0..nuc)): a time whose baseline is that of an
    // earlier time at every draw (the same bin of the cumulative baseline,
    // or after the grid end: hazard 0) takes that time's results (cellsrc).
    void cells() {
        cellsrc.assign(static_cast<std::size_t>(ncell), -1);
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

    void work_arrays() {
        base.resize(timed ? und * static_cast<std::size_t>(chunk) : 0);  // C_b or hazard
        acc.resize(und * static_cast<std::size_t>(chunk));
        val.resize(und);
        tmp.resize(und);
        ec.resize(und);
        el.resize(und);
        eel.resize(und);
        theta.resize(und);
        baseb.resize(timed ? static_cast<std::size_t>(chunk) : 0);
        cb.resize(static_cast<std::size_t>(pd.nbins));
        phi.resize(static_cast<std::size_t>(std::max<index_t>(pd.nphi, 1)));
    }

    // the rows of every unit: rows[first[u] .. first[u + 1])
    void unit_rows() {
        first.assign(static_cast<std::size_t>(pd.nunits + 1), 0);
        for (index_t i = 0; i < nrows; ++i) ++first[pd.unit[i]];
        for (index_t u = 0; u < pd.nunits; ++u) first[u + 1] += first[u];
        rows.resize(static_cast<std::size_t>(nrows));
        std::vector<index_t> pos(first.begin(), first.end() - 1);
        for (index_t i = 0; i < nrows; ++i) rows[pos[pd.unit[i] - 1]++] = i;
    }

    // Draw d (d > 0) gives the values of draw d - 1 in every cell when its
    // baseline coefficients and both predictors of the row are those of
    // d - 1, bit for bit (phisame: the first of these).  The runs of equal
    // baseline coefficients: draw d takes the baseline of distinct baseline
    // draw pidx[d] (of np), which first occurs at pstart[].
    void baseline_runs() {
        phisame.assign(und, 0);
        if (!runs.on())
            for (index_t d = 1; d < nd; ++d) phisame[d] = !timed || same_phi(d);
        if (timed && !runs.on()) {
            pidx.resize(und);
            for (index_t d = 0; d < nd; ++d) {
                if (d == 0 || !phisame[d]) pstart.push_back(static_cast<int>(d));
                pidx[d] = static_cast<int>(pstart.size()) - 1;
            }
            np = static_cast<index_t>(pstart.size());
            // (three entries readable past the end)
            basep.assign(static_cast<std::size_t>(np * chunk + 4), 0.0);
        }
    }

    // whether draw d has the baseline coefficients of draw d - 1, bit for bit
    bool same_phi(index_t d) const {
        for (index_t j = 0; j < pd.nphi; ++j)
            if (std::memcmp(dr.phi + d + j * nd, dr.phi + d - 1 + j * nd, sizeof(double)) != 0)
                return false;
        return true;
    }

    // Per draw: the cumulative baseline (or the baseline hazard) at the
    // times of cells c0 .. c1, cell after cell, their bounds, and once per
    // distinct baseline draw (for the gathers of the units' distinct draws:
    // a smaller array than base).
    void baseline(index_t c0, index_t c1) {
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
                    base[(t - c0) * nd + d] = b == 0 ? 0.0 : cb[std::min<index_t>(b, pd.nbins) - 1];
                }
            }
        }
        for (index_t t = c0; t < c1; ++t)
            baseb[t - c0] = bounds_of(base.data() + (t - c0) * nd, nd);
        for (index_t t = c0; t < c1; ++t)
            for (index_t q = 0; q < np; ++q)
                basep[(t - c0) * np + q] = base[(t - c0) * nd + pstart[q]];
    }

    // x'c at every draw for row i of a nrows x k design and ndraws x k draws
    void predictor(const double *X, const double *C, index_t k, index_t i, double *y) const {
        for (index_t d = 0; d < nd; ++d) y[d] = +0.0;
        for (index_t j = 0; j < k; ++j) {
            const double x = X[i + j * nrows];
            const double *c = C + j * nd;
            for (index_t d = 0; d < nd; ++d) y[d] = y[d] + c[d] * x;
        }
    }

    // the predictors of row i and their exponentials
    void predictors(index_t i) {
        predictor(pd.xcure, dr.beta, pd.nbeta, i, ec.data());
        predictor(pd.bcure, dr.acure, pd.nacure, i, tmp.data());
        for (index_t d = 0; d < nd; ++d) ec[d] = ec[d] + tmp[d];
        predictor(pd.zlat, dr.gamma, pd.ngamma, i, el.data());
        predictor(pd.blat, dr.alat, pd.nalat, i, tmp.data());
        for (index_t d = 0; d < nd; ++d) el[d] = el[d] + tmp[d];
        if (pd.offcure != nullptr)
            for (index_t d = 0; d < nd; ++d) ec[d] = ec[d] + pd.offcure[i];
        if (pd.offlat != nullptr)
            for (index_t d = 0; d < nd; ++d) el[d] = el[d] + pd.offlat[i];
        exp_batch(nd, ec.data(), theta.data());
        exp_batch(nd, el.data(), eel.data());
        eelb = bounds_of(eel.data(), nd);
    }

    CellIn cell_in(index_t c, index_t c0) {
        CellIn in;
        in.theta = theta.data();
        in.eel = eel.data();
        in.base = timed ? base.data() + (c - c0) * nd : nullptr;
        in.x = ucell[c] == 0 ? ec.data() : el.data();
        in.tmp = tmp.data();
        in.table = timed && products_in_table(eelb, baseb[c - c0]);
        return in;
    }

    // The runs of the n draws that repeat the draw before for the row whose
    // predictors are at hand (see baseline_runs()) into ur (with the first
    // draw of each run), when they save enough to pay for the gathers.
    bool unit_runs(index_t n, Runs &ur) {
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
    }

    // The predictors of urun's distinct draws (in place: the first draw of a
    // run comes at or after its index), and the distinct baseline draw of
    // each (bat, and its codes): a new baseline starts a new run, so that
    // bat[] steps by 0 or 1 and expands as the runs do.  Returns their number.
    index_t compact_runs() {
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
    }

    // the baseline of the n distinct draws of urun at cell c into ubase, for in
    void distinct_base(CellIn &in, index_t c, index_t c0, index_t n) {
        if (!timed) return;
        expand_steps(basep.data() + (c - c0) * np, bat.data(), bblocks.data(), n, ubase.data());
        in.base = ubase.data();
    }

    // the draws of column col
    void draws_out(const double *a, index_t col, const Runs &ru) {
        const int *of = ru.on() ? ru.of.data() : nullptr;
        double *o = out + col * nall;
        if (of) {
            for (index_t d = 0; d < nall; ++d) o[d] = a[of[d]];
        } else {
            std::copy(a, a + nall, o);
        }
    }

    // A unit of one row (row i): its values, summarised cell by cell.
    void one_row(index_t u, index_t i, index_t c0, index_t c1) {
        predictors(i);
        // its runs of equal values, when every draw is its own
        if (!runs.on() && unit_runs(nd, urun)) {
            one_row_runs(u, c0, c1);
            return;
        }
        for (index_t c = c0; c < c1; ++c) {
            const index_t col = u * ncell + ucell[c];
            CellIn in = cell_in(c, c0);
            if (!summarise) {
                if (runs.on()) {
                    cell_of<Mode::Store>(kind, in, nd, val.data(), nullptr);
                    draws_out(val.data(), col, runs);
                } else {
                    cell_of<Mode::Store>(kind, in, nd, out + col * nall, nullptr);
                }
                continue;
            }
            Scan sc;
            const double *a = val.data();
            if (kind == Kind::Copy) {
                a = in.x;
                if (!runs.on()) scan(a, n4, sc);
            } else if (runs.on()) {
                cell_of<Mode::Store>(kind, in, nd, val.data(), nullptr);
            } else {
                cell_of<Mode::Scan>(kind, in, nd, val.data(), &sc);
            }
            summ.summary(a, runs.on() ? nullptr : &sc, runs, out + col, ncol);
        }
    }

    // The unit of one row whose draws run as urun: the distinct draws'
    // predictors, then four cells at a time: the values of the distinct
    // draws (from their baselines), their smallest, largest and NaN, and
    // the sums over every draw.
    void one_row_runs(index_t u, index_t c0, index_t c1) {
        const index_t n = urun.m;
        compact_runs();
        const std::size_t stride = und + 4;
        for (index_t c = c0; c < c1; c += 4) {
            const int k = static_cast<int>(std::min<index_t>(4, c1 - c));
            const double *a[4];
            for (int j = 0; j < k; ++j) {
                CellIn in = cell_in(c + j, c0);
                distinct_base(in, c + j, c0, n);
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
                summ.finish(a[j], uscan[j], urun, out + u * ncell + ucell[c + j], ncol);
        }
    }

    // A unit of rows r0 .. r1 (none: 0/0): the average over its rows at
    // every draw, summarised or stored cell by cell.
    void average(index_t u, index_t r0, index_t r1, index_t c0, index_t c1) {
        const index_t nc = c1 - c0;
        std::fill(acc.begin(), acc.begin() + nc * nd, 0.0);
        for (index_t r = r0; r < r1; ++r) {
            predictors(rows[r]);
            if (!runs.on() && unit_runs(nd, urun)) {
                // the row's values at its distinct draws, added to every
                // draw of their runs
                const index_t n = compact_runs();
                for (index_t c = c0; c < c1; ++c) {
                    CellIn in = cell_in(c, c0);
                    distinct_base(in, c, c0, n);
                    cell_of<Mode::Store>(kind, in, n, uval.data(), nullptr);
                    add_runs(uval.data(), urun, acc.data() + (c - c0) * nd);
                }
                continue;
            }
            for (index_t c = c0; c < c1; ++c)
                cell_of<Mode::Add>(kind, cell_in(c, c0), nd, acc.data() + (c - c0) * nd, nullptr);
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
            summ.summary(a, runs.on() ? nullptr : &sc, runs, out + col, ncol);
        }
    }

    // the cells that repeat an earlier one
    void repeated_cells() {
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

    const PredictData &pd;
    Runs runs;
    CoefDraws cd;
    std::vector<double> store;
    const CoefDraws &dr;
    const index_t nd, nall, nrows, ncell;
    const PredictWhat what;
    const Kind kind;
    const bool timed;
    const std::size_t und;
    const SparseDesign bbin;
    const index_t n4, ncol;
    const bool summarise;
    double *const out;
    DrawSummaries summ;
    index_t chunk = 1;
    std::vector<index_t> ucell, cellsrc;
    std::vector<double> base, acc, val, tmp, ec, el, eel, theta;
    // the bounds of eel (of the row at hand) and of each cell's baseline
    Bounds eelb;
    std::vector<Bounds> baseb;
    std::vector<double> cb, phi;
    std::vector<index_t> first, rows;
    std::vector<unsigned char> phisame;
    std::vector<int> pidx, pstart, bat, bblocks;
    std::vector<double> basep;
    index_t np = 0;
    Runs urun;
    std::vector<double> ubase, uval;
    std::vector<Scan> uscan;
};

// The population hazard, the paths and the conditions on a time survived,
// by plain loops draw after draw: per draw the baseline's cumulative hazard
// at the bins (as Prediction forms it) and the hazard at the times, the
// rows' predictors (Prediction::predictor()'s operations), then every unit's
// cells; the draws into out or summarised as Prediction summarises them.
class ExtendedPrediction {
public:
    ExtendedPrediction(const PredictData &pd, const CoefDraws &dr)
        : pd(pd), dr(dr), nd(dr.ndraws), nc(predict_cells(pd)),
          bbin(pd.nbins, pd.nphi, pd.bbin, true) {}

    void run(bool summarise, double level, double *out) {
        const index_t ncol = pd.nunits * nc;
        std::vector<double> own;
        double *val = out;
        if (summarise) {
            own.resize(static_cast<std::size_t>(nd * ncol));
            val = own.data();
        }
        first.assign(static_cast<std::size_t>(pd.nunits + 1), 0);
        if (pd.nunits > 0 && !unit_rows(pd.nrows, pd.unit, pd.nunits, first, rows)) return;
        phi.resize(static_cast<std::size_t>(std::max<index_t>(pd.nphi, 1)));
        cb.resize(static_cast<std::size_t>(pd.nbins));
        h0.resize(static_cast<std::size_t>(std::max<index_t>(pd.ntimes, 1)));
        theta.resize(static_cast<std::size_t>(std::max<index_t>(pd.nrows, 1)));
        eel.resize(theta.size());
        acc.resize(static_cast<std::size_t>(nc + 1));
        for (index_t d = 0; d < nd; ++d) {
            draw(d);
            for (index_t u = 0; u < pd.nunits; ++u) {
                unit_cells(first[u], first[u + 1]);
                for (index_t c = 0; c < nc; ++c) val[(u * nc + c) * nd + d] = acc[c];
            }
        }
        if (!summarise) return;
        DrawSummaries summ(nd, level);
        const Runs none;
        const index_t n4 = nd - nd % 4;
        for (index_t col = 0; col < ncol; ++col) {
            Scan sc;
            scan(val + col * nd, n4, sc);
            summ.summary(val + col * nd, &sc, none, out + col, ncol);
        }
    }

private:
    // the cumulative baseline at bin b (0: time 0; after the grid: its end)
    double cumbase(index_t b) const { return b == 0 ? 0.0 : cb[std::min(b, pd.nbins) - 1]; }

    // x'c at draw d for row i of a nrows x k design and ndraws x k draws
    double predictor(const double *X, const double *C, index_t k, index_t i, index_t d) const {
        double y = +0.0;
        for (index_t j = 0; j < k; ++j) y = y + C[d + j * nd] * X[i + j * pd.nrows];
        return y;
    }

    // The baseline at draw d, and the rows' theta and exp(etalat).
    void draw(index_t d) {
        for (index_t j = 0; j < pd.nphi; ++j) phi[j] = dr.phi[d + j * nd];
        bbin.product(phi.data(), cb.data());
        exp_batch(pd.nbins, cb.data(), cb.data());
        obs::cumulate_bins(pd.nbins, pd.width, cb.data());
        if (pd.what == PredictWhat::pophazard)
            for (index_t t = 0; t < pd.ntimes; ++t) {
                double s = +0.0;
                for (index_t j = 0; j < pd.nphi; ++j) s = s + pd.btime[t + j * pd.ntimes] * phi[j];
                h0[t] = pd.timebin[t] > pd.nbins ? 0.0 : std::exp(s) * pd.hscale;
            }
        for (index_t i = 0; i < pd.nrows; ++i) {
            double ec = predictor(pd.xcure, dr.beta, pd.nbeta, i, d) +
                        predictor(pd.bcure, dr.acure, pd.nacure, i, d);
            double el = predictor(pd.zlat, dr.gamma, pd.ngamma, i, d) +
                        predictor(pd.blat, dr.alat, pd.nalat, i, d);
            if (pd.offcure != nullptr) ec = ec + pd.offcure[i];
            if (pd.offlat != nullptr) el = el + pd.offlat[i];
            theta[i] = std::exp(ec);
            eel[i] = std::exp(el);
        }
    }

    // The susceptibles' survival of row i at bin b.
    double susc(index_t i, index_t b) const {
        return std::exp(obs::neg_cumhaz(eel[i], cumbase(b)));
    }

    // Row i's value of the quantity at bin b (time cell t).
    double value(PredictWhat w, index_t i, index_t b, index_t t) const {
        switch (w) {
            case PredictWhat::cure: return std::exp(-theta[i]);
            case PredictWhat::survival: return std::exp(-(theta[i] * obs::cdf(susc(i, b))));
            case PredictWhat::susceptible: return susc(i, b);
            case PredictWhat::hazard: return eel[i] * h0[t];
            case PredictWhat::cumhaz: return eel[i] * cumbase(b);
            case PredictWhat::pophazard:
                return theta[i] * obs::raw_density(eel[i], h0[t], susc(i, b));
            default: return 0.0;
        }
    }

    // The path's -log survival at bin b: the pieces' theta (S(a) - S(min(b, stop))).
    double path_cumhaz(index_t r0, index_t r1, index_t b) const {
        double lam = +0.0;
        for (index_t r = r0; r < r1; ++r) {
            const index_t i = rows[r];
            const index_t a = pd.startbin != nullptr ? pd.startbin[i] : 0;
            const index_t m = std::min<index_t>(b, pd.stopbin[i]);
            if (m <= a) continue;
            const double s0 = a > 0 ? susc(i, a) : 1.0;
            lam = lam + theta[i] * obs::cdf_between(s0, susc(i, m));
        }
        return lam;
    }

    // The path's population hazard at bin b (time cell t): the piece whose
    // bins hold b.
    double path_hazard(index_t r0, index_t r1, index_t b, index_t t) const {
        index_t on = -1, at = -1;
        for (index_t r = r0; r < r1; ++r) {
            const index_t i = rows[r];
            const index_t a = pd.startbin != nullptr ? pd.startbin[i] : 0;
            if (b > pd.stopbin[i]) continue;
            if (a < b) on = i;
            if (a == b) at = i;
        }
        const index_t i = on >= 0 ? on : at;
        return i >= 0 ? value(PredictWhat::pophazard, i, b, t) : 0.0;
    }

    // The cells of the unit of rows[r0 .. r1) at the draw at hand into acc.
    void unit_cells(index_t r0, index_t r1) {
        const bool timed = pd.what != PredictWhat::cure;
        const index_t g = pd.givenbin;
        if (pd.mode == PredictMode::path) {
            const double lam0 = g > 0 ? path_cumhaz(r0, r1, g) : 0.0;
            for (index_t c = 0; c < nc; ++c) {
                const index_t b = pd.timebin[c];
                if (pd.what == PredictWhat::pophazard) {
                    acc[c] = path_hazard(r0, r1, b, c);
                } else if (g == 0) {
                    acc[c] = std::exp(-path_cumhaz(r0, r1, b));
                } else {
                    acc[c] = b <= g ? 1.0 : std::exp(-path_cumhaz(r0, r1, b)) / std::exp(-lam0);
                }
            }
            return;
        }
        // the averages over the rows (0/0 for a unit of no rows), as
        // Prediction adds them up
        const double count = static_cast<double>(r1 - r0);
        for (index_t c = 0; c < nc; ++c) {
            const index_t b = timed ? pd.timebin[c] : 0;
            double s = 0.0;
            for (index_t r = r0; r < r1; ++r) s = s + value(pd.what, rows[r], b, c);
            acc[c] = s / count;
        }
        if (g == 0) return;
        // given survival to bin g: the unit's survival there (the population's
        // for the cured fraction)
        const PredictWhat w0 = pd.what == PredictWhat::cure ? PredictWhat::survival : pd.what;
        double s0 = 0.0;
        for (index_t r = r0; r < r1; ++r) s0 = s0 + value(w0, rows[r], g, 0);
        s0 = s0 / count;
        for (index_t c = 0; c < nc; ++c)
            acc[c] = timed && pd.timebin[c] <= g ? 1.0 : acc[c] / s0;
    }

    const PredictData &pd;
    const CoefDraws &dr;
    const index_t nd, nc;
    const SparseDesign bbin;
    std::vector<index_t> first, rows;
    std::vector<double> phi, cb, h0, theta, eel, acc;
};

}  // namespace

void predict_draws(const PredictData &pd, const CoefDraws &draws, bool summarise, double level,
                   double *out) {
    if (pd.what == PredictWhat::pophazard || pd.mode == PredictMode::path || pd.givenbin > 0) {
        ExtendedPrediction(pd, draws).run(summarise, level, out);
        return;
    }
    Prediction(pd, draws, summarise, level, out).run();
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
    pd.offcure = d.offcure; pd.offlat = d.offlat;
    pd.nbins = d.nbins; pd.width = d.width; pd.bbin = d.bbin;
    pd.ntimes = *ntimes; pd.timebin = timebin; pd.btime = btime; pd.hscale = *hscale;
    pd.nunits = *nunits; pd.unit = unit;
    pd.mode = static_cast<qv::PredictMode>(*mode);
    pd.givenbin = *givenbin;
    if (pd.mode == qv::PredictMode::path) {
        // the pieces: the rows' entry and exit bins of the model's table
        pd.startbin = d.entrybin;
        pd.stopbin = d.binidx;
    }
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
