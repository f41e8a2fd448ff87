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
#include <vector>

#include "matrix/products.h"
#include "model/evaluator.h"
#include "model/logpost.h"
#include "quorvane.h"
#include "sampler/progress.h"

namespace qv {
namespace {

// The target acceptance probability: the single-precision 0.23 widened.
constexpr double kTarget = 0.23000000417232513;
// The value that every latency proposal carries in the held-fixed phi entries.
constexpr double kFixedPhi = 10.0;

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

// Draws z (one batch of n standard normals) and sets y = (L z) * s + c, or
// y = z * s + c when L is null (identity covariance).
void propose(index_t n, const double *L, const double *c, double s, double *z, double *w,
             double *y) {
    int nn = static_cast<int>(n);
    rnorm_(&nn, z);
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
};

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

// Work state of one run, allocated in full before the run starts.
struct Work {
    explicit Work(const Sizes &z)
        : phi(z.nphi), beta(z.nbeta), gamma(z.ngamma), acure(z.nacure), alat(z.nalat),
          latcur(z.nl()), latprop(z.nl()), latz(z.nl()), latw(z.nl()), latfac(z.nl() * z.nl()),
          phiprop(z.nphi), alatprop(z.nalat), curecur(z.nc()), cureprop(z.nc()), curez(z.nc()),
          curew(z.nc()), curefac(z.nc() * z.nc()), acureprop(z.nacure), betaprop(z.nbeta),
          regcur(z.nr()), regprop(z.nr()), regz(z.nr()), regw(z.nr()), gammaprop(z.ngamma),
          quad(std::max<index_t>(std::max<index_t>(z.nphipen, z.kadd), 1)) {}
    std::vector<double> phi, beta, gamma, acure, alat;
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

// One gamma draw with shape and rate into *dst (through the batch routine,
// which loads and saves R's generator state around it).
void gamma_draw(double *dst, double shape, double rate) {
    static const int one = 1;
    rgamma_(&one, dst, &shape, &rate);
}

// One run; `plain` selects the log-posterior evaluation (see Logpost).
void run(
    bool plain, const int *nphi, const int *nphifree, const int *nphipen, const int *nacure,
    const int *nalat, const int *kadd, const int *jcure, const int *jlat, const double *bobs,
    const double *bbin, const double *bcure, const double *blat, const double *penphi,
    const double *penadd, const double *covcure, const double *covlat, const int *nobs,
    const int *event, const int *nbins, const double *width, const int *binidx,
    const double *xcure, const double *zlat, const int *nbeta, const int *ngamma,
    const double *nu, const double *adelta, const double *bdelta, const double *sdprior,
    const double *phiinit, const double *tauphiinit, const double *deltaphiinit,
    const double *betainit, const double *acureinit, const double *taucureinit,
    const double *deltacureinit, const double *gammainit, const double *alatinit,
    const double *taulatinit, const double *deltalatinit, const double *scalecure,
    const double *scalelat, const double *scalereg, const int *niter, const int *nadapt,
    double *phichain, double *tauphichain, double *deltaphichain, double *betachain,
    double *acurechain, double *taucurechain, double *deltacurechain, double *gammachain,
    double *alatchain, double *taulatchain, double *deltalatchain, int *acceptchain) {
    Sizes z{*nphi, *nphifree, *nphipen, *nacure, *nalat, *kadd, *jcure, *jlat,
            *nobs, *nbins, *nbeta, *ngamma};
    if (!sizes_valid(z, binidx)) return;

    ModelData d;
    d.nobs = z.nobs; d.event = event; d.nphi = z.nphi; d.nphipen = z.nphipen;
    d.bobs = bobs; d.bbin = bbin; d.nbins = z.nbins; d.width = *width; d.binidx = binidx;
    d.penphi = penphi; d.xcure = xcure; d.nbeta = z.nbeta; d.zlat = zlat; d.ngamma = z.ngamma;
    d.sdprior = *sdprior; d.nacure = z.nacure; d.nalat = z.nalat; d.kadd = z.kadd;
    d.jcure = z.jcure; d.jlat = z.jlat; d.bcure = bcure; d.blat = blat; d.penadd = penadd;

    std::unique_ptr<Work> wp;
    std::unique_ptr<Logpost> lpp;
    try {
        wp.reset(new Work(z));
        lpp.reset(new Logpost(d, plain));
    } catch (...) {
        return;  // no work storage: nothing has been written
    }
    Work &w = *wp;
    Logpost &logpost = *lpp;

    const index_t nl = z.nl(), nc = z.nc(), nr = z.nr();
    const index_t nfree = z.nphifree, nbeta_ = z.nbeta;
    const index_t jl = z.jlat, jc = z.jcure, ka = z.kadd;
    const double target = kTarget;

    // Factors of the two proposal covariances (copies; the arguments stay).
    {
        int dim = static_cast<int>(nc);
        cholesky_(w.curefac.data(), &dim, covcure);
        dim = static_cast<int>(nl);
        cholesky_(w.latfac.data(), &dim, covlat);
    }
    double slat = *scalelat, scure = *scalecure, sreg = *scalereg;

    // Initial values; the penalty chains' first column holds them.
    for (index_t i = 0; i < z.nphi; ++i) w.phi[i] = phiinit[i];
    tauphichain[0] = *tauphiinit;
    deltaphichain[0] = *deltaphiinit;
    for (index_t i = 0; i < z.nacure; ++i) w.acure[i] = acureinit[i];
    for (index_t k = 0; k < jc; ++k) {
        taucurechain[k] = taucureinit[k];
        deltacurechain[k] = deltacureinit[k];
    }
    for (index_t i = 0; i < z.nalat; ++i) w.alat[i] = alatinit[i];
    for (index_t k = 0; k < jl; ++k) {
        taulatchain[k] = taulatinit[k];
        deltalatchain[k] = deltalatinit[k];
    }
    for (index_t i = 0; i < nbeta_; ++i) w.beta[i] = betainit[i];
    for (index_t i = 0; i < z.ngamma; ++i) w.gamma[i] = gammainit[i];

    ModelParams p;
    p.phi = w.phi.data(); p.tauphi = tauphichain[0]; p.beta = w.beta.data();
    p.gamma = w.gamma.data(); p.acure = w.acure.data(); p.alat = w.alat.data();
    p.taucure = taucurechain; p.taulat = taulatchain;
    double lpost = logpost(p);
    double lpostprop = 0.0;

    progress_report(*niter);
    const int n_iter = *niter;
    if (n_iter <= 0) return;

    const double nuv = *nu, ad = *adelta, bd = *bdelta;
    for (int iter = 1;; ++iter) {
        if (iter % 10000 == 0) progress_report(n_iter - iter);
        const index_t col = iter - 1;
        const double tauphi = tauphichain[col];
        const double *taucure = taucurechain + col * jc;
        const double *taulat = taulatchain + col * jl;

        // Block vectors from the current state.
        for (index_t i = 0; i < nfree; ++i) w.latcur[i] = w.phi[i];
        for (index_t i = 0; i < z.nalat; ++i) w.latcur[nfree + i] = w.alat[i];
        for (index_t i = 0; i < z.nacure; ++i) w.curecur[i] = w.acure[i];
        w.curecur[z.nacure] = w.beta[0];
        for (index_t i = 1; i < nbeta_; ++i) w.regcur[i - 1] = w.beta[i];
        for (index_t i = 0; i < z.ngamma; ++i) w.regcur[nbeta_ - 1 + i] = w.gamma[i];

        // Latency step.
        {
            int *acc = acceptchain + 3 * col + 0;
            propose(nl, w.latfac.data(), w.latcur.data(), slat, w.latz.data(), w.latw.data(),
                    w.latprop.data());
            for (index_t i = 0; i < nfree; ++i) w.phiprop[i] = w.latprop[i];
            for (index_t i = nfree; i < z.nphi; ++i) w.phiprop[i] = kFixedPhi;
            centre_terms(jl, ka, w.latprop.data() + nfree, w.alatprop.data());
            ModelParams q = p;
            q.phi = w.phiprop.data(); q.tauphi = tauphi; q.alat = w.alatprop.data();
            q.taucure = taucure; q.taulat = taulat;
            lpostprop = logpost(q);
            int npar = static_cast<int>(nl);
            mhstep_(&npar, w.latcur.data(), &lpost, w.latprop.data(), &lpostprop, &iter, nadapt,
                    scalelat, &slat, &target, acc);
            for (index_t i = 0; i < nfree; ++i) w.phi[i] = w.latcur[i];
            centre_terms(jl, ka, w.latcur.data() + nfree, w.alat.data());
            double *ac = alatchain + col * z.nalat;
            for (index_t i = 0; i < z.nalat; ++i) ac[i] = w.alat[i];
            double *pc = phichain + col * z.nphi;
            for (index_t i = 0; i < z.nphi; ++i) pc[i] = w.phi[i];
        }

        // Cure step.
        {
            int *acc = acceptchain + 3 * col + 1;
            propose(nc, w.curefac.data(), w.curecur.data(), scure, w.curez.data(),
                    w.curew.data(), w.cureprop.data());
            centre_terms(jc, ka, w.cureprop.data(), w.acureprop.data());
            w.betaprop[0] = w.cureprop[z.nacure];
            for (index_t i = 1; i < nbeta_; ++i) w.betaprop[i] = w.beta[i];
            ModelParams q = p;
            q.tauphi = tauphi; q.beta = w.betaprop.data(); q.acure = w.acureprop.data();
            q.taucure = taucure; q.taulat = taulat;
            lpostprop = logpost(q);
            int npar = static_cast<int>(nc);
            mhstep_(&npar, w.curecur.data(), &lpost, w.cureprop.data(), &lpostprop, &iter,
                    nadapt, scalecure, &scure, &target, acc);
            centre_terms(jc, ka, w.curecur.data(), w.acure.data());
            w.beta[0] = w.curecur[z.nacure];
            w.betaprop[0] = w.beta[0];
            double *ac = acurechain + col * z.nacure;
            for (index_t i = 0; i < z.nacure; ++i) ac[i] = w.acure[i];
        }

        // Regression step.
        {
            int *acc = acceptchain + 3 * col + 2;
            propose(nr, nullptr, w.regcur.data(), sreg, w.regz.data(), w.regw.data(),
                    w.regprop.data());
            for (index_t i = 1; i < nbeta_; ++i) w.betaprop[i] = w.regprop[i - 1];
            for (index_t i = 0; i < z.ngamma; ++i) w.gammaprop[i] = w.regprop[nbeta_ - 1 + i];
            ModelParams q = p;
            q.tauphi = tauphi; q.beta = w.betaprop.data(); q.gamma = w.gammaprop.data();
            q.taucure = taucure; q.taulat = taulat;
            lpostprop = logpost(q);
            int npar = static_cast<int>(nr);
            mhstep_(&npar, w.regcur.data(), &lpost, w.regprop.data(), &lpostprop, &iter,
                    nadapt, scalereg, &sreg, &target, acc);
            for (index_t i = 1; i < nbeta_; ++i) w.beta[i] = w.regcur[i - 1];
            for (index_t i = 0; i < z.ngamma; ++i) w.gamma[i] = w.regcur[nbeta_ - 1 + i];
            double *bc = betachain + col * nbeta_;
            for (index_t i = 0; i < nbeta_; ++i) bc[i] = w.beta[i];
            double *gc = gammachain + col * z.ngamma;
            for (index_t i = 0; i < z.ngamma; ++i) gc[i] = w.gamma[i];
        }

        // Penalty parameters and hyper-parameters, into column iter + 1.
        {
            const double q = quadform(z.nphipen, penphi, w.phi.data(), w.quad.data());
            gamma_draw(tauphichain + iter, (static_cast<double>(z.nphipen) + nuv) * 0.5,
                       ((nuv + deltaphichain[col]) + q) * 0.5);
            gamma_draw(deltaphichain + iter, nuv * 0.5 + ad,
                       (nuv * tauphichain[iter]) * 0.5 + bd);
            // One (tau, delta) pair per additive term, both draws of a term
            // before the next term; column iter + 1 of the chains.
            const double kshape = (static_cast<double>(ka) + nuv) * 0.5;
            auto draw_terms = [&](index_t nterms, const double *coef, double *tauchain,
                                  double *deltachain) {
                for (index_t k = 0; k < nterms; ++k) {
                    const double qk = quadform(ka, penadd, coef + k * ka, w.quad.data());
                    double *tau = tauchain + static_cast<index_t>(iter) * nterms + k;
                    gamma_draw(tau, kshape, ((nuv + deltachain[col * nterms + k]) + qk) * 0.5);
                    gamma_draw(deltachain + static_cast<index_t>(iter) * nterms + k,
                               nuv * 0.5 + ad, (nuv * *tau) * 0.5 + bd);
                }
            };
            draw_terms(jl, w.alat.data(), taulatchain, deltalatchain);
            draw_terms(jc, w.acure.data(), taucurechain, deltacurechain);
        }

        // Log posterior under the new penalty parameters.
        {
            ModelParams q = p;
            q.tauphi = tauphichain[iter];
            q.taucure = taucurechain + static_cast<index_t>(iter) * jc;
            q.taulat = taulatchain + static_cast<index_t>(iter) * jl;
            lpost = logpost(q);
        }
        if (iter == n_iter) break;
    }
}

}  // namespace
}  // namespace qv

#define QV_FPTRC_ARGS                                                                           \
    nphi, nphifree, nphipen, nacure, nalat, kadd, jcure, jlat, bobs, bbin, bcure, blat, penphi, \
        penadd, covcure, covlat, nobs, event, nbins, width, binidx, xcure, zlat, nbeta, ngamma, \
        nu, adelta, bdelta, sdprior, phiinit, tauphiinit, deltaphiinit, betainit, acureinit,    \
        taucureinit, deltacureinit, gammainit, alatinit, taulatinit, deltalatinit, scalecure,   \
        scalelat, scalereg, niter, nadapt, phichain, tauphichain, deltaphichain, betachain,     \
        acurechain, taucurechain, deltacurechain, gammachain, alatchain, taulatchain,           \
        deltalatchain, acceptchain

#define QV_FPTRC_PARAMS                                                                        \
    const int *nphi, const int *nphifree, const int *nphipen, const int *nacure,               \
        const int *nalat, const int *kadd, const int *jcure, const int *jlat,                  \
        const double *bobs, const double *bbin, const double *bcure, const double *blat,       \
        const double *penphi, const double *penadd, const double *covcure,                     \
        const double *covlat, const int *nobs, const int *event, const int *nbins,             \
        const double *width, const int *binidx, const double *xcure, const double *zlat,       \
        const int *nbeta, const int *ngamma, const double *nu, const double *adelta,           \
        const double *bdelta, const double *sdprior, const double *phiinit,                    \
        const double *tauphiinit, const double *deltaphiinit, const double *betainit,          \
        const double *acureinit, const double *taucureinit, const double *deltacureinit,       \
        const double *gammainit, const double *alatinit, const double *taulatinit,             \
        const double *deltalatinit, const double *scalecure, const double *scalelat,           \
        const double *scalereg, const int *niter, const int *nadapt, double *phichain,         \
        double *tauphichain, double *deltaphichain, double *betachain, double *acurechain,     \
        double *taucurechain, double *deltacurechain, double *gammachain, double *alatchain,   \
        double *taulatchain, double *deltalatchain, int *acceptchain

extern "C" void fptrc_(QV_FPTRC_PARAMS) { qv::run(false, QV_FPTRC_ARGS); }

extern "C" void fptrcplain_(QV_FPTRC_PARAMS) { qv::run(true, QV_FPTRC_ARGS); }

#undef QV_FPTRC_PARAMS
#undef QV_FPTRC_ARGS
