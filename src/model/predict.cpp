// Per-draw predictions and their summaries; see predict.h.
#include "model/predict.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "model/batchmath.h"
#include "model/evaluator.h"
#include "quorvane.h"

namespace qv {
namespace {

// Order statistics of x (n entries, no NaN) at the 0-based ranks r[0..m),
// written to out[0..m).  The values are counted into equal-width buckets
// between the smallest and the largest (a bucket index is a monotone
// function of the value, so every rank falls in a known bucket), and only
// the few buckets that hold a wanted rank are ordered.  x is left as it was;
// work holds n entries.  (Allocates its bucket indices at the first call
// with a larger n.)
class RankSelect {
public:
    static constexpr index_t kBuckets = 4096;
    void operator()(const double *x, index_t n, const index_t *r, int m, double *out,
                    double *work) {
        // the smallest and the largest, four lanes at a time
        double l4[4] = {x[0], x[0], x[0], x[0]}, h4[4] = {x[0], x[0], x[0], x[0]};
        index_t i0 = 0;
        for (; i0 + 3 < n; i0 += 4)
            for (int k = 0; k < 4; ++k) {
                const double v = x[i0 + k];
                l4[k] = v < l4[k] ? v : l4[k];
                h4[k] = v > h4[k] ? v : h4[k];
            }
        for (; i0 < n; ++i0) {
            l4[0] = x[i0] < l4[0] ? x[i0] : l4[0];
            h4[0] = x[i0] > h4[0] ? x[i0] : h4[0];
        }
        const double lo = std::min(std::min(l4[0], l4[1]), std::min(l4[2], l4[3]));
        const double hi = std::max(std::max(h4[0], h4[1]), std::max(h4[2], h4[3]));
        const double scale = static_cast<double>(kBuckets) / (hi - lo);
        if (!(hi > lo) || !std::isfinite(scale) || !std::isfinite(hi - lo)) {
            if (!(hi > lo)) {
                for (int k = 0; k < m; ++k) out[k] = lo;
                return;
            }
            std::copy(x, x + n, work);
            for (int k = 0; k < m; ++k) {
                std::nth_element(work, work + r[k], work + n);
                out[k] = work[r[k]];
            }
            return;
        }
        auto bucket = [&](double v) {
            const index_t b = static_cast<index_t>((v - lo) * scale);
            return b < kBuckets ? b : kBuckets - 1;
        };
        if (static_cast<index_t>(bix_.size()) < n) bix_.resize(static_cast<std::size_t>(n));
        unsigned short *bix = bix_.data();
        for (index_t i = 0; i < n; ++i) bix[i] = static_cast<unsigned short>(bucket(x[i]));
        std::fill(count_, count_ + kBuckets, index_t(0));
        for (index_t i = 0; i < n; ++i) ++count_[bix[i]];
        // the bucket of every wanted rank and the rank within it; every
        // wanted bucket gets a region of work as long as its count
        index_t want[8], within[8], start[8], fill[8];
        int nslot = 0;
        for (int k = 0; k < m; ++k) {
            index_t cum = 0, b = 0;
            while (cum + count_[b] <= r[k]) cum += count_[b++];
            want[k] = b;
            within[k] = r[k] - cum;
            if (slot_[b] < 0) {
                start[nslot] = nslot == 0 ? 0 : start[nslot - 1] + count_[want_[nslot - 1]];
                fill[nslot] = start[nslot];
                want_[nslot] = b;
                slot_[b] = static_cast<signed char>(nslot++);
            }
        }
        for (index_t i = 0; i < n; ++i) {
            const int sl = slot_[bix[i]];
            if (sl >= 0) work[fill[sl]++] = x[i];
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
    index_t count_[kBuckets];
    index_t want_[8];
    signed char slot_[kBuckets];
    std::vector<unsigned short> bix_;  // the bucket of every value
};

// R's quantiles of type 7 of x (n entries, no NaN) at probabilities p[0..3):
// with index = 1 + (n - 1) p, lo and hi its floor and ceiling,
// (1 - h) x_(lo) + h x_(hi) with h = index - lo, unless index is whole or
// the two order statistics agree.
void quantiles7(const double *x, index_t n, const double *p, double *q, double *work,
                RankSelect &select) {
    index_t ranks[6];
    double idx[3], flo[3], stats[6];
    for (int k = 0; k < 3; ++k) {
        idx[k] = 1.0 + static_cast<double>(n - 1) * p[k];
        flo[k] = std::floor(idx[k]);
        ranks[2 * k] = static_cast<index_t>(flo[k]) - 1;
        ranks[2 * k + 1] = static_cast<index_t>(std::ceil(idx[k])) - 1;
    }
    select(x, n, ranks, 6, stats, work);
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

void predict_draws(const PredictData &pd, const CoefDraws &dr, bool summarise, double level,
                   double *out) {
    const index_t nd = dr.ndraws, nrows = pd.nrows, ncell = predict_cells(pd);
    const PredictWhat what = pd.what;
    const bool timed = what != PredictWhat::cure && what != PredictWhat::lp;
    // Cells of a chunk: at most about 2^20 values per work array.
    const index_t chunk = std::max<index_t>(1, std::min<index_t>(ncell, (1 << 20) / nd));
    const auto und = static_cast<std::size_t>(nd);
    std::vector<double> base(und * static_cast<std::size_t>(chunk));  // C_b or hazard, per cell
    std::vector<double> acc(und * static_cast<std::size_t>(chunk)), val(und);
    std::vector<double> ec(und), el(und), eel(und), theta(und), work(und);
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
    const double probs[3] = {0.5, (1.0 - level) / 2.0, (1.0 + level) / 2.0};
    std::unique_ptr<RankSelect> select(new RankSelect);
    for (index_t c0 = 0; c0 < ncell; c0 += chunk) {
        const index_t c1 = std::min(ncell, c0 + chunk), nc = c1 - c0;
        if (timed) {
            // per draw: the cumulative baseline (or the baseline hazard) at
            // the chunk's times, cell after cell
            for (index_t d = 0; d < nd; ++d) {
                for (index_t j = 0; j < pd.nphi; ++j) phi[j] = dr.phi[d + j * nd];
                if (what == PredictWhat::hazard) {
                    for (index_t t = c0; t < c1; ++t) {
                        double s = +0.0;
                        for (index_t j = 0; j < pd.nphi; ++j)
                            s = s + pd.btime[t + j * pd.ntimes] * phi[j];
                        base[(t - c0) * nd + d] =
                            pd.timebin[t] > pd.nbins ? 0.0 : std::exp(s) * pd.hscale;
                    }
                } else {
                    bbin.product(phi.data(), cb.data());
                    exp_batch(pd.nbins, cb.data(), cb.data());
                    for (index_t b = 0; b < pd.nbins; ++b) cb[b] = cb[b] * pd.width;
                    for (index_t b = 1; b < pd.nbins; ++b) cb[b] = cb[b - 1] + cb[b];
                    for (index_t t = c0; t < c1; ++t) {
                        const int b = pd.timebin[t];
                        base[(t - c0) * nd + d] =
                            b == 0 ? 0.0 : cb[std::min<index_t>(b, pd.nbins) - 1];
                    }
                }
            }
        }
        for (index_t u = 0; u < pd.nunits; ++u) {
            const index_t r0 = first[u], r1 = first[u + 1];
            if (r1 - r0 != 1) std::fill(acc.begin(), acc.begin() + nc * nd, 0.0);
            for (index_t r = r0; r < r1; ++r) {
                const index_t i = rows[r];
                predictor(pd.xcure, dr.beta, pd.nbeta, i, ec.data());
                predictor(pd.bcure, dr.acure, pd.nacure, i, work.data());
                for (index_t d = 0; d < nd; ++d) ec[d] = ec[d] + work[d];
                predictor(pd.zlat, dr.gamma, pd.ngamma, i, el.data());
                predictor(pd.blat, dr.alat, pd.nalat, i, work.data());
                for (index_t d = 0; d < nd; ++d) el[d] = el[d] + work[d];
                exp_batch(nd, ec.data(), theta.data());
                exp_batch(nd, el.data(), eel.data());
                const bool alone = r1 - r0 == 1;  // a unit of one row: no average
                for (index_t c = c0; c < c1; ++c) {
                    double *a = acc.data() + (c - c0) * nd, *v = alone ? a : val.data();
                    const double *bs = base.data() + (c - c0) * nd;
                    switch (what) {
                        case PredictWhat::cure:
                            for (index_t d = 0; d < nd; ++d) v[d] = -theta[d];
                            exp_batch(nd, v, v);
                            break;
                        case PredictWhat::lp:
                            std::copy(c == 0 ? ec.begin() : el.begin(),
                                      c == 0 ? ec.end() : el.end(), v);
                            break;
                        case PredictWhat::survival:
                            for (index_t d = 0; d < nd; ++d) v[d] = -(eel[d] * bs[d]);
                            exp_batch(nd, v, v);
                            for (index_t d = 0; d < nd; ++d) v[d] = -(theta[d] * (1.0 - v[d]));
                            exp_batch(nd, v, v);
                            break;
                        case PredictWhat::susceptible:
                            for (index_t d = 0; d < nd; ++d) v[d] = -(eel[d] * bs[d]);
                            exp_batch(nd, v, v);
                            break;
                        case PredictWhat::cumhaz:
                        case PredictWhat::hazard:
                            for (index_t d = 0; d < nd; ++d) v[d] = eel[d] * bs[d];
                            break;
                    }
                    if (!alone)
                        for (index_t d = 0; d < nd; ++d) a[d] = a[d] + v[d];
                }
            }
            const double count = static_cast<double>(r1 - r0);
            if (r1 - r0 != 1)
                for (index_t k = 0; k < nc * nd; ++k) acc[k] = acc[k] / count;
            const index_t ncol = pd.nunits * ncell;
            for (index_t c = c0; c < c1; ++c) {
                double *a = acc.data() + (c - c0) * nd;
                const index_t col = u * ncell + c;
                if (!summarise) {
                    std::copy(a, a + nd, out + col * nd);
                    continue;
                }
                // the mean from four interleaved sums (vector additions)
                double s4[4] = {0.0, 0.0, 0.0, 0.0};
                int nan = 0;
                index_t d = 0;
                for (; d + 3 < nd; d += 4)
                    for (int k = 0; k < 4; ++k) {
                        s4[k] += a[d + k];
                        nan |= a[d + k] != a[d + k];
                    }
                for (; d < nd; ++d) {
                    s4[0] += a[d];
                    nan |= a[d] != a[d];
                }
                out[col] = ((s4[0] + s4[1]) + (s4[2] + s4[3])) / static_cast<double>(nd);
                double qs[3];
                if (nan) {
                    qs[0] = qs[1] = qs[2] = std::numeric_limits<double>::quiet_NaN();
                } else {
                    quantiles7(a, nd, probs, qs, work.data(), *select);
                }
                for (int q = 0; q < 3; ++q) out[col + (q + 1) * ncol] = qs[q];
            }
        }
    }
}

}  // namespace qv

extern "C" {

void predictdraws_(const int *what, const int *ndraws, const int *nrows, const int *nunits,
                   const int *unit, const int *nphi, const double *phi, const int *nbeta,
                   const double *beta, const int *ngamma, const double *gamma,
                   const int *nacure, const double *acure, const int *nalat,
                   const double *alat, const double *xcure, const double *zlat,
                   const double *bcure, const double *blat, const int *nbins,
                   const double *width, const double *bbin, const int *ntimes,
                   const int *timebin, const double *btime, const double *hscale,
                   const int *summarise, const double *level, double *out, int *info) {
    qv::PredictData pd;
    pd.what = static_cast<qv::PredictWhat>(*what);
    pd.nrows = *nrows; pd.nphi = *nphi; pd.nbeta = *nbeta; pd.ngamma = *ngamma;
    pd.nacure = *nacure; pd.nalat = *nalat;
    pd.xcure = xcure; pd.zlat = zlat; pd.bcure = bcure; pd.blat = blat;
    pd.nbins = *nbins; pd.width = *width; pd.bbin = bbin;
    pd.ntimes = *ntimes; pd.timebin = timebin; pd.btime = btime; pd.hscale = *hscale;
    pd.nunits = *nunits; pd.unit = unit;
    *info = 1;
    if (!qv::predict_valid(pd, *ndraws) || !(*level > 0.0 && *level < 1.0)) return;
    qv::CoefDraws dr;
    dr.ndraws = *ndraws; dr.phi = phi; dr.beta = beta; dr.gamma = gamma; dr.acure = acure;
    dr.alat = alat;
    try {
        qv::predict_draws(pd, dr, *summarise != 0, *level, out);
        *info = 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
