// The MCMC sampler of the promotion-time cure model.
//
// One call is one run.  Each iteration takes three adaptive random-walk
// Metropolis-Hastings steps, in the order
//   latency    (phi[1..nphifree], alat)   proposal covariance covlat,
//   cure       (acure, beta[1])           proposal covariance covcure,
//   regression (beta[2..nbeta], gamma)    proposal covariance the identity,
// then draws every penalty parameter and its hyper-parameter from their gamma
// full conditionals, and closes with the log posterior under the new penalty
// parameters.  Additive coefficients are kept centred term by term.  All work
// storage is allocated once, before anything is written.
//
// fptrc_ evaluates the log posterior with the evaluator of model/evaluator.h,
// which recomputes only what a proposal changes; fptrcplain_ is the same run
// with the plain dense definition at every evaluation.  Both give the same
// chains to the last bit; the second exists for the tests that prove it and
// the benchmarks that measure the difference.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <climits>
#include <cstring>
#include <vector>

#include "matrix/dense.h"
#include "matrix/products.h"
#include "model/checks.h"
#include "model/evaluator.h"
#include "model/logpost.h"
#include "model/modelargs.h"
#include "quorvane.h"
#include "random/host.h"
#include "sampler/mhstep.h"
#include "sampler/penalty.h"
#include "sampler/progress.h"

namespace qv {
namespace {

// The target acceptance probability: the single-precision 0.23 widened.
constexpr double kTarget = 0.23000000417232513;

// fptrcseg_'s acceptance counts for a model it does not take (late entry, a
// background hazard or weights).
constexpr int kSegExtendedModel = -1;

// The unpacked arguments of the two exported runs.
struct FptrcArgs {
    QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
};
struct FptrcsegArgs {
    QV_FPTRCSEG_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
};

// Centres the `nterms` terms of `kadd` entries of x into dst: the mean is
// accumulated as the sum of x(j)/kadd in increasing j, from 0.0.
void centre_terms(index_t nterms, index_t kadd, const double *x, double *dst) {
    const double k = static_cast<double>(kadd);
    for (index_t t = 0; t < nterms; ++t) {
        const double *xt = x + t * kadd;
        double *dt = dst + t * kadd;
        double m = 0.0;
        for (index_t j = 0; j < kadd; ++j) m = m + xt[j] / k;
        for (index_t j = 0; j < kadd; ++j) dt[j] = xt[j] - m;
    }
}

// Draws z (n standard normals from the generator state already loaded) and
// sets y = (L z) * s + c, or y = z * s + c when L is null (identity covariance).
void propose(index_t n, const double *L, const double *c, double s, double *z, double *w,
             double *y) {
    for (index_t i = 0; i < n; ++i) z[i] = host::norm_draw();
    if (L != nullptr) {
        matvec(n, n, L, n, z, w);
    } else {
        for (index_t i = 0; i < n; ++i) w[i] = z[i];
    }
    for (index_t i = 0; i < n; ++i) y[i] = w[i] * s + c[i];
}

struct Sizes {
    index_t nphi, nphifree, nphipen, nacure, nalat, kadd, jcure, jlat;
    index_t nobs, nbins, nbeta, ngamma;
    index_t nl() const { return nphifree + nalat; }
    index_t nc() const { return nacure + 1; }
    index_t nr() const { return nbeta - 1 + ngamma; }
    index_t nstate() const { return nphi + nbeta + nacure + ngamma + nalat + 2 * jcure + 2 * jlat + 8; }
};

// The length of the state vector, -1 for a negative size.
index_t state_length(index_t nphi, index_t nbeta, index_t nacure, index_t ngamma, index_t nalat,
                     index_t jcure, index_t jlat) {
    if (nphi < 0 || nbeta < 0 || nacure < 0 || ngamma < 0 || nalat < 0 || jcure < 0 || jlat < 0)
        return -1;
    return nphi + nbeta + nacure + ngamma + nalat + 2 * jcure + 2 * jlat + 8;
}

// The dimension invariants without which the run would read or write outside
// an array.
bool sizes_valid(const Sizes &z, const int *binidx) {
    if (z.nphi < 0 || z.nphifree < 0 || z.nphipen < 0 || z.nacure < 0 || z.nalat < 0 ||
        z.kadd < 0 || z.jcure < 0 || z.jlat < 0 || z.nobs < 0 || z.ngamma < 0)
        return false;
    if (z.nbins < 1 || z.nbeta < 1) return false;
    if (z.nphifree > z.nphi || z.nphipen > z.nphi) return false;
    if (z.nacure != z.jcure * z.kadd || z.nalat != z.jlat * z.kadd) return false;
    for (index_t i = 0; i < z.nobs; ++i)
        if (binidx[i] < 1 || binidx[i] > z.nbins) return false;
    return true;
}

// Everything a run reads besides the model: where it starts, how long it runs,
// which iterations it keeps and where it writes.
struct RunSpec {
    // starting state
    const double *phi, *beta, *acure, *gamma, *alat;
    double tauphi, deltaphi;
    const double *taucure, *deltacure, *taulat, *deltalat;
    double scalecure, scalelat, scalereg;
    double gaincure, gainlat, gainreg;  // gains of adaptation
    int niter, nadapt;
    // settings
    // Iteration i of the call is iteration offset + i of the run: it adapts
    // while 5 < offset + i < nadapt and is kept when thin divides offset + i.
    index_t thin = 1, offset = 0;
    bool initcol = true;           // penalty chains start with a column of initial values
    PenaltyRule rule = PenaltyRule::kDefined;
    // The counts in the shapes (count + nu)/2 of the tau draws: the orders of
    // the penalties (fptrc_), or their ranks.  Negative: the order.
    index_t shapephi = -1, shapeadd = -1;
    bool report = true;
    bool plain = false;
    // outputs: the chains, per-iteration flags (or null), counts (or null),
    // the final state (or null)
    double *phichain, *tauphichain, *deltaphichain, *betachain, *acurechain, *taucurechain,
        *deltacurechain, *gammachain, *alatchain, *taulatchain, *deltalatchain;
    int *acceptchain = nullptr;
    int *acceptcount = nullptr;
    double *stateout = nullptr;
};

// Work state of one run, allocated in full before the run starts.
struct Work {
    explicit Work(const Sizes &z)
        : phi(z.nphi), beta(z.nbeta), gamma(z.ngamma), acure(z.nacure), alat(z.nalat),
          taucure(z.jcure), deltacure(z.jcure), taulat(z.jlat), deltalat(z.jlat),
          latcur(z.nl()), latprop(z.nl()), latz(z.nl()), latw(z.nl()), latfac(z.nl() * z.nl()),
          phiprop(z.nphi), alatprop(z.nalat), curecur(z.nc()), cureprop(z.nc()), curez(z.nc()),
          curew(z.nc()), curefac(z.nc() * z.nc()), acureprop(z.nacure), betaprop(z.nbeta),
          regcur(z.nr()), regprop(z.nr()), regz(z.nr()), regw(z.nr()), gammaprop(z.ngamma),
          quad(quadwork_size(z.nphipen, z.kadd, z.jcure + z.jlat)) {}
    std::vector<double> phi, beta, gamma, acure, alat;
    std::vector<double> taucure, deltacure, taulat, deltalat;
    std::vector<double> latcur, latprop, latz, latw, latfac, phiprop, alatprop;
    std::vector<double> curecur, cureprop, curez, curew, curefac, acureprop, betaprop;
    std::vector<double> regcur, regprop, regz, regw, gammaprop;
    std::vector<double> quad;
};

// The log posterior as the run evaluates it: by the plain dense definition, or
// by the evaluator that reuses what a proposal leaves unchanged.  Both give
// the same bits.
class Logpost {
public:
    Logpost(const ModelData &d, bool plain) : d_(d) {
        if (plain)
            dense_.reset(new LogpostWork(d));
        else
            fast_.reset(new LogpostEvaluator(d));
    }
    double operator()(const ModelParams &p) {
        return fast_ ? (*fast_)(p) : logpost_dense(d_, p, *dense_);
    }

private:
    const ModelData &d_;
    std::unique_ptr<LogpostWork> dense_;
    std::unique_ptr<LogpostEvaluator> fast_;
};

Sizes model_sizes(const int *nphi, const int *nphifree, const int *nphipen, const int *nacure,
                  const int *nalat, const int *kadd, const int *jcure, const int *jlat,
                  const int *nobs, const int *nbins, const int *nbeta, const int *ngamma) {
    return Sizes{*nphi, *nphifree, *nphipen, *nacure, *nalat, *kadd, *jcure, *jlat,
                 *nobs, *nbins, *nbeta, *ngamma};
}

// The model of a run of fptrc_ or fptrcplain_, from their own arguments.
ModelData fptrc_model(const FptrcArgs &a, const Sizes &z, double densfloor) {
    ModelData d;
    d.nobs = z.nobs; d.event = a.event; d.nphi = z.nphi; d.nphipen = z.nphipen;
    d.bobs = a.bobs; d.bbin = a.bbin; d.nbins = z.nbins; d.width = *a.width;
    d.binidx = a.binidx; d.penphi = a.penphi; d.xcure = a.xcure; d.nbeta = z.nbeta;
    d.zlat = a.zlat; d.ngamma = z.ngamma; d.sdprior = *a.sdprior; d.nacure = z.nacure;
    d.nalat = z.nalat; d.kadd = z.kadd; d.jcure = z.jcure; d.jlat = z.jlat;
    d.bcure = a.bcure; d.blat = a.blat; d.penadd = a.penadd;
    d.densfloor = densfloor;
    return d;
}

// The starting state of the run into w.
void initial_values(const Sizes &z, const RunSpec &r, Work &w) {
    for (index_t i = 0; i < z.nphi; ++i) w.phi[i] = r.phi[i];
    for (index_t i = 0; i < z.nacure; ++i) w.acure[i] = r.acure[i];
    for (index_t i = 0; i < z.nalat; ++i) w.alat[i] = r.alat[i];
    for (index_t i = 0; i < z.nbeta; ++i) w.beta[i] = r.beta[i];
    for (index_t i = 0; i < z.ngamma; ++i) w.gamma[i] = r.gamma[i];
    for (index_t k = 0; k < z.jcure; ++k) {
        w.taucure[k] = r.taucure[k];
        w.deltacure[k] = r.deltacure[k];
    }
    for (index_t k = 0; k < z.jlat; ++k) {
        w.taulat[k] = r.taulat[k];
        w.deltalat[k] = r.deltalat[k];
    }
}

// Column col of a chain of n entries per column receives x.
void put(index_t n, index_t col, const double *x, double *chain) {
    double *c = chain + col * n;
    for (index_t i = 0; i < n; ++i) c[i] = x[i];
}

// The penalty parameters into column col of their chains.
void put_penalties(const Sizes &z, const RunSpec &r, const Work &w, double tauphi,
                   double deltaphi, index_t col) {
    r.tauphichain[col] = tauphi;
    r.deltaphichain[col] = deltaphi;
    put(z.jlat, col, w.taulat.data(), r.taulatchain);
    put(z.jlat, col, w.deltalat.data(), r.deltalatchain);
    put(z.jcure, col, w.taucure.data(), r.taucurechain);
    put(z.jcure, col, w.deltacure.data(), r.deltacurechain);
}

// The three blocks' vectors from the current state.
void block_vectors(const Sizes &z, Work &w) {
    const index_t nfree = z.nphifree, nbeta_ = z.nbeta;
    for (index_t i = 0; i < nfree; ++i) w.latcur[i] = w.phi[i];
    for (index_t i = 0; i < z.nalat; ++i) w.latcur[nfree + i] = w.alat[i];
    for (index_t i = 0; i < z.nacure; ++i) w.curecur[i] = w.acure[i];
    w.curecur[z.nacure] = w.beta[0];
    for (index_t i = 1; i < nbeta_; ++i) w.regcur[i - 1] = w.beta[i];
    for (index_t i = 0; i < z.ngamma; ++i) w.regcur[nbeta_ - 1 + i] = w.gamma[i];
}

// One adaptive Metropolis step of a block at iteration runiter of the run,
// from the current parameters cur: *lpost the log posterior at the current
// state (updated), *scale the block's proposal scale (adapted).  Each
// returns whether the proposal was accepted.
//
// Latency: the free entries of phi and alat.
int latency_step(const Sizes &z, const RunSpec &r, int runiter, const ModelParams &cur,
                 double gain, double *scale, double *lpost, Work &w, Logpost &logpost) {
    const index_t nl = z.nl(), nfree = z.nphifree, jl = z.jlat, ka = z.kadd;
    int acc;
    propose(nl, w.latfac.data(), w.latcur.data(), *scale, w.latz.data(), w.latw.data(),
            w.latprop.data());
    for (index_t i = 0; i < nfree; ++i) w.phiprop[i] = w.latprop[i];
    for (index_t i = nfree; i < z.nphi; ++i) w.phiprop[i] = kFixedPhi;
    centre_terms(jl, ka, w.latprop.data() + nfree, w.alatprop.data());
    ModelParams q = cur;
    q.phi = w.phiprop.data(); q.alat = w.alatprop.data();
    const double lpostprop = logpost(q);
    mh_step(nl, w.latcur.data(), lpost, w.latprop.data(), lpostprop, runiter, r.nadapt, gain,
            scale, kTarget, &acc);
    for (index_t i = 0; i < nfree; ++i) w.phi[i] = w.latcur[i];
    centre_terms(jl, ka, w.latcur.data() + nfree, w.alat.data());
    return acc;
}

// Cure: acure and the cure intercept.
int cure_step(const Sizes &z, const RunSpec &r, int runiter, const ModelParams &cur,
              double gain, double *scale, double *lpost, Work &w, Logpost &logpost) {
    const index_t nc = z.nc(), nbeta_ = z.nbeta, jc = z.jcure, ka = z.kadd;
    int acc;
    propose(nc, w.curefac.data(), w.curecur.data(), *scale, w.curez.data(), w.curew.data(),
            w.cureprop.data());
    centre_terms(jc, ka, w.cureprop.data(), w.acureprop.data());
    w.betaprop[0] = w.cureprop[z.nacure];
    for (index_t i = 1; i < nbeta_; ++i) w.betaprop[i] = w.beta[i];
    ModelParams q = cur;
    q.beta = w.betaprop.data(); q.acure = w.acureprop.data();
    const double lpostprop = logpost(q);
    mh_step(nc, w.curecur.data(), lpost, w.cureprop.data(), lpostprop, runiter, r.nadapt, gain,
            scale, kTarget, &acc);
    centre_terms(jc, ka, w.curecur.data(), w.acure.data());
    w.beta[0] = w.curecur[z.nacure];
    w.betaprop[0] = w.beta[0];
    return acc;
}

// Regression: beta but its intercept, and gamma.
int regression_step(const Sizes &z, const RunSpec &r, int runiter, const ModelParams &cur,
                    double gain, double *scale, double *lpost, Work &w, Logpost &logpost) {
    const index_t nr = z.nr(), nbeta_ = z.nbeta;
    int acc;
    propose(nr, nullptr, w.regcur.data(), *scale, w.regz.data(), w.regw.data(),
            w.regprop.data());
    for (index_t i = 1; i < nbeta_; ++i) w.betaprop[i] = w.regprop[i - 1];
    for (index_t i = 0; i < z.ngamma; ++i) w.gammaprop[i] = w.regprop[nbeta_ - 1 + i];
    ModelParams q = cur;
    q.beta = w.betaprop.data(); q.gamma = w.gammaprop.data();
    const double lpostprop = logpost(q);
    mh_step(nr, w.regcur.data(), lpost, w.regprop.data(), lpostprop, runiter, r.nadapt, gain,
            scale, kTarget, &acc);
    for (index_t i = 1; i < nbeta_; ++i) w.beta[i] = w.regcur[i - 1];
    for (index_t i = 0; i < z.ngamma; ++i) w.gamma[i] = w.regcur[nbeta_ - 1 + i];
    return acc;
}

// The coefficients into column kcol of their chains.
void put_coefficients(const Sizes &z, const RunSpec &r, const Work &w, index_t kcol) {
    put(z.nphi, kcol, w.phi.data(), r.phichain);
    put(z.nalat, kcol, w.alat.data(), r.alatchain);
    put(z.nacure, kcol, w.acure.data(), r.acurechain);
    put(z.nbeta, kcol, w.beta.data(), r.betachain);
    put(z.ngamma, kcol, w.gamma.data(), r.gammachain);
}

// The state at the end of the run (the layout of samplerstate_).
void write_state(const Sizes &z, const Work &w, double tauphi, double deltaphi,
                 const double scales[3], const double gains[3], double *s) {
    auto out = [&s](index_t n, const double *x) {
        for (index_t i = 0; i < n; ++i) *s++ = x[i];
    };
    out(z.nphi, w.phi.data());
    out(z.nbeta, w.beta.data());
    out(z.nacure, w.acure.data());
    out(z.ngamma, w.gamma.data());
    out(z.nalat, w.alat.data());
    *s++ = tauphi;
    *s++ = deltaphi;
    out(z.jcure, w.taucure.data());
    out(z.jcure, w.deltacure.data());
    out(z.jlat, w.taulat.data());
    out(z.jlat, w.deltalat.data());
    for (int b = 0; b < 3; ++b) *s++ = scales[b];
    for (int b = 0; b < 3; ++b) *s++ = gains[b];
}

// The iterations of a run, with every work array already allocated.  Draws
// come from the host generator, whose state the caller has loaded.
void iterate(const Sizes &z, const ModelData &d, const double *covcure, const double *covlat,
             double nuv, double ad, double bd, const RunSpec &r, Work &w, Logpost &logpost) {
    PenaltyPrior pen;
    pen.nu = nuv; pen.adelta = ad; pen.bdelta = bd; pen.rule = r.rule;
    pen.shapephi = r.shapephi < 0 ? z.nphipen : r.shapephi;
    pen.shapeadd = r.shapeadd < 0 ? z.kadd : r.shapeadd;

    // Factors of the two proposal covariances (copies; the arguments stay).
    cholesky_lower(z.nc(), covcure, w.curefac.data());
    cholesky_lower(z.nl(), covlat, w.latfac.data());
    const double gcure = r.gaincure, glat = r.gainlat, greg = r.gainreg;
    double slat = r.scalelat, scure = r.scalecure, sreg = r.scalereg;

    initial_values(z, r, w);
    double tauphi = r.tauphi, deltaphi = r.deltaphi;
    // Penalty chains: column 0 holds the initial values when asked for.
    index_t pcol = 0;
    if (r.initcol) put_penalties(z, r, w, tauphi, deltaphi, pcol++);
    index_t kcol = 0;  // next column of the coefficient chains
    if (r.acceptcount != nullptr) r.acceptcount[0] = r.acceptcount[1] = r.acceptcount[2] = 0;

    ModelParams p;
    p.phi = w.phi.data(); p.tauphi = tauphi; p.beta = w.beta.data();
    p.gamma = w.gamma.data(); p.acure = w.acure.data(); p.alat = w.alat.data();
    p.taucure = w.taucure.data(); p.taulat = w.taulat.data();
    double lpost = logpost(p);

    if (r.report) progress_report(r.niter);
    const int n_iter = r.niter;
    for (int iter = 1; iter <= n_iter; ++iter) {
        if (r.report && iter % 10000 == 0) progress_report(n_iter - iter);
        const int runiter = static_cast<int>(r.offset + iter);
        const bool keep = r.thin > 0 && runiter % r.thin == 0;
        int acc[3];

        block_vectors(z, w);
        ModelParams cur = p;
        cur.tauphi = tauphi;
        acc[0] = latency_step(z, r, runiter, cur, glat, &slat, &lpost, w, logpost);
        acc[1] = cure_step(z, r, runiter, cur, gcure, &scure, &lpost, w, logpost);
        acc[2] = regression_step(z, r, runiter, cur, greg, &sreg, &lpost, w, logpost);

        // Penalty parameters and hyper-parameters: tauphi and deltaphi, then
        // one (tau, delta) pair per additive term, both draws of a term
        // before the next term, latency terms first.
        penalty_gibbs(d, pen, w.phi.data(), w.acure.data(), w.alat.data(),
                      PenaltyValues{&tauphi, &deltaphi, w.taucure.data(), w.deltacure.data(),
                                    w.taulat.data(), w.deltalat.data()},
                      w.quad.data());

        // What the iteration keeps.
        if (r.acceptchain != nullptr) {
            int *a = r.acceptchain + 3 * static_cast<index_t>(iter - 1);
            a[0] = acc[0]; a[1] = acc[1]; a[2] = acc[2];
        }
        if (r.acceptcount != nullptr)
            for (int b = 0; b < 3; ++b) r.acceptcount[b] += acc[b];
        if (keep) {
            put_coefficients(z, r, w, kcol++);
            put_penalties(z, r, w, tauphi, deltaphi, pcol++);
        }

        // Log posterior under the new penalty parameters.
        {
            ModelParams q = p;
            q.tauphi = tauphi;
            lpost = logpost(q);
        }
    }

    if (r.stateout != nullptr) {
        const double scales[3] = {scure, slat, sreg}, gains[3] = {gcure, glat, greg};
        write_state(z, w, tauphi, deltaphi, scales, gains, r.stateout);
    }
}

// A run: the generator state is loaded before any work storage exists and
// saved after all of it is released, so the host's state functions, the only
// calls into the host that can leave by a long jump (an interrupt, an error
// under options(warn = 2)), never run while C++ objects own memory.
void run(const Sizes &z, const ModelData &d, const double *covcure, const double *covlat,
         double nu, double adelta, double bdelta, const RunSpec &r) {
    const bool draws = r.niter > 0;  // a run without iterations leaves the state alone
    if (draws) host::load_state();
    try {
        Work w(z);
        Logpost logpost(d, r.plain);
        iterate(z, d, covcure, covlat, nu, adelta, bdelta, r, w, logpost);
    } catch (...) {
        // no work storage: nothing has been written
    }
    if (draws) host::save_state();
}

void run_fptrc(const FptrcArgs &a, bool plain) {
    const Sizes z = model_sizes(a.nphi, a.nphifree, a.nphipen, a.nacure, a.nalat, a.kadd,
                                a.jcure, a.jlat, a.nobs, a.nbins, a.nbeta, a.ngamma);
    if (!sizes_valid(z, a.binidx)) return;
    const ModelData d = fptrc_model(a, z, kDensityFloor);
    RunSpec r;
    r.phi = a.phiinit; r.beta = a.betainit; r.acure = a.acureinit; r.gamma = a.gammainit;
    r.alat = a.alatinit; r.tauphi = *a.tauphiinit; r.deltaphi = *a.deltaphiinit;
    r.taucure = a.taucureinit; r.deltacure = a.deltacureinit; r.taulat = a.taulatinit;
    r.deltalat = a.deltalatinit; r.scalecure = *a.scalecure; r.scalelat = *a.scalelat;
    r.scalereg = *a.scalereg; r.niter = *a.niter; r.nadapt = *a.nadapt;
    r.gaincure = r.scalecure; r.gainlat = r.scalelat; r.gainreg = r.scalereg;
    r.plain = plain;
    r.phichain = a.phichain; r.tauphichain = a.tauphichain; r.deltaphichain = a.deltaphichain;
    r.betachain = a.betachain; r.acurechain = a.acurechain; r.taucurechain = a.taucurechain;
    r.deltacurechain = a.deltacurechain; r.gammachain = a.gammachain;
    r.alatchain = a.alatchain; r.taulatchain = a.taulatchain;
    r.deltalatchain = a.deltalatchain; r.acceptchain = a.acceptchain;
    run(z, d, a.covcure, a.covlat, *a.nu, *a.adelta, *a.bdelta, r);
}

void run_fptrcseg(const FptrcsegArgs &a) {
    const ModelData d = model_data(a);
    // The Metropolis blocks' evaluator takes right-censored rows without a
    // background hazard or weights: any other model is refused, its
    // acceptance counts -1.
    if (model_extended(d)) {
        for (int b = 0; b < 3; ++b) a.acceptcount[b] = kSegExtendedModel;
        return;
    }
    const Sizes z{d.nphi, d.nphifree, d.nphipen, d.nacure, d.nalat, d.kadd,
                  d.jcure, d.jlat, d.nobs, d.nbins, d.nbeta, d.ngamma};
    if (!sizes_valid(z, d.binidx)) return;
    const int *o = a.opts;
    const int thin = o[segopt::thin], offset = o[segopt::offset], rule = o[segopt::penrule];
    const int shapephi = o[segopt::shapephi], shapeadd = o[segopt::shapeadd];
    const double floor = d.densfloor;
    // The run's iteration numbers must stay within int.
    if (thin < 0 || offset < 0 || *a.niter > INT_MAX - offset || (rule != 0 && rule != 1) ||
        !(floor > 0.0) || !std::isfinite(floor) || shapephi < 0 || shapephi > z.nphipen ||
        shapeadd < 0 || shapeadd > z.kadd)
        return;
    if (!check_model_data(d) || !check_finite(a.statein, z.nstate())) return;
    const double *s = a.statein;
    RunSpec r;
    r.phi = s; s += z.nphi;
    r.beta = s; s += z.nbeta;
    r.acure = s; s += z.nacure;
    r.gamma = s; s += z.ngamma;
    r.alat = s; s += z.nalat;
    r.tauphi = *s++;
    r.deltaphi = *s++;
    r.taucure = s; s += z.jcure;
    r.deltacure = s; s += z.jcure;
    r.taulat = s; s += z.jlat;
    r.deltalat = s; s += z.jlat;
    r.scalecure = *s++;
    r.scalelat = *s++;
    r.scalereg = *s++;
    r.gaincure = *s++;
    r.gainlat = *s++;
    r.gainreg = *s++;
    r.niter = *a.niter; r.nadapt = *a.nadapt;
    r.thin = thin; r.offset = offset; r.initcol = false;
    r.rule = rule == 0 ? PenaltyRule::kDefined : PenaltyRule::kStandard;
    r.report = o[segopt::report] != 0;
    r.plain = o[segopt::plain] != 0;
    r.shapephi = shapephi;
    r.shapeadd = shapeadd;
    r.phichain = a.phichain; r.tauphichain = a.tauphichain; r.deltaphichain = a.deltaphichain;
    r.betachain = a.betachain; r.acurechain = a.acurechain; r.taucurechain = a.taucurechain;
    r.deltacurechain = a.deltacurechain; r.gammachain = a.gammachain;
    r.alatchain = a.alatchain; r.taulatchain = a.taulatchain;
    r.deltalatchain = a.deltalatchain; r.acceptcount = a.acceptcount;
    r.stateout = a.stateout;
    run(z, d, a.covcure, a.covlat, d.nu, d.adelta, d.bdelta, r);
}

}  // namespace
}  // namespace qv

extern "C" {

void fptrc_(QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    const qv::FptrcArgs a{QV_FPTRC_ARGS(QV_ARG_NAME, QV_COMMA)};
    qv::run_fptrc(a, false);
}

void fptrcplain_(QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    const qv::FptrcArgs a{QV_FPTRC_ARGS(QV_ARG_NAME, QV_COMMA)};
    qv::run_fptrc(a, true);
}

void fptrcseg_(QV_FPTRCSEG_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    const qv::FptrcsegArgs a{QV_FPTRCSEG_ARGS(QV_ARG_NAME, QV_COMMA)};
    qv::run_fptrcseg(a);
}

void samplerstate_(const int *nphi, const int *nbeta, const int *nacure, const int *ngamma,
                   const int *nalat, const int *jcure, const int *jlat, int *nstate) {
    // in 64 bits: seven sizes of up to INT_MAX each
    const qv::index_t len = qv::state_length(*nphi, *nbeta, *nacure, *ngamma, *nalat, *jcure,
                                             *jlat);
    *nstate = len <= INT_MAX ? static_cast<int>(len) : -1;
}

}  // extern "C"
