// The No-U-Turn sampler: trajectory building, adaptation, and the state's
// packed form.  See nuts.h for what a transition does.
//
// Naming inside a transition: the trajectory is always the union of a
// backward and a forward subtree; p_X_Y is the momentum at end Y of subtree X
// (fwd_bck: the backward end of the forward subtree), s_X_Y the same momentum
// times the inverse metric, rho the sum of the momenta over a (sub)tree.
#include "sampler/nuts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matrix/chol.h"
#include "random/host.h"
#include "random/uniform.h"

namespace qv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPackVersion = 1.0;
constexpr index_t kMaxDepthLimit = 30;
// The shrinkage of a window's (co)variance estimate towards kShrinkTarget
// times the diagonal of the metric it replaces, with weight kShrinkCount /
// (n + kShrinkCount).  (Towards kShrinkTarget I, a coordinate whose
// posterior variance is below about 2e-5, as the regression coefficients'
// are at 10^6 rows, got a metric several times too wide: step 0.21 and 22
// leapfrog steps per transition at 10^6 rows against 0.50 and 8 at 10^5;
// in the metric's own scale, 0.56 and 7.)
constexpr double kShrinkCount = 5.0;
constexpr double kShrinkTarget = 1e-3;
// The step-size search: the acceptance of one leapfrog step it aims at, and
// the step sizes beyond which it gives up.
constexpr double kSearchAccept = 0.8;
constexpr double kSearchMaxStep = 1e7;

double log_sum_exp(double a, double b) {
    if (a == -kInf) return b;
    if (b == -kInf) return a;
    return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

void copy(index_t n, const double *from, double *to) {
    for (index_t i = 0; i < n; ++i) to[i] = from[i];
}

void fill(index_t n, double v, double *to) {
    for (index_t i = 0; i < n; ++i) to[i] = v;
}

// out = a + b
void add(index_t n, const double *a, const double *b, double *out) {
    for (index_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

index_t metric_size(index_t dim, NutsMetric m) { return m == NutsMetric::dense ? dim * dim : dim; }

// The window schedule for the warmup length: the buffers shrink in
// proportion when the defaults do not fit, and there is no estimation at
// all below 20 warmup transitions.
//
// Each estimate replaces the metric outright, so the last one must rest on
// at least as many positions as the one before it: a first window whose
// remainder before the terminal buffer is shorter than itself runs on to
// the end of the slow phase (next_window() keeps the same for the later,
// doubling windows).  Without that a warmup a little longer than
// init_buffer + base_window + term_buffer ends with a window of a handful
// of positions, whose estimate of a 25-dimensional covariance is mostly
// noise: the chain then runs at the maximum tree depth to the end.
void resolve_schedule(NutsState *s) {
    const NutsSettings &c = s->settings;
    const index_t w = c.warmup;
    s->metric_windows = c.adapt_metric && w >= 20;
    s->init_buffer = c.init_buffer;
    s->term_buffer = c.term_buffer;
    s->base_window = c.base_window;
    if (s->metric_windows && c.init_buffer + c.base_window + c.term_buffer > w) {
        s->init_buffer = static_cast<index_t>(0.15 * static_cast<double>(w));
        s->term_buffer = static_cast<index_t>(0.1 * static_cast<double>(w));
        s->base_window = w - (s->init_buffer + s->term_buffer);
    }
    s->win_size = s->base_window;
    s->win_end = s->init_buffer + s->base_window - 1;
    const index_t last = w - s->term_buffer - 1;
    if (s->metric_windows && last - s->win_end < s->base_window) s->win_end = last;
}

// After the window that ends at transition `it`: the next one is twice as
// long, and it absorbs the following one when that would not fit in full
// before the terminal fast window.
void next_window(NutsState *s, index_t it) {
    const index_t last = s->settings.warmup - s->term_buffer - 1;
    if (s->win_end == last) return;
    s->win_size *= 2;
    s->win_end = it + s->win_size;
    if (s->win_end != last) {
        const index_t boundary = s->win_end + 2 * s->win_size;
        if (boundary >= s->settings.warmup - s->term_buffer) s->win_end = last;
    }
}

bool in_window(const NutsState &s, index_t it) {
    const index_t w = s.settings.warmup;
    return it >= s.init_buffer && it < w - s.term_buffer && it != w;
}

bool ends_window(const NutsState &s, index_t it) {
    return it == s.win_end && it != s.settings.warmup;
}

// Sequential writing and reading of the packed state.
class Packer {
public:
    explicit Packer(double *out) : out_(out) {}
    void put(double v) { out_[n_++] = v; }
    void put(index_t v) { out_[n_++] = static_cast<double>(v); }
    void put(bool v) { out_[n_++] = v ? 1.0 : 0.0; }
    void put(const std::vector<double> &v) {
        for (double e : v) out_[n_++] = e;
    }

private:
    double *out_;
    index_t n_ = 0;
};

class Unpacker {
public:
    Unpacker(const double *in, index_t len) : in_(in), len_(len) {}
    bool ok() const { return ok_; }
    double real() {
        if (n_ >= len_) {
            ok_ = false;
            return 0.0;
        }
        return in_[n_++];
    }
    index_t whole(index_t lo, index_t hi) {
        const double v = real();
        if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || std::floor(v) != v) {
            ok_ = false;
            return lo;
        }
        return static_cast<index_t>(v);
    }
    bool flag() { return whole(0, 1) == 1; }
    void vec(index_t n, std::vector<double> *v) {
        if (n > len_ - n_) {
            ok_ = false;
            return;
        }
        v->assign(in_ + n_, in_ + n_ + n);
        n_ += n;
    }
    bool at_end() const { return n_ == len_; }

private:
    const double *in_;
    index_t len_;
    index_t n_ = 0;
    bool ok_ = true;
};

constexpr index_t kMaxIndex = index_t(1) << 52;

// Whether minv is a usable inverse metric; for dense, factor it into L.
bool factor_metric(index_t d, NutsMetric m, const double *minv, double *factor) {
    if (m == NutsMetric::diag) {
        for (index_t i = 0; i < d; ++i) {
            if (!(minv[i] > 0.0) || !std::isfinite(minv[i])) return false;
            factor[i] = std::sqrt(minv[i]);
        }
        return true;
    }
    return chol_lower(d, minv, factor);
}

}  // namespace

const char *nuts_settings_invalid(const NutsSettings &s) {
    if (s.warmup < 0 || s.warmup > kMaxIndex) return "warmup";
    if (s.max_depth < 1 || s.max_depth > kMaxDepthLimit) return "max_depth";
    if (!(s.target_accept > 0.0 && s.target_accept < 1.0)) return "target_accept";
    if (!(s.gamma > 0.0) || !std::isfinite(s.gamma)) return "gamma";
    if (!(s.t0 >= 0.0) || !std::isfinite(s.t0)) return "t0";
    if (!(s.kappa > 0.0 && s.kappa <= 1.0)) return "kappa";
    if (!(s.max_energy_error > 0.0)) return "max_energy_error";
    if (s.init_buffer < 0 || s.init_buffer > kMaxIndex) return "init_buffer";
    if (s.term_buffer < 0 || s.term_buffer > kMaxIndex) return "term_buffer";
    if (s.base_window < 1 || s.base_window > kMaxIndex) return "base_window";
    if (!(s.init_stepsize > 0.0) || !std::isfinite(s.init_stepsize)) return "init_stepsize";
    if (s.metric != NutsMetric::diag && s.metric != NutsMetric::dense) return "metric";
    return nullptr;
}

std::vector<index_t> nuts_window_ends(const NutsSettings &settings) {
    std::vector<index_t> ends;
    NutsState s;
    s.settings = settings;
    resolve_schedule(&s);
    if (!s.metric_windows) return ends;
    for (index_t it = 0; it < settings.warmup; ++it)
        if (ends_window(s, it)) {
            next_window(&s, it);
            ends.push_back(it);
        }
    return ends;
}

// ---------------------------------------------------------------------------
// The state

index_t NutsState::packed_size(index_t dim, NutsMetric metric) {
    return 3 + 13 + 14 + 3 * dim + 2 * metric_size(dim, metric);
}

void NutsState::pack(double *out) const {
    const NutsSettings &c = settings;
    Packer p(out);
    p.put(kPackVersion);
    p.put(dim);
    p.put(static_cast<index_t>(c.metric));
    p.put(c.warmup);
    p.put(c.max_depth);
    p.put(c.target_accept);
    p.put(c.gamma);
    p.put(c.t0);
    p.put(c.kappa);
    p.put(c.max_energy_error);
    p.put(c.init_buffer);
    p.put(c.term_buffer);
    p.put(c.base_window);
    p.put(c.init_stepsize);
    p.put(c.adapt_stepsize);
    p.put(c.adapt_metric);
    p.put(iteration);
    p.put(logdens);
    p.put(stepsize);
    p.put(da_mu);
    p.put(da_sbar);
    p.put(da_xbar);
    p.put(da_count);
    p.put(metric_windows);
    p.put(init_buffer);
    p.put(term_buffer);
    p.put(base_window);
    p.put(win_size);
    p.put(win_end);
    p.put(est_count);
    p.put(x);
    p.put(grad);
    p.put(minv);
    p.put(est_mean);
    p.put(est_m2);
}

int NutsState::unpack(const double *in, index_t len) {
    Unpacker u(in, len);
    NutsState s;
    NutsSettings &c = s.settings;
    if (u.real() != kPackVersion) return kNutsBadState;
    s.dim = u.whole(1, len);  // the packed form holds at least 3 dim doubles
    c.metric = static_cast<NutsMetric>(u.whole(0, 1));
    if (!u.ok() || len != packed_size(s.dim, c.metric)) return kNutsBadState;
    c.warmup = u.whole(0, kMaxIndex);
    c.max_depth = u.whole(1, kMaxDepthLimit);
    c.target_accept = u.real();
    c.gamma = u.real();
    c.t0 = u.real();
    c.kappa = u.real();
    c.max_energy_error = u.real();
    c.init_buffer = u.whole(0, kMaxIndex);
    c.term_buffer = u.whole(0, kMaxIndex);
    c.base_window = u.whole(1, kMaxIndex);
    c.init_stepsize = u.real();
    c.adapt_stepsize = u.flag();
    c.adapt_metric = u.flag();
    s.iteration = u.whole(0, kMaxIndex);
    s.logdens = u.real();
    s.stepsize = u.real();
    s.da_mu = u.real();
    s.da_sbar = u.real();
    s.da_xbar = u.real();
    s.da_count = u.whole(0, kMaxIndex);
    s.metric_windows = u.flag();
    s.init_buffer = u.whole(0, kMaxIndex);
    s.term_buffer = u.whole(0, kMaxIndex);
    s.base_window = u.whole(0, kMaxIndex);
    s.win_size = u.whole(0, kMaxIndex);
    s.win_end = u.whole(-1, kMaxIndex);
    s.est_count = u.whole(0, kMaxIndex);
    const index_t m = metric_size(s.dim, c.metric);
    u.vec(s.dim, &s.x);
    u.vec(s.dim, &s.grad);
    u.vec(m, &s.minv);
    u.vec(s.dim, &s.est_mean);
    u.vec(m, &s.est_m2);
    if (!u.ok() || !u.at_end() || nuts_settings_invalid(c) != nullptr) return kNutsBadState;
    if (!std::isfinite(s.logdens) || !(s.stepsize > 0.0) || !std::isfinite(s.stepsize))
        return kNutsBadState;
    for (double v : {s.da_mu, s.da_sbar, s.da_xbar})
        if (!std::isfinite(v)) return kNutsBadState;
    std::vector<double> factor(static_cast<std::size_t>(m));
    if (!factor_metric(s.dim, c.metric, s.minv.data(), factor.data())) return kNutsBadState;
    *this = std::move(s);
    return kNutsOk;
}

int nuts_init(Target &target, const NutsSettings &settings, const double *x0, const double *minv0,
              NutsState *state) {
    if (nuts_settings_invalid(settings) != nullptr) return kNutsBadSettings;
    const index_t d = target.dim();
    if (d < 1) return kNutsBadSettings;
    NutsState s;
    s.settings = settings;
    s.dim = d;
    s.x.assign(x0, x0 + d);
    s.grad.assign(static_cast<std::size_t>(d), 0.0);
    const index_t m = metric_size(d, settings.metric);
    s.minv.assign(static_cast<std::size_t>(m), 0.0);
    if (minv0 != nullptr) {
        copy(m, minv0, s.minv.data());
    } else if (settings.metric == NutsMetric::dense) {
        for (index_t i = 0; i < d; ++i) s.minv[i + i * d] = 1.0;
    } else {
        fill(d, 1.0, s.minv.data());
    }
    std::vector<double> factor(static_cast<std::size_t>(m));
    if (!factor_metric(d, settings.metric, s.minv.data(), factor.data())) return kNutsBadMetric;
    s.logdens = target.logdens_grad(s.x.data(), s.grad.data());
    if (!std::isfinite(s.logdens)) return kNutsBadStart;
    for (index_t i = 0; i < d; ++i)
        if (!std::isfinite(s.grad[i])) return kNutsBadStart;
    s.stepsize = settings.init_stepsize;
    s.da_mu = std::log(10.0) + std::log(settings.init_stepsize);  // finite for every valid step
    resolve_schedule(&s);
    s.est_mean.assign(static_cast<std::size_t>(d), 0.0);
    s.est_m2.assign(static_cast<std::size_t>(m), 0.0);
    *state = std::move(s);
    return kNutsOk;
}

// ---------------------------------------------------------------------------
// The sampler

NutsSampler::NutsSampler(Target &target, NutsState &state)
    : target_(target), s_(state), d_(state.dim) {
    const index_t d = d_;
    const auto sd = static_cast<std::size_t>(d);
    const auto sm = static_cast<std::size_t>(metric_size(d, s_.settings.metric));
    valid_ = d >= 1 && target.dim() == d && s_.x.size() == sd && s_.grad.size() == sd &&
             s_.est_mean.size() == sd && s_.minv.size() == sm && s_.est_m2.size() == sm &&
             nuts_settings_invalid(s_.settings) == nullptr;
    if (!valid_) return;
    const index_t depth = s_.settings.max_depth;
    // z, fwd, bck: q, p, g; sample, propose: q, g; eight end momenta; five
    // sums and temporaries; eight vectors per level.
    const index_t n = 3 * 3 * d + 2 * 2 * d + 8 * d + 5 * d + depth * 8 * d;
    store_.assign(static_cast<std::size_t>(n), 0.0);
    chol_.assign(static_cast<std::size_t>(metric_size(d, s_.settings.metric)), 0.0);
    levels_.resize(static_cast<std::size_t>(depth));
    double *next = store_.data();
    auto take = [&]() {
        double *v = next;
        next += d;
        return v;
    };
    for (Point *z : {&z_, &fwd_, &bck_}) {
        z->q = take();
        z->p = take();
        z->g = take();
        z->logdens = 0.0;
        z->h = 0.0;
    }
    for (Point *z : {&sample_, &propose_}) {
        z->q = take();
        z->p = nullptr;
        z->g = take();
        z->logdens = 0.0;
        z->h = 0.0;
    }
    for (double **v : {&p_fwd_fwd_, &s_fwd_fwd_, &p_fwd_bck_, &s_fwd_bck_, &p_bck_fwd_, &s_bck_fwd_,
                       &p_bck_bck_, &s_bck_bck_, &rho_, &rho_fwd_, &rho_bck_, &tmp_, &sharp_work_})
        *v = take();
    for (Level &l : levels_) {
        for (double **v : {&l.p_init_end, &l.s_init_end, &l.rho_init, &l.p_final_beg,
                           &l.s_final_beg, &l.rho_final})
            *v = take();
        l.propose_final.q = take();
        l.propose_final.p = nullptr;
        l.propose_final.g = take();
        l.propose_final.logdens = 0.0;
        l.propose_final.h = 0.0;
    }
    valid_ = factor_metric(d_, s_.settings.metric, s_.minv.data(), chol_.data());
}

void NutsSampler::draw_momentum(double *p) {
    for (index_t i = 0; i < d_; ++i) p[i] = host::norm_draw();
    if (s_.settings.metric == NutsMetric::diag) {
        for (index_t i = 0; i < d_; ++i) p[i] = p[i] / chol_[i];
    } else {
        // p = L'^{-1} u has covariance (L L')^{-1}, the metric.
        solve_lower_t(d_, chol_.data(), p, p);
    }
}

void NutsSampler::sharp(const double *p, double *out) {
    if (s_.settings.metric == NutsMetric::diag) {
        for (index_t i = 0; i < d_; ++i) out[i] = s_.minv[i] * p[i];
    } else {
        matvec(d_, d_, s_.minv.data(), d_, p, out);
    }
}

double NutsSampler::hamiltonian(double logdens, const double *p) {
    sharp(p, sharp_work_);
    return -logdens + 0.5 * dot(d_, p, sharp_work_);
}

// One leapfrog step of z (q, p, g, logdens) by eps; the momentum at the end
// times the inverse metric goes to tmp_.  Sets z.h, +Inf outside the support.
void NutsSampler::step(Point &z, double eps) {
    const double half = 0.5 * eps;
    for (index_t i = 0; i < d_; ++i) z.p[i] = z.p[i] + half * z.g[i];
    sharp(z.p, sharp_work_);
    for (index_t i = 0; i < d_; ++i) z.q[i] = z.q[i] + eps * sharp_work_[i];
    z.logdens = target_.logdens_grad(z.q, z.g);
    if (!std::isfinite(z.logdens)) {
        z.h = kInf;
        return;
    }
    for (index_t i = 0; i < d_; ++i) z.p[i] = z.p[i] + half * z.g[i];
    sharp(z.p, tmp_);
    const double h = -z.logdens + 0.5 * dot(d_, z.p, tmp_);
    z.h = std::isnan(h) ? kInf : h;
}

int NutsSampler::retarget() {
    if (!valid_) return kNutsBadState;
    const double f = target_.logdens_grad(s_.x.data(), tmp_);
    if (!std::isfinite(f)) return kNutsBadStart;
    for (index_t i = 0; i < d_; ++i)
        if (!std::isfinite(tmp_[i])) return kNutsBadStart;
    s_.logdens = f;
    copy(d_, tmp_, s_.grad.data());
    return kNutsOk;
}

double NutsSampler::leapfrog(double eps, index_t nsteps, double *x, double *p, double *grad) {
    Point z{x, p, grad, 0.0, 0.0};
    for (index_t k = 0; k < nsteps; ++k) step(z, eps);
    return z.logdens;
}

void NutsSampler::copy_point(const Point &from, Point &to, bool with_p) const {
    copy(d_, from.q, to.q);
    copy(d_, from.g, to.g);
    if (with_p) copy(d_, from.p, to.p);
    to.logdens = from.logdens;
    to.h = from.h;
}

bool NutsSampler::criterion(const double *sharp_minus, const double *sharp_plus,
                            const double *rho) const {
    return dot(d_, sharp_plus, rho) > 0.0 && dot(d_, sharp_minus, rho) > 0.0;
}

// Extends the trajectory from z by 2^depth leapfrog steps of size eps (its
// sign the direction).  On return: propose holds the point sampled from the
// new subtree, *log_sum_weight has the subtree's log weight added, rho its
// momenta added, p_beg/p_end and sharp_beg/sharp_end the momenta at its two
// ends (beg: next to the old trajectory).  False when the subtree diverged
// or turned back on itself; it is then discarded.
bool NutsSampler::build_tree(index_t depth, Point &z, Point &propose, double *sharp_beg,
                             double *sharp_end, double *rho, double *p_beg, double *p_end,
                             double h0, double eps, double *log_sum_weight) {
    if (depth == 0) {
        step(z, eps);
        copy(d_, tmp_, sharp_beg);
        ++n_leapfrog_;
        const double h = z.h;
        // Outside the support is a divergence whatever the threshold.
        if (h == kInf || h - h0 > s_.settings.max_energy_error) divergent_ = true;
        *log_sum_weight = log_sum_exp(*log_sum_weight, h0 - h);
        sum_accept_ = sum_accept_ + (h0 - h > 0.0 ? 1.0 : std::exp(h0 - h));
        copy_point(z, propose, false);
        copy(d_, sharp_beg, sharp_end);
        for (index_t i = 0; i < d_; ++i) rho[i] = rho[i] + z.p[i];
        copy(d_, z.p, p_beg);
        copy(d_, z.p, p_end);
        return !divergent_;
    }
    Level &l = levels_[static_cast<std::size_t>(depth)];
    double lsw_init = -kInf;
    fill(d_, 0.0, l.rho_init);
    if (!build_tree(depth - 1, z, propose, sharp_beg, l.s_init_end, l.rho_init, p_beg, l.p_init_end,
                    h0, eps, &lsw_init))
        return false;
    double lsw_final = -kInf;
    fill(d_, 0.0, l.rho_final);
    if (!build_tree(depth - 1, z, l.propose_final, l.s_final_beg, sharp_end, l.rho_final,
                    l.p_final_beg, p_end, h0, eps, &lsw_final))
        return false;
    // Uniform (weight-proportional) choice within the subtree.
    const double lsw_subtree = log_sum_exp(lsw_init, lsw_final);
    *log_sum_weight = log_sum_exp(*log_sum_weight, lsw_subtree);
    if (lsw_final > lsw_subtree) {
        copy_point(l.propose_final, propose, false);
    } else if (unif_draw() < std::exp(lsw_final - lsw_subtree)) {
        copy_point(l.propose_final, propose, false);
    }
    // The no-U-turn criterion over the merged subtree, and across its halves:
    // the first half with the first point of the second, the last point of the
    // first half with the second.
    add(d_, l.rho_init, l.rho_final, tmp_);
    for (index_t i = 0; i < d_; ++i) rho[i] = rho[i] + tmp_[i];
    bool persist = criterion(sharp_beg, sharp_end, tmp_);
    add(d_, l.rho_init, l.p_final_beg, tmp_);
    persist = persist && criterion(sharp_beg, l.s_final_beg, tmp_);
    add(d_, l.rho_final, l.p_init_end, tmp_);
    persist = persist && criterion(l.s_init_end, sharp_end, tmp_);
    return persist;
}

void NutsSampler::transition(int *depth_out, int *nleapfrog, int *divergent, double *energy,
                             double *accept) {
    const double eps = s_.stepsize;
    copy(d_, s_.x.data(), z_.q);
    copy(d_, s_.grad.data(), z_.g);
    z_.logdens = s_.logdens;
    draw_momentum(z_.p);
    sharp(z_.p, s_fwd_fwd_);
    const double h0 = -z_.logdens + 0.5 * dot(d_, z_.p, s_fwd_fwd_);
    if (!std::isfinite(h0)) {
        // A momentum whose kinetic energy overflows: no trajectory, the chain stays.
        *depth_out = 0;
        *nleapfrog = 0;
        *divergent = 1;
        *energy = h0;
        *accept = 0.0;
        return;
    }
    z_.h = h0;
    copy_point(z_, fwd_, true);
    copy_point(z_, bck_, true);
    copy_point(z_, sample_, false);
    for (double *v : {p_fwd_fwd_, p_fwd_bck_, p_bck_fwd_, p_bck_bck_, rho_}) copy(d_, z_.p, v);
    for (double *v : {s_fwd_bck_, s_bck_fwd_, s_bck_bck_}) copy(d_, s_fwd_fwd_, v);
    double log_sum_weight = 0.0;
    n_leapfrog_ = 0;
    sum_accept_ = 0.0;
    divergent_ = false;
    index_t depth = 0;
    while (depth < s_.settings.max_depth) {
        fill(d_, 0.0, rho_fwd_);
        fill(d_, 0.0, rho_bck_);
        double lsw_subtree = -kInf;
        bool valid;
        if (unif_draw() > 0.5) {
            // Forward: the trajectory so far becomes the backward subtree.
            copy(d_, rho_, rho_bck_);
            copy(d_, p_fwd_fwd_, p_bck_fwd_);
            copy(d_, s_fwd_fwd_, s_bck_fwd_);
            copy_point(fwd_, z_, true);
            valid = build_tree(depth, z_, propose_, s_fwd_bck_, s_fwd_fwd_, rho_fwd_, p_fwd_bck_,
                               p_fwd_fwd_, h0, eps, &lsw_subtree);
            copy_point(z_, fwd_, true);
        } else {
            // Backward: the trajectory so far becomes the forward subtree.
            copy(d_, rho_, rho_fwd_);
            copy(d_, p_bck_bck_, p_fwd_bck_);
            copy(d_, s_bck_bck_, s_fwd_bck_);
            copy_point(bck_, z_, true);
            valid = build_tree(depth, z_, propose_, s_bck_fwd_, s_bck_bck_, rho_bck_, p_bck_fwd_,
                               p_bck_bck_, h0, -eps, &lsw_subtree);
            copy_point(z_, bck_, true);
        }
        if (!valid) break;
        ++depth;
        // Biased progressive sampling: the new subtree is taken with
        // probability min(1, its weight over the old trajectory's).
        if (lsw_subtree > log_sum_weight) {
            copy_point(propose_, sample_, false);
        } else if (unif_draw() < std::exp(lsw_subtree - log_sum_weight)) {
            copy_point(propose_, sample_, false);
        }
        log_sum_weight = log_sum_exp(log_sum_weight, lsw_subtree);
        add(d_, rho_bck_, rho_fwd_, rho_);
        bool persist = criterion(s_bck_bck_, s_fwd_fwd_, rho_);
        add(d_, rho_bck_, p_fwd_bck_, tmp_);
        persist = persist && criterion(s_bck_bck_, s_fwd_bck_, tmp_);
        add(d_, rho_fwd_, p_bck_fwd_, tmp_);
        persist = persist && criterion(s_bck_fwd_, s_fwd_fwd_, tmp_);
        if (!persist) break;
    }
    copy(d_, sample_.q, s_.x.data());
    copy(d_, sample_.g, s_.grad.data());
    s_.logdens = sample_.logdens;
    *depth_out = static_cast<int>(depth);
    *nleapfrog = static_cast<int>(n_leapfrog_);
    *divergent = divergent_ ? 1 : 0;
    *energy = sample_.h;
    *accept = sum_accept_ / static_cast<double>(n_leapfrog_);
}

// A step size whose single leapfrog step from the current point has an
// acceptance probability on the other side of 0.8 from the current one:
// doubled while it accepts more, halved while it accepts less.
bool NutsSampler::find_stepsize() {
    const double log_target = std::log(kSearchAccept);
    double eps = s_.stepsize;
    if (!(eps > 0.0 && eps <= kSearchMaxStep)) return false;
    auto trial = [&]() {
        copy(d_, s_.x.data(), z_.q);
        copy(d_, s_.grad.data(), z_.g);
        z_.logdens = s_.logdens;
        draw_momentum(z_.p);
        const double h0 = hamiltonian(z_.logdens, z_.p);
        step(z_, eps);
        return h0 - z_.h;
    };
    const int direction = trial() > log_target ? 1 : -1;
    for (;;) {
        const double dh = trial();
        if (direction == 1 && !(dh > log_target)) break;
        if (direction == -1 && !(dh < log_target)) break;
        eps = direction == 1 ? 2.0 * eps : 0.5 * eps;
        if (!(eps > 0.0 && eps <= kSearchMaxStep)) return false;
    }
    s_.stepsize = eps;
    return true;
}

void NutsSampler::learn_stepsize(double accept) {
    const NutsSettings &c = s_.settings;
    ++s_.da_count;
    const double a = accept > 1.0 ? 1.0 : accept;
    const double count = static_cast<double>(s_.da_count);
    const double eta = 1.0 / (count + c.t0);
    s_.da_sbar = (1.0 - eta) * s_.da_sbar + eta * (c.target_accept - a);
    const double x = s_.da_mu - s_.da_sbar * std::sqrt(count) / c.gamma;
    const double xeta = std::pow(count, -c.kappa);
    s_.da_xbar = (1.0 - xeta) * s_.da_xbar + xeta * x;
    s_.stepsize = std::exp(x);
}

// Adds the current position to the window's estimate; at the end of a slow
// window, replaces the inverse metric by the regularised estimate and starts
// the next window.  True when the metric changed.
bool NutsSampler::learn_metric() {
    if (!s_.metric_windows) return false;
    const index_t it = s_.iteration;
    const index_t d = d_;
    const bool dense = s_.settings.metric == NutsMetric::dense;
    double *mean = s_.est_mean.data();
    double *m2 = s_.est_m2.data();
    if (in_window(s_, it)) {
        ++s_.est_count;
        const double n = static_cast<double>(s_.est_count);
        const double *x = s_.x.data();
        // delta (before the mean moves) in tmp_, x - new mean in sharp_work_.
        for (index_t i = 0; i < d; ++i) {
            tmp_[i] = x[i] - mean[i];
            mean[i] = mean[i] + tmp_[i] / n;
            sharp_work_[i] = x[i] - mean[i];
        }
        if (dense) {
            for (index_t j = 0; j < d; ++j)
                for (index_t i = j; i < d; ++i)
                    m2[i + j * d] = m2[i + j * d] + sharp_work_[i] * tmp_[j];
        } else {
            for (index_t i = 0; i < d; ++i) m2[i] = m2[i] + sharp_work_[i] * tmp_[i];
        }
    }
    if (!ends_window(s_, it)) return false;
    next_window(&s_, it);
    const index_t count = s_.est_count;
    bool updated = false;
    if (count > 1) {
        const double n = static_cast<double>(count);
        const double w = n / (n + kShrinkCount);
        const double ridge = kShrinkTarget * (kShrinkCount / (n + kShrinkCount));
        double *minv = s_.minv.data();
        // the ridge in the scale of each coordinate: the metric's diagonal
        // before the update
        for (index_t i = 0; i < d; ++i) tmp_[i] = dense ? minv[i + i * d] : minv[i];
        if (dense) {
            for (index_t j = 0; j < d; ++j)
                for (index_t i = j; i < d; ++i) {
                    double v = w * (m2[i + j * d] / (n - 1.0));
                    if (i == j) v = v + ridge * tmp_[i];
                    minv[i + j * d] = v;
                    minv[j + i * d] = v;
                }
        } else {
            for (index_t i = 0; i < d; ++i) minv[i] = w * (m2[i] / (n - 1.0)) + ridge * tmp_[i];
        }
        updated = true;
    }
    s_.est_count = 0;
    fill(d, 0.0, mean);
    fill(static_cast<index_t>(s_.est_m2.size()), 0.0, m2);
    return updated;
}

int NutsSampler::run(index_t niter, const NutsOutput &out, index_t *done) {
    const NutsSettings &c = s_.settings;
    if (done) *done = 0;
    if (!valid_) return kNutsBadState;
    for (index_t t = 0; t < niter; ++t) {
        const index_t it = s_.iteration;
        const bool warmup = it < c.warmup;
        if (it == 0 && warmup && c.adapt_stepsize && !find_stepsize()) return kNutsStepsizeFailed;
        const double eps = s_.stepsize;
        int depth, nleapfrog, divergent;
        double energy, accept;
        transition(&depth, &nleapfrog, &divergent, &energy, &accept);
        // A failure of the adaptation after the transition: the transition
        // still counts, the chain stops after it.
        int status = kNutsOk;
        if (warmup) {
            if (c.adapt_stepsize) {
                learn_stepsize(accept);
                if (!(s_.stepsize > 0.0) || !std::isfinite(s_.stepsize))
                    status = kNutsStepsizeFailed;
            }
            if (learn_metric()) {
                if (!factor_metric(d_, c.metric, s_.minv.data(), chol_.data())) {
                    status = kNutsBadMetric;
                } else if (c.adapt_stepsize) {
                    if (!find_stepsize()) status = kNutsStepsizeFailed;
                    s_.da_mu = std::log(10.0 * s_.stepsize);
                    s_.da_count = 0;
                    s_.da_sbar = 0.0;
                    s_.da_xbar = 0.0;
                }
            }
            // The dual average, when there is one since the last search (a
            // metric update at the last warmup transition leaves the step
            // the search found).
            if (it == c.warmup - 1 && c.adapt_stepsize && s_.da_count > 0) {
                s_.stepsize = std::exp(s_.da_xbar);
                if (!(s_.stepsize > 0.0) || !std::isfinite(s_.stepsize))
                    status = kNutsStepsizeFailed;
            }
        }
        if (out.draws) copy(d_, s_.x.data(), out.draws + t * d_);
        if (out.logdens) out.logdens[t] = s_.logdens;
        if (out.stepsize) out.stepsize[t] = eps;
        if (out.depth) out.depth[t] = depth;
        if (out.nleapfrog) out.nleapfrog[t] = nleapfrog;
        if (out.divergent) out.divergent[t] = divergent;
        if (out.energy) out.energy[t] = energy;
        if (out.accept) out.accept[t] = accept;
        ++s_.iteration;
        if (done) *done = t + 1;
        if (status != kNutsOk) return status;
    }
    return kNutsOk;
}

}  // namespace qv
