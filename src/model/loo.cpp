// Leave-one-out cross-validation of the model: its pointwise log likelihood
// block by block, each observation's draws handed to the Pareto-smoothed
// importance sampling of post/psis.h; see loo.h.
#include "model/loo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "model/checks.h"
#include "model/modelargs.h"
#include "post/psis.h"
#include "quorvane.h"

namespace qv {

namespace {

// The blocks of ord (bins nondecreasing) taken one after another from next
// by one thread: each thread's blocks come in increasing order, so that its
// baseline accumulation runs forward.
void loo_blocks(const ModelData &d, const CoefDraws &dr, double lshift, index_t nchains,
                bool wantreff, double *reff, const double *zn, index_t nz, index_t block,
                const index_t *ord, std::atomic<index_t> &next, std::atomic<index_t> &nbad,
                double *out) {
    const index_t n = d.nobs, S = dr.ndraws;
    PointwiseBlocks pw(d, dr, lshift);
    std::vector<double> ll(static_cast<std::size_t>(block * S));
    PsisWork w;
    for (;;) {
        const index_t b0 = next.fetch_add(block);
        if (b0 >= n) break;
        const index_t cnt = std::min(block, n - b0);
        pw.compute(ord + b0, cnt, ll.data());
        for (index_t q = 0; q < cnt; q += 4) {
            const int m = static_cast<int>(std::min<index_t>(4, cnt - q));
            const double *x[4];
            double *r[4], *o[4];
            for (int g = 0; g < m; ++g) {
                const index_t i = ord[b0 + q + g];
                x[g] = ll.data() + (q + g) * S;
                r[g] = reff + i;
                o[g] = out + i;
            }
            const int bad = psis_loo_obs4(x, m, S, nchains, wantreff, r, zn, nz, w, o, n);
            if (bad > 0) nbad.fetch_add(bad);
        }
    }
}

// The same for units: blocks of whole units (unit indices ubound[b] ..
// ubound[b + 1]), each block's rows computed in the order of their bins,
// then each unit's draws the sum of its rows' (sum_units()'s order) handed
// to the importance sampling.
void loo_unit_blocks(const ModelData &d, const CoefDraws &dr, double lshift, index_t nchains,
                     bool wantreff, double *reff, const double *zn, index_t nz,
                     const Units &un, const std::vector<index_t> &ubound,
                     std::atomic<index_t> &next, std::atomic<index_t> &nbad, double *out) {
    const index_t S = dr.ndraws, nb = static_cast<index_t>(ubound.size()) - 1;
    PointwiseBlocks pw(d, dr, lshift);
    std::vector<double> ll, us;
    std::vector<index_t> ord, rowsof, colof;
    PsisWork w;
    for (;;) {
        const index_t b = next.fetch_add(1);
        if (b >= nb) break;
        const index_t u0 = ubound[b], u1 = ubound[b + 1];
        const index_t r0 = un.first[u0], cnt = un.first[u1] - r0;
        const index_t *rows = un.rows + r0;
        // the block's rows in the order of their bins (ties by row)
        ord.resize(static_cast<std::size_t>(cnt));
        std::iota(ord.begin(), ord.end(), index_t(0));
        std::sort(ord.begin(), ord.end(), [&](index_t x, index_t y) {
            const index_t a = rows[x], c = rows[y];
            return d.binidx[a] < d.binidx[c] || (d.binidx[a] == d.binidx[c] && a < c);
        });
        rowsof.resize(static_cast<std::size_t>(cnt));
        colof.resize(static_cast<std::size_t>(cnt));
        for (index_t q = 0; q < cnt; ++q) {
            rowsof[q] = rows[ord[q]];
            colof[ord[q]] = q;
        }
        ll.resize(static_cast<std::size_t>(std::max<index_t>(cnt, 1) * S));
        if (cnt > 0) pw.compute(rowsof.data(), cnt, ll.data());
        const index_t nu = u1 - u0;
        us.resize(static_cast<std::size_t>(nu * S));
        for (index_t u = u0; u < u1; ++u) {
            double *o = us.data() + (u - u0) * S;
            const index_t f = un.first[u] - r0, l = un.first[u + 1] - r0;
            if (f == l) {
                std::fill(o, o + S, 0.0);
                continue;
            }
            const double *x = ll.data() + colof[f] * S;
            std::copy(x, x + S, o);
            for (index_t j = f + 1; j < l; ++j) {
                x = ll.data() + colof[j] * S;
                for (index_t k = 0; k < S; ++k) o[k] = o[k] + x[k];
            }
        }
        for (index_t q = 0; q < nu; q += 4) {
            const int m = static_cast<int>(std::min<index_t>(4, nu - q));
            const double *x[4];
            double *r[4], *o[4];
            for (int g = 0; g < m; ++g) {
                const index_t u = u0 + q + g;
                x[g] = us.data() + (q + g) * S;
                r[g] = reff + u;
                o[g] = out + u;
            }
            const int bad = psis_loo_obs4(x, m, S, nchains, wantreff, r, zn, nz, w, o, un.n);
            if (bad > 0) nbad.fetch_add(bad);
        }
    }
}

// fn() on T threads (the calling one among them); stop() makes the others
// finish after their block when one fails.
template <class Fn, class Stop>
void on_threads(index_t T, Fn fn, Stop stop) {
    if (T == 1) {
        fn();
        return;
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    auto run = [&]() {
        try {
            fn();
        } catch (...) {
            failed.store(1);
            stop();
        }
    };
    try {
        threads.reserve(static_cast<std::size_t>(T - 1));
        for (index_t t = 1; t < T; ++t) threads.emplace_back(run);
    } catch (...) {
        failed.store(1);
        stop();
    }
    run();
    for (auto &th : threads) th.join();
    if (failed.load() != 0) throw std::bad_alloc();
}

}  // namespace

index_t loo_model_units(const ModelData &d, const CoefDraws &dr, double lshift,
                        index_t nchains, bool wantreff, double *reff, const double *zn,
                        index_t nz, index_t blocksize, index_t nthreads, const Units &un,
                        double *out) {
    const index_t nu = un.n;
    if (nu == 0) return 0;
    // blocks of whole units of about blocksize / threads rows each
    const index_t T = std::max<index_t>(1, std::min(nthreads, nu));
    const index_t block = std::max<index_t>(1, blocksize / T);
    std::vector<index_t> ubound{0};
    for (index_t u = 0; u < nu; ++u)
        if (u + 1 == nu || un.first[u + 1] - un.first[ubound.back()] >= block)
            ubound.push_back(u + 1);
    std::atomic<index_t> next{0}, nbad{0};
    const auto nb = static_cast<index_t>(ubound.size());
    on_threads(
        T,
        [&]() {
            loo_unit_blocks(d, dr, lshift, nchains, wantreff, reff, zn, nz, un, ubound, next,
                            nbad, out);
        },
        [&]() { next.store(nb); });
    return nbad.load();
}

index_t loo_model(const ModelData &d, const CoefDraws &dr, double lshift, index_t nchains,
                  bool wantreff, double *reff, const double *zn, index_t nz, index_t blocksize,
                  index_t nthreads, double *out) {
    const index_t n = d.nobs;
    if (n == 0) return 0;
    // the observations in increasing order of their bins (ties in their own
    // order), so that the blocks carry the cumulative baseline hazard forward
    std::vector<index_t> ord(static_cast<std::size_t>(n));
    std::iota(ord.begin(), ord.end(), index_t(0));
    std::sort(ord.begin(), ord.end(), [&d](index_t a, index_t b) {
        return d.binidx[a] < d.binidx[b] || (d.binidx[a] == d.binidx[b] && a < b);
    });
    // Threads take the blocks (together the block size) in turn, each with
    // its own baseline accumulation from the first bin: every value is the
    // same whatever the number of threads.
    const index_t T = std::max<index_t>(1, std::min(nthreads, n));
    const index_t block = std::max<index_t>(1, std::min(blocksize / T, n));
    std::atomic<index_t> next{0}, nbad{0};
    if (T == 1) {
        loo_blocks(d, dr, lshift, nchains, wantreff, reff, zn, nz, block, ord.data(), next, nbad,
                   out);
        return nbad.load();
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    auto run = [&]() {
        try {
            loo_blocks(d, dr, lshift, nchains, wantreff, reff, zn, nz, block, ord.data(), next,
                       nbad, out);
        } catch (...) {
            failed.store(1);
            next.store(n);  // the others stop after their block
        }
    };
    try {
        threads.reserve(static_cast<std::size_t>(T - 1));
        for (index_t t = 1; t < T; ++t) threads.emplace_back(run);
    } catch (...) {
        failed.store(1);
        next.store(n);
    }
    run();
    for (auto &th : threads) th.join();
    if (failed.load() != 0) throw std::bad_alloc();
    return nbad.load();
}

}  // namespace qv

extern "C" {

void loomodel_(QV_LOOMODEL_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    QV_ARGS_OF(a, QV_LOOMODEL_ARGS);
    const qv::ModelData d = qv::likelihood_only(qv::model_data(a));
    *info = 1;
    const qv::index_t S = *ndraws, c = *nchains;
    if (!qv::check_model_data(d)) return;
    if (S < 2 || c < 1 || S % c != 0 || *nz < 2 || *blocksize < 1 || *nthreads < 1 ||
        !std::isfinite(*lshift))
        return;
    if (*nunits < 0) return;
    const qv::CoefDraws dr = qv::coef_draws(a);
    try {
        qv::index_t nbad = 0, n = d.nobs;
        std::vector<double> uw;  // the units' weights
        if (*nunits == 0) {
            if (*wantreff == 0 && !qv::reff_valid(reff, d.nobs)) return;
            nbad = qv::loo_model(d, dr, *lshift, c, *wantreff != 0, reff, zn, *nz, *blocksize,
                                 *nthreads, out);
        } else {
            std::vector<qv::index_t> first, rows;
            if (!qv::unit_rows(d.nobs, unit, *nunits, first, rows)) return;
            n = *nunits;
            if (*wantreff == 0 && !qv::reff_valid(reff, n)) return;
            if (d.weight != nullptr) {
                // a unit stands for weight identical units: its rows' weights agree
                uw.assign(static_cast<std::size_t>(n), 1.0);
                for (qv::index_t u = 0; u < n; ++u)
                    for (qv::index_t r = first[u]; r < first[u + 1]; ++r) {
                        if (r > first[u] && d.weight[rows[r]] != d.weight[rows[first[u]]]) return;
                        uw[u] = d.weight[rows[r]];
                    }
            }
            const qv::Units un{n, first.data(), rows.data()};
            nbad = qv::loo_model_units(d, dr, *lshift, c, *wantreff != 0, reff, zn, *nz,
                                       *blocksize, *nthreads, un, out);
        }
        qv::loo_estimates(out, n, n, *nunits == 0 ? d.weight : (uw.empty() ? nullptr : uw.data()),
                          est);
        *info = nbad > 0 ? 3 : 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
