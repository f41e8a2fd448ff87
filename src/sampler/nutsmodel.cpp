// The model target of the gradient-based sampler and nutsrun_, one segment of
// a NUTS chain on the cure model with Gibbs steps of the penalty parameters
// between transitions.
#include "sampler/nutsmodel.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "matrix/chol.h"
#include "matrix/products.h"
#include "model/checks.h"
#include "model/modelargs.h"
#include "quorvane.h"
#include "random/host.h"
#include "sampler/nuts.h"

namespace qv {

// The first slow window of the metric adaptation (see nutsrun_).
constexpr index_t kModelBaseWindow = 150;

namespace {
// QV_NUTS_GRADIENT=plain: LogpostGradient in place of FastGradient.
bool plain_requested() {
    const char *v = std::getenv("QV_NUTS_GRADIENT");
    return v != nullptr && std::strcmp(v, "plain") == 0;
}
}  // namespace

ModelTarget::ModelTarget(const ModelData &d, index_t nphifree, const double *Q,
                         const double *phibasis, const double *curv)
    : d_(d), nphifree_(nphifree), kf_(d.kadd > 0 ? d.kadd - 1 : 0),
      dim_(nphifree + d.nbeta + d.ngamma + (d.jcure + d.jlat) * kf_),
      npar_(d.nphi + d.nbeta + d.ngamma + d.nacure + d.nalat), Q_(Q), U_(phibasis),
      coef_(static_cast<std::size_t>(npar_)), gfull_(static_cast<std::size_t>(npar_)),
      quad_(static_cast<std::size_t>(d.nphipen > d.kadd ? d.nphipen : (d.kadd > 0 ? d.kadd : 1))) {
    if (plain_requested())
        lg_.reset(new LogpostGradient(d));
    else
        fg_.reset(new FastGradient(d));
    taucure.assign(static_cast<std::size_t>(d.jcure), 1.0);
    deltacure.assign(static_cast<std::size_t>(d.jcure), 1.0);
    taulat.assign(static_cast<std::size_t>(d.jlat), 1.0);
    deltalat.assign(static_cast<std::size_t>(d.jlat), 1.0);
    const std::size_t n = static_cast<std::size_t>(dim_);
    pend_.assign(n, 0.0);
    curv_.assign(n, 0.0);
    block_.assign(n, -1);
    // The penalty along each basis vector: u' P_ff u for the free baseline
    // coefficients (P_ff the leading block of penphi), q' P q for the terms.
    std::vector<double> u(static_cast<std::size_t>(nphifree > 0 ? nphifree : 1));
    auto mark = [&](index_t off, index_t m, const std::vector<double> &dv, int blk) {
        double dmax = 0.0;
        for (index_t j = 0; j < m; ++j) dmax = dv[j] > dmax ? dv[j] : dmax;
        for (index_t j = 0; j < m; ++j)
            if (dv[j] > 1e-8 * dmax) {
                pend_[off + j] = dv[j];
                block_[off + j] = blk;
            }
    };
    if (U_ != nullptr && nphifree_ > 0) {
        std::vector<double> dv(static_cast<std::size_t>(nphifree_));
        for (index_t j = 0; j < nphifree_; ++j) {
            const double *uj = U_ + j * nphifree_;
            double q = 0.0;
            for (index_t r = 0; r < nphifree_; ++r) {
                double s = 0.0;
                for (index_t c = 0; c < nphifree_; ++c) s = s + d.penphi[r + c * d.nphipen] * uj[c];
                q = q + uj[r] * s;
            }
            dv[j] = q;
        }
        mark(0, nphifree_, dv, 0);
    }
    if (kf_ > 0) {
        std::vector<double> dv(static_cast<std::size_t>(kf_));
        for (index_t j = 0; j < kf_; ++j) dv[j] = quadform(d.kadd, d.penadd, Q_ + j * d.kadd, quad_.data());
        const index_t off = nphifree_ + d.nbeta + d.ngamma;
        for (index_t t = 0; t < d.jcure + d.jlat; ++t) mark(off + t * kf_, kf_, dv, 1 + static_cast<int>(t));
    }
    if (curv != nullptr) {
        // phi's entries, then the terms' (cure terms first)
        const index_t off = nphifree_ + d.nbeta + d.ngamma;
        auto take = [](double v) { return v > 0.0 && std::isfinite(v) ? v : 0.0; };
        for (index_t j = 0; j < nphifree_; ++j) curv_[j] = take(curv[j]);
        for (index_t j = 0; j < (d.jcure + d.jlat) * kf_; ++j) curv_[off + j] = take(curv[nphifree_ + j]);
    }
    scale_.assign(n, 1.0);
    abuf_.assign(n, 0.0);
    const index_t tb = nphifree_ > kf_ ? nphifree_ : kf_;
    tbuf_.assign(static_cast<std::size_t>(tb > 0 ? tb : 1), 0.0);
    set_scales();
    ncoef_ = dim_;
    centre_baseline();
}

void ModelTarget::join_tau(const Prior &pr) {
    if (!pr.logtau || ntau_ > 0) return;
    prior_ = pr;
    ntau_ = 1 + d_.jcure + d_.jlat;
    dim_ = ncoef_ + ntau_;
    const std::size_t n = static_cast<std::size_t>(dim_);
    pend_.resize(n, 0.0);
    curv_.resize(n, 0.0);
    block_.resize(n, -1);
    scale_.resize(n, 1.0);
    abuf_.resize(n, 0.0);
    centre_baseline();
}

void ModelTarget::centre_baseline() {
    // The free baseline coefficients' scaled coordinates are centred on the
    // penalty's own centre: the minimiser mu of the quadratic form over the
    // penalised basis directions, the held-fixed tail at kFixedPhi and the
    // unpenalised directions at 0.  It does not depend on tau; without it a
    // tail in the penalty puts the prior's mean of x_j at sqrt(tau d_j) mu_j,
    // which moves with every new tau (a Gibbs step, or u along the
    // trajectory), and the trajectory bends with it.
    shift_.assign(static_cast<std::size_t>(dim_), 0.0);
    const ModelData &d = d_;
    const index_t nf = nphifree_, np = d.nphipen;
    if (nf == 0 || np <= nf) return;
    auto psym = [&](index_t i, index_t k) { return 0.5 * (d.penphi[i + k * np] + d.penphi[k + i * np]); };
    auto ucol = [&](index_t j, index_t i) { return U_ != nullptr ? U_[i + j * nf] : (i == j ? 1.0 : 0.0); };
    std::vector<double> r(static_cast<std::size_t>(nf));
    for (index_t i = 0; i < nf; ++i) {
        double t = +0.0;
        for (index_t k = nf; k < np; ++k) t = t + psym(i, k) * kFixedPhi;
        r[i] = t;
    }
    std::vector<index_t> pen;
    for (index_t j = 0; j < nf; ++j)
        if (block_[j] == 0) pen.push_back(j);
    const index_t m = static_cast<index_t>(pen.size());
    if (m == 0) return;
    std::vector<double> pu(static_cast<std::size_t>(nf * m)), A(static_cast<std::size_t>(m * m)),
        L(static_cast<std::size_t>(m * m)), rhs(static_cast<std::size_t>(m));
    for (index_t b = 0; b < m; ++b)
        for (index_t i = 0; i < nf; ++i) {
            double t = +0.0;
            for (index_t k = 0; k < nf; ++k) t = t + psym(i, k) * ucol(pen[b], k);
            pu[i + b * nf] = t;
        }
    for (index_t a = 0; a < m; ++a) {
        double t = +0.0;
        for (index_t i = 0; i < nf; ++i) t = t + ucol(pen[a], i) * r[i];
        rhs[a] = -t;
        for (index_t b = 0; b < m; ++b) {
            double v = +0.0;
            for (index_t i = 0; i < nf; ++i) v = v + ucol(pen[a], i) * pu[i + b * nf];
            A[a + b * m] = v;
        }
    }
    if (!chol_lower(m, A.data(), L.data())) return;
    solve_lower(m, L.data(), rhs.data(), rhs.data());
    solve_lower_t(m, L.data(), rhs.data(), rhs.data());
    for (index_t a = 0; a < m; ++a) shift_[pen[a]] = rhs[a];
}

void ModelTarget::take_tau(const double *x) {
    if (ntau_ == 0) return;
    bool ok = true;
    for (index_t b = 0; b < ntau_; ++b) {
        const double t = std::exp(x[ncoef_ + b]);
        ok = ok && t > 0.0 && std::isfinite(t);
        tau_of(static_cast<int>(b)) = t;
    }
    set_scales();
    for (index_t i = 0; i < ncoef_; ++i) ok = ok && std::isfinite(scale_[i]);
    tau_ok_ = ok;
}

void ModelTarget::draw_deltas() {
    for (index_t b = 0; b < ntau_; ++b) {
        const int k = static_cast<int>(b);
        double &delta = k == 0 ? deltaphi : (k - 1 < d_.jcure ? deltacure[k - 1] : deltalat[k - 1 - d_.jcure]);
        delta = host::gamma_draw(prior_.delta_shape(), 1.0 / prior_.delta_rate(tau_of(k)));
    }
}

// Per log tau entry u (tau = e^u, count r, quadratic form q of its block):
// (r/2 + nu/2) u - (nu/2 + adelta) log(nu tau/2 + bdelta), the log prior of
// u with delta integrated out and tau^(r/2) of the coefficients' prior; the
// derivative adds the penalty's -tau q/2 at fixed coefficients.
double ModelTarget::tau_terms(const double *u, double *gu) {
    const ModelData &d = d_;
    const double half = prior_.nu * 0.5, a = half + prior_.adelta;
    const double *acure = coef_.data() + d.nphi + d.nbeta + d.ngamma;
    double v = 0.0;
    for (index_t b = 0; b < ntau_; ++b) {
        const double t = tau_of(static_cast<int>(b));
        const double r = static_cast<double>(b == 0 ? prior_.shapephi : prior_.shapeadd);
        const double q = b == 0 ? quadform(d.nphipen, d.penphi, coef_.data(), quad_.data())
                                : quadform(d.kadd, d.penadd, acure + (b - 1) * d.kadd, quad_.data());
        const double s = r * 0.5 + half, w = half * t + prior_.bdelta;
        v = v + (s * u[b] - a * std::log(w));
        gu[b] = gu[b] + ((s - a * (half * t) / w) - (t * q) * 0.5);
    }
    return v;
}

void ModelTarget::set_scales() {
    for (index_t i = 0; i < dim_; ++i) {
        const int b = block_[i];
        if (b < 0) {
            scale_[i] = 1.0;
            continue;
        }
        const double tau = b == 0 ? tauphi : (b - 1 < d_.jcure ? taucure[b - 1] : taulat[b - 1 - d_.jcure]);
        scale_[i] = 1.0 / std::sqrt(tau * pend_[i] + curv_[i]);
    }
}

void ModelTarget::from_basis(const double *a, double *x, const double *minv_a, double *minv_x,
                             bool dense) {
    take_tau(a);
    for (index_t i = 0; i < dim_; ++i) x[i] = (a[i] - shift_[i]) / scale_[i];
    if (minv_a == nullptr) return;
    if (dense) {
        for (index_t j = 0; j < dim_; ++j)
            for (index_t i = 0; i < dim_; ++i)
                minv_x[i + j * dim_] = (minv_a[i + j * dim_] / scale_[i]) / scale_[j];
    } else {
        for (index_t i = 0; i < dim_; ++i) minv_x[i] = (minv_a[i] / scale_[i]) / scale_[i];
    }
}

void ModelTarget::coefficients(const double *x, double *coef) const {
    const ModelData &d = d_;
    double *ab = tbuf_.data();
    const double *sc = scale_.data();
    double *phifree = U_ != nullptr ? ab : coef;
    for (index_t j = 0; j < nphifree_; ++j) phifree[j] = shift_[j] + sc[j] * x[j];
    if (U_ != nullptr) matvec(nphifree_, nphifree_, U_, nphifree_, ab, coef);
    for (index_t i = nphifree_; i < d.nphi; ++i) coef[i] = kFixedPhi;
    const double *xs = x + nphifree_;
    double *c = coef + d.nphi;
    for (index_t i = 0; i < d.nbeta + d.ngamma; ++i) c[i] = xs[i];
    xs += d.nbeta + d.ngamma;
    c += d.nbeta + d.ngamma;
    sc += nphifree_ + d.nbeta + d.ngamma;
    for (index_t t = 0; t < d.jcure + d.jlat; ++t) {
        for (index_t j = 0; j < kf_; ++j) ab[j] = sc[t * kf_ + j] * xs[t * kf_ + j];
        matvec(d.kadd, kf_, Q_, d.kadd, ab, c + t * d.kadd);
    }
}

double ModelTarget::logdens_grad(const double *x, double *grad) {
    const ModelData &d = d_;
    if (ntau_ > 0) {
        take_tau(x);
        if (!tau_ok_) return -std::numeric_limits<double>::infinity();
    }
    coefficients(x, coef_.data());
    ModelParams p;
    p.phi = coef_.data();
    p.tauphi = tauphi;
    p.beta = p.phi + d.nphi;
    p.gamma = p.beta + d.nbeta;
    p.acure = p.gamma + d.ngamma;
    p.alat = p.acure + d.nacure;
    p.taucure = taucure.data();
    p.taulat = taulat.data();
    const double value = lg_ != nullptr ? (*lg_)(p, gfull_.data()) : (*fg_)(p, gfull_.data());
    const double *g = gfull_.data();
    const double *sc = scale_.data();
    if (U_ != nullptr) {
        for (index_t j = 0; j < nphifree_; ++j) grad[j] = dot(nphifree_, U_ + j * nphifree_, g) * sc[j];
    } else {
        for (index_t i = 0; i < nphifree_; ++i) grad[i] = g[i] * sc[i];
    }
    g += d.nphi;
    double *gs = grad + nphifree_;
    for (index_t i = 0; i < d.nbeta + d.ngamma; ++i) gs[i] = g[i];
    g += d.nbeta + d.ngamma;
    gs += d.nbeta + d.ngamma;
    sc += nphifree_ + d.nbeta + d.ngamma;
    for (index_t t = 0; t < d.jcure + d.jlat; ++t)
        for (index_t j = 0; j < kf_; ++j)
            gs[t * kf_ + j] = dot(d.kadd, Q_ + j * d.kadd, g + t * d.kadd) * sc[t * kf_ + j];
    if (ntau_ == 0) return value;
    // b_j = s_j(u) x_j with d log s_j / du = c_j = -(tau d_j) / (2 (tau d_j +
    // h_j)): the coefficients' part of d/du is sum_j (dlp/db_j) b_j c_j =
    // sum_j grad_j x_j c_j, the Jacobian's sum_j c_j.
    double *gu = grad + ncoef_;
    for (index_t b = 0; b < ntau_; ++b) gu[b] = 0.0;
    double jac = 0.0;
    for (index_t i = 0; i < ncoef_; ++i) {
        const int b = block_[i];
        if (b < 0) continue;
        const double td = tau_of(b) * pend_[i];
        const double c = -0.5 * (td / (td + curv_[i]));
        gu[b] = gu[b] + (grad[i] * x[i] * c + c);
        jac = jac + std::log(scale_[i]);
    }
    return value + (jac + tau_terms(x + ncoef_, gu));
}

void ModelTarget::gibbs(const Prior &pr, double *x) {
    const ModelData &d = d_;
    if (ntau_ > 0) return;  // tau moves in the trajectory
    coefficients(x, coef_.data());
    std::vector<double> &av = abuf_;
    for (index_t i = 0; i < dim_; ++i) av[i] = shift_[i] + scale_[i] * x[i];
    const double *acure = coef_.data() + d.nphi + d.nbeta + d.ngamma;
    penalty_gibbs(d, pr, coef_.data(), acure, acure + d.nacure,
                  PenaltyValues{&tauphi, &deltaphi, taucure.data(), deltacure.data(), taulat.data(),
                                deltalat.data()},
                  quad_.data());
    set_scales();
    for (index_t i = 0; i < dim_; ++i) x[i] = (av[i] - shift_[i]) / scale_[i];
}

namespace {

struct NutsrunArgs {
    QV_NUTSRUN_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
};

constexpr int kBadSizes = 6;
constexpr int kNoStorage = 7;

// The sizes, bins and options without which the run would leave an array.
bool args_valid(const NutsrunArgs &a, const ModelData &d) {
    if (!model_valid(d)) return false;
    if (d.nphifree < 0 || d.nphifree > d.nphipen || d.nphipen > d.nphi) return false;
    if (d.nbeta < 1 || d.nacure != d.jcure * d.kadd || d.nalat != d.jlat * d.kadd) return false;
    if ((d.jcure > 0 || d.jlat > 0) && d.kadd < 2) return false;
    const int *o = a.opts;
    const int thin = o[nutsopt::thin], offset = o[nutsopt::offset], rule = o[nutsopt::penrule];
    if (thin < 0 || offset < 0 || *a.niter < 0 || *a.niter > INT_MAX - offset) return false;
    if (rule != 0 && rule != 1) return false;
    if (o[nutsopt::shapephi] < 0 || o[nutsopt::shapephi] > d.nphipen || o[nutsopt::shapeadd] < 0 ||
        o[nutsopt::shapeadd] > d.kadd)
        return false;
    const int start = o[nutsopt::start], metric = o[nutsopt::metric], logtau = o[nutsopt::logtau];
    if (start != 0 && start != 1) return false;
    if (start == 1 && (o[nutsopt::warmup] < 0 || o[nutsopt::maxdepth] < 1 || (metric != 0 && metric != 1)))
        return false;
    const double f = d.densfloor;
    if (!(f > 0.0) || !std::isfinite(f)) return false;
    if (!(d.nu > 0.0) || !std::isfinite(d.nu)) return false;
    // log tau in the trajectory: the standard rule, and a proper prior of delta
    if (logtau != 0 && logtau != 1) return false;
    if (logtau == 1 && (rule != 1 || !(d.adelta >= 0.0) || !std::isfinite(d.adelta) ||
                        !(d.bdelta > 0.0) || !std::isfinite(d.bdelta)))
        return false;
    return true;
}

// The penalty parameters' prior and rule of a segment's options.
ModelTarget::Prior segment_prior(const int *o, const ModelData &d) {
    ModelTarget::Prior prior;
    prior.nu = d.nu;
    prior.adelta = d.adelta;
    prior.bdelta = d.bdelta;
    prior.rule = o[nutsopt::penrule] == 1 ? PenaltyRule::kStandard : PenaltyRule::kDefined;
    prior.shapephi = o[nutsopt::shapephi];
    prior.shapeadd = o[nutsopt::shapeadd];
    prior.logtau = o[nutsopt::logtau] == 1;
    return prior;
}

// The penalty parameters from the head of the state s into the target;
// returns the state after them (the packed sampler state).
const double *take_penalties(ModelTarget &target, const double *s, index_t jc, index_t jl) {
    target.tauphi = *s++;
    target.deltaphi = *s++;
    for (index_t k = 0; k < jc; ++k) target.taucure[k] = s[k];
    for (index_t k = 0; k < jc; ++k) target.deltacure[k] = s[jc + k];
    s += 2 * jc;
    for (index_t k = 0; k < jl; ++k) target.taulat[k] = s[k];
    for (index_t k = 0; k < jl; ++k) target.deltalat[k] = s[jl + k];
    s += 2 * jl;
    return s;
}

// The sampler's state: a new chain from the initial point and metric of a
// (its settings from the options), or the packed state s of the segment
// before.
int start_state(const NutsrunArgs &a, ModelTarget &target, const double *s, NutsState &st) {
    const int *o = a.opts;
    const index_t dim = target.dim();
    if (o[nutsopt::start] == 1) {
        NutsSettings set;
        set.warmup = o[nutsopt::warmup];
        set.max_depth = o[nutsopt::maxdepth];
        set.metric = o[nutsopt::metric] == 1 ? NutsMetric::dense : NutsMetric::diag;
        set.target_accept = a.nutsset[nutsset::adaptdelta];
        set.init_stepsize = a.nutsset[nutsset::stepsize];
        // The chain starts with the Laplace approximation's covariance as
        // its metric: a first slow window of 25 transitions replaces it with
        // a far noisier estimate (23 to 31 coordinates on the measured
        // models), and the next window then pays for it with trees of up to
        // the maximum depth.  150 (windows 75 | 150, 225 | 50 in 500 warmup
        // transitions) took 16% to 72% less time to a fit that meets the
        // stopping rule on the bench and real data sets (bench/README.md),
        // with the same step sizes and tree depths after warmup.
        set.base_window = kModelBaseWindow;
        const bool dense = set.metric == NutsMetric::dense;
        std::vector<double> x0(static_cast<std::size_t>(dim)),
            m0(static_cast<std::size_t>(dense ? dim * dim : dim));
        target.from_basis(a.init, x0.data(), a.minvinit, m0.data(), dense);
        return nuts_init(target, set, x0.data(), m0.data(), &st);
    }
    // the packed state's length follows from its own header; the caller
    // sized statein by nutsstate_ for this dimension
    index_t len = NutsState::packed_size(dim, NutsMetric::diag);
    if (s[2] == 1.0) len = NutsState::packed_size(dim, NutsMetric::dense);
    int status = st.unpack(s, len);
    if (status == kNutsOk && st.dim != dim) status = kNutsBadState;
    if (status == kNutsOk) target.take_tau(st.x.data());
    return status;
}

// What one transition reports.
struct Transition {
    double lp, eps, energy, accept;
    int depth, nleap, div;
};

// The draw of the sampler's position into column kcol of the chains: the
// coefficients (coef: their work), the penalty parameters, the transition.
void store_draw(const NutsrunArgs &a, const ModelData &d, const ModelTarget &target,
                const NutsState &st, const Transition &t, index_t kcol, double *coef) {
    const index_t jc = d.jcure, jl = d.jlat;
    target.coefficients(st.x.data(), coef);
    const double *c = coef;
    auto put = [kcol](index_t n, const double *x, double *chain) {
        for (index_t j = 0; j < n; ++j) chain[kcol * n + j] = x[j];
    };
    put(d.nphi, c, a.phichain);
    put(d.nbeta, c + d.nphi, a.betachain);
    put(d.ngamma, c + d.nphi + d.nbeta, a.gammachain);
    put(d.nacure, c + d.nphi + d.nbeta + d.ngamma, a.acurechain);
    put(d.nalat, c + d.nphi + d.nbeta + d.ngamma + d.nacure, a.alatchain);
    a.tauphichain[kcol] = target.tauphi;
    a.deltaphichain[kcol] = target.deltaphi;
    put(jc, target.taucure.data(), a.taucurechain);
    put(jc, target.deltacure.data(), a.deltacurechain);
    put(jl, target.taulat.data(), a.taulatchain);
    put(jl, target.deltalat.data(), a.deltalatchain);
    a.lpchain[kcol] = st.logdens;
    a.stepchain[kcol] = t.eps;
    a.depthchain[kcol] = t.depth;
    a.leapchain[kcol] = t.nleap;
    a.divchain[kcol] = t.div;
    a.energychain[kcol] = t.energy;
    a.acceptchain[kcol] = t.accept;
}

// The state at the segment's end: the penalty parameters, then the packed
// sampler state.
void write_state(const NutsrunArgs &a, const ModelTarget &target, const NutsState &st,
                 index_t jc, index_t jl) {
    double *so = a.stateout;
    *so++ = target.tauphi;
    *so++ = target.deltaphi;
    for (index_t k = 0; k < jc; ++k) *so++ = target.taucure[k];
    for (index_t k = 0; k < jc; ++k) *so++ = target.deltacure[k];
    for (index_t k = 0; k < jl; ++k) *so++ = target.taulat[k];
    for (index_t k = 0; k < jl; ++k) *so++ = target.deltalat[k];
    st.pack(so);
}

// One segment, with every work array allocated before the first draw.
int segment(const NutsrunArgs &a, const ModelData &d) {
    const int *o = a.opts;
    const index_t thin = o[nutsopt::thin], offset = o[nutsopt::offset];
    const index_t jc = d.jcure, jl = d.jlat;
    const ModelTarget::Prior prior = segment_prior(o, d);
    ModelTarget target(d, d.nphifree, a.qbasis, a.phibasis, a.curv);
    target.join_tau(prior);
    const double *s = take_penalties(target, a.statein, jc, jl);
    target.set_scales();

    NutsState st;
    int status = start_state(a, target, s, st);
    a.info[1] = 0;
    if (status != kNutsOk) return status;

    NutsSampler sampler(target, st);
    if (!sampler.valid()) return kNutsBadState;
    std::vector<double> coef(static_cast<std::size_t>(target.size()));
    const index_t maxdepth = st.settings.max_depth;

    a.counts[0] = a.counts[1] = a.counts[2] = 0;
    index_t kcol = 0;
    for (int i = 1; i <= *a.niter; ++i) {
        Transition t;
        NutsOutput out;
        out.logdens = &t.lp;
        out.stepsize = &t.eps;
        out.depth = &t.depth;
        out.nleapfrog = &t.nleap;
        out.divergent = &t.div;
        out.energy = &t.energy;
        out.accept = &t.accept;
        index_t done = 0;
        status = sampler.run(1, out, &done);
        if (done == 1) {
            a.counts[0] += t.div;
            a.counts[1] += t.depth >= maxdepth ? 1 : 0;
            if (a.counts[2] <= INT_MAX - t.nleap) a.counts[2] += t.nleap;
        }
        if (status != kNutsOk) break;
        if (prior.logtau) {
            // the penalty parameters of the chosen point; delta given them
            target.take_tau(st.x.data());
            target.draw_deltas();
        } else {
            // (the sampler's position moves with the scales; retarget() takes it)
            target.gibbs(prior, st.x.data());
            status = sampler.retarget();
        }
        a.info[1] = i;
        const index_t runiter = offset + i;
        if (thin > 0 && runiter % thin == 0) store_draw(a, d, target, st, t, kcol++, coef.data());
        if (status != kNutsOk) break;
    }
    write_state(a, target, st, jc, jl);
    return status;
}

void run_nutsrun(const NutsrunArgs &a) {
    a.info[0] = kBadSizes;
    a.info[1] = 0;
    const ModelData d = model_data(a);
    if (!args_valid(a, d)) return;
    if (!check_model_data(d)) return;
    // the penalty parameters of the state: a NaN or an infinity is no state
    if (!check_finite(a.statein, 2 + 2 * d.jcure + 2 * d.jlat)) { a.info[0] = kNutsBadState; return; }
    // The host generator's state is loaded before any work storage exists
    // and saved after all of it is released: the host's state functions,
    // which can leave by a long jump, never run while C++ objects own memory.
    host::load_state();
    int status;
    try {
        status = segment(a, d);
    } catch (...) {
        status = kNoStorage;
    }
    host::save_state();
    a.info[0] = status;
}

}  // namespace
}  // namespace qv

extern "C" {

void nutsrun_(QV_NUTSRUN_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    const qv::NutsrunArgs a{QV_NUTSRUN_ARGS(QV_ARG_NAME, QV_COMMA)};
    qv::run_nutsrun(a);
}

void nutsstate_(const int *ndim, const int *metric, const int *jcure, const int *jlat,
                int *nstate) {
    if (*ndim < 1 || (*metric != 0 && *metric != 1) || *jcure < 0 || *jlat < 0 ||
        *ndim > 20000) {
        *nstate = -1;
        return;
    }
    // in 64 bits: jcure and jlat may be up to INT_MAX
    const qv::index_t len =
        2 + 2 * static_cast<qv::index_t>(*jcure) + 2 * static_cast<qv::index_t>(*jlat) +
        qv::NutsState::packed_size(*ndim,
                                   *metric == 1 ? qv::NutsMetric::dense : qv::NutsMetric::diag);
    *nstate = len <= INT_MAX ? static_cast<int>(len) : -1;
}

}  // extern "C"
