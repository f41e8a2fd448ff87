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

}  // namespace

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
    if (*wantreff == 0 && !qv::reff_valid(reff, d.nobs)) return;
    const qv::CoefDraws dr = qv::coef_draws(a);
    try {
        const qv::index_t nbad = qv::loo_model(d, dr, *lshift, c, *wantreff != 0, reff, zn, *nz,
                                               *blocksize, *nthreads, out);
        *info = nbad > 0 ? 3 : 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
