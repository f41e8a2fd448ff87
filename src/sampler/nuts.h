// The No-U-Turn sampler, generic over a Target.
//
// Each transition draws a momentum, builds a trajectory by repeated doubling
// in a random direction, and picks the next state from it by multinomial
// sampling: uniformly (in proportion to exp(-H)) within each new subtree,
// and between the old trajectory and the new subtree by biased progressive
// sampling, which favours the new half.  Doubling stops at the generalised
// no-U-turn criterion, checked over every merged subtree and across the
// boundaries between its halves, at a divergence (the energy rises by more
// than max_energy_error above its initial value, or the log density is not
// finite) or at the maximum tree depth.
//
// During the first `warmup` transitions the step size follows dual averaging
// towards the target acceptance statistic, and the inverse metric (diagonal
// or dense) is estimated from the positions in windows: an initial fast
// window, slow windows of doubling length, a terminal fast window.  A
// remainder too short for a window of its own joins the window before it,
// so no slow window is shorter than the one before it.  Each
// estimate is the sample (co)variance shrunk towards 1e-3 times the diagonal
// of the metric it replaces (the ridge in every coordinate's own scale);
// after each one, and before the first transition, a step-size search finds
// a step whose single leapfrog step accepts with probability near 0.8.  At
// the end of warmup the step size becomes the dual average.
//
// Random numbers: the momenta are standard normals from the host's generator
// (dim() draws of host::norm_draw() per momentum, in coordinate order), the
// direction and multinomial choices uniforms from unif_draw(); nothing else.
// The caller loads the host generator's state before a run and saves it
// after (host::load_state(), host::save_state(): once per call, as the
// exported routines do, and outside the lifetime of the sampler's storage
// where the host can jump).  The sampler
// keeps no state of its own outside NutsState, so a chain run in several
// calls, with the state carried from one to the next (in memory or through
// pack()/unpack()) and the two generators left where the previous call left
// them, is the same chain to the last bit as one call.
//
// All work storage is allocated when a NutsSampler is constructed; run()
// allocates nothing.
#ifndef QUORVANE_SAMPLER_NUTS_H
#define QUORVANE_SAMPLER_NUTS_H

#include <vector>

#include "matrix/products.h"
#include "sampler/target.h"

namespace qv {

enum class NutsMetric : int { diag = 0, dense = 1 };

struct NutsSettings {
    index_t warmup = 1000;             // adapting transitions at the start of the chain
    index_t max_depth = 10;            // at most 2^max_depth - 1 leapfrog steps per transition
    double target_accept = 0.8;        // dual averaging's target acceptance statistic
    double gamma = 0.05;               // dual averaging's regularisation scale
    double t0 = 10.0;                  // dual averaging's offset of early iterations
    double kappa = 0.75;               // dual averaging's decay of the averaging weights
    double max_energy_error = 1000.0;  // a larger rise of the energy is a divergence
    index_t init_buffer = 75;          // initial fast window
    index_t term_buffer = 50;          // terminal fast window
    index_t base_window = 25;          // first slow window
    double init_stepsize = 1.0;        // before the first step-size search
    NutsMetric metric = NutsMetric::diag;
    bool adapt_stepsize = true;
    bool adapt_metric = true;
};

// Outcome of nuts_init() and NutsSampler::run().
enum NutsStatus : int {
    kNutsOk = 0,
    kNutsBadSettings = 1,     // a setting out of its range (nuts_settings_valid())
    kNutsBadStart = 2,        // the log density or its gradient is not finite at the start
    kNutsBadMetric = 3,       // the inverse metric given is not positive definite
    kNutsStepsizeFailed = 4,  // the step-size search went to 0 or beyond 1e7, or dual
                              // averaging gave a step size that is not positive and finite
    kNutsBadState = 5,        // a packed state that does not fit
};

// A setting out of range, or nullptr when all are valid: the name of the field.
const char *nuts_settings_invalid(const NutsSettings &s);

// Everything a chain carries from one transition to the next.
struct NutsState {
    NutsSettings settings;
    index_t dim = 0;
    index_t iteration = 0;  // transitions done
    // The current point.
    std::vector<double> x, grad;
    double logdens = 0.0;
    // The step size of the next transition, and the inverse metric: dim
    // entries (diagonal) or dim x dim (dense, column-major).
    double stepsize = 1.0;
    std::vector<double> minv;
    // Dual averaging.
    double da_mu = 0.0, da_sbar = 0.0, da_xbar = 0.0;
    index_t da_count = 0;
    // The window schedule resolved for this warmup length (metric_windows
    // false: no metric estimation at all), the current slow window's length
    // and its last transition.
    bool metric_windows = false;
    index_t init_buffer = 0, term_buffer = 0, base_window = 0;
    index_t win_size = 0, win_end = 0;
    // Running (co)variance of the positions of the current window (Welford).
    index_t est_count = 0;
    std::vector<double> est_mean, est_m2;

    // The number of doubles of the packed form.
    static index_t packed_size(index_t dim, NutsMetric metric);
    // Writes packed_size(dim, settings.metric) doubles.
    void pack(double *out) const;
    // Reads a packed state of `len` doubles; kNutsOk or kNutsBadState.
    int unpack(const double *in, index_t len);
};

// Starts a chain at x0 (target.dim() entries).  minv0 is the initial inverse
// metric (dim, or dim x dim for dense), or nullptr for the identity.
int nuts_init(Target &target, const NutsSettings &settings, const double *x0, const double *minv0,
              NutsState *state);

// Where run() writes: one entry (a column of dim for draws) per transition of
// the call, in order.  Any pointer may be null.
struct NutsOutput {
    double *draws = nullptr;
    double *logdens = nullptr;
    double *stepsize = nullptr;  // the step size the transition used
    int *depth = nullptr;        // the tree depth reached
    int *nleapfrog = nullptr;
    int *divergent = nullptr;  // 1 when the trajectory diverged
    double *energy = nullptr;  // the Hamiltonian at the chosen point
    double *accept = nullptr;  // mean acceptance probability over the trajectory
};

// The work of one chain.  Holds references: the target and the state must
// outlive it.
class NutsSampler {
public:
    // Allocates (may throw std::bad_alloc), unless the state does not fit the
    // target (dimensions, array sizes, settings, a metric that is not positive
    // definite): then nothing is allocated, valid() is false and run() returns
    // kNutsBadState.
    NutsSampler(Target &target, NutsState &state);
    NutsSampler(const NutsSampler &) = delete;
    NutsSampler &operator=(const NutsSampler &) = delete;

    bool valid() const { return valid_; }

    // Advances the chain by `niter` transitions, writing each into out.  On a
    // status other than kNutsOk the state is that of the last transition
    // completed, and *done (when given) tells how many were.
    int run(index_t niter, const NutsOutput &out, index_t *done = nullptr);

    // After the target changed between transitions (a Gibbs step of
    // parameters outside the trajectory, say): evaluates the log density and
    // gradient at the current position again.  kNutsBadStart when either is
    // not finite there (the state is then unchanged), kNutsBadState when not
    // valid().
    int retarget();

    // nsteps leapfrog steps of size eps from (x, p) with the gradient grad at
    // x, under the state's metric; returns the log density at the end.  This
    // and hamiltonian() only when valid().
    double leapfrog(double eps, index_t nsteps, double *x, double *p, double *grad);

    // The Hamiltonian -logdens + p' M^{-1} p / 2 under the state's metric.
    double hamiltonian(double logdens, const double *p);

private:
    struct Point {
        double *q, *p, *g;
        double logdens, h;
    };
    // The storage of one level of the recursion: the ends and momentum sums
    // of the two halves of a subtree, and the point proposed from its second half.
    struct Level {
        double *p_init_end, *s_init_end, *rho_init;
        double *p_final_beg, *s_final_beg, *rho_final;
        Point propose_final;
    };

    void draw_momentum(double *p);
    void sharp(const double *p, double *out);  // M^{-1} p
    void step(Point &z, double eps);
    void copy_point(const Point &from, Point &to, bool with_p) const;
    bool criterion(const double *sharp_minus, const double *sharp_plus, const double *rho) const;
    bool build_tree(index_t depth, Point &z, Point &propose, double *sharp_beg, double *sharp_end,
                    double *rho, double *p_beg, double *p_end, double h0, double eps,
                    double *log_sum_weight);
    void transition(int *depth, int *nleapfrog, int *divergent, double *energy, double *accept);
    bool find_stepsize();
    void learn_stepsize(double accept);
    bool learn_metric();

    Target &target_;
    NutsState &s_;
    index_t d_;
    bool valid_ = false;
    std::vector<double> store_;
    std::vector<double> chol_;  // dense: lower Cholesky factor of s_.minv
    std::vector<Level> levels_;
    Point z_, fwd_, bck_, sample_, propose_;
    double *p_fwd_fwd_, *s_fwd_fwd_, *p_fwd_bck_, *s_fwd_bck_;
    double *p_bck_fwd_, *s_bck_fwd_, *p_bck_bck_, *s_bck_bck_;
    double *rho_, *rho_fwd_, *rho_bck_, *tmp_, *sharp_work_;
    // Within one transition.
    index_t n_leapfrog_ = 0;
    double sum_accept_ = 0.0;
    bool divergent_ = false;
};

// The last warmup transition (0-based) of each slow window that the schedule
// of `settings` gives: where the metric is updated.  Empty without metric
// adaptation or with fewer than 20 warmup transitions.
std::vector<index_t> nuts_window_ends(const NutsSettings &settings);

}  // namespace qv

#endif
