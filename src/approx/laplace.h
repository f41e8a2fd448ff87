// The Laplace approximation of a target: the mode of its log density found
// by Newton steps, and the Gaussian there with the inverse of the negative
// Hessian as covariance.
//
// Newton's method: at x, with gradient g and negative Hessian Q, the step is
// s = (Q + lambda I)^{-1} g, where lambda is 0 when Q is positive definite
// and otherwise the smallest of 1e-8 * scale, 1e-7 * scale, ... (scale the
// largest absolute diagonal entry of Q, or 1) that makes Q + lambda I
// positive definite; the step is halved until the log density rises by at
// least 1e-4 of the rise the quadratic model predicts.  The search stops when
// half the Newton decrement g' Q^{-1} g (the rise the model still expects)
// falls below `tol`, or below 1e-12 |f| (the rounding of a log density f of
// large magnitude), at a positive definite Q, after one last full step (kept
// unless it lowers the log density by more than rounding), so that the mode
// is as precise as the arithmetic allows even with a differenced Hessian.
//
// The Hessian comes from a TargetHessian when one is given, otherwise from
// central differences of the gradient, h_j = fd_step * max(1, |x_j|),
// symmetrised.  A TargetHessian that evaluates the log density, gradient and
// Hessian together (logdens_grad_hess) is asked for all three at the first
// trial point of every step, which then needs no second evaluation when
// taken.  All work storage is allocated by the constructor; fit() and
// draw() allocate nothing.  Draws take dim() standard normals each from the
// host's generator (host::norm_draw()), whose state the caller loads before
// and saves after (host::load_state(), host::save_state()), outside the
// lifetime of this object where the host can jump.
#ifndef QUORVANE_APPROX_LAPLACE_H
#define QUORVANE_APPROX_LAPLACE_H

#include <vector>

#include "matrix/products.h"
#include "sampler/target.h"

namespace qv {

struct LaplaceSettings {
    index_t max_iter = 200;
    double tol = 1e-12;
    double fd_step = 1e-5;
    // whether fit() forms the covariance Q^{-1} at the mode (covariance()
    // is not to be read when it does not)
    bool covariance = true;
    // whether the last full step, taken once the search has converged, may
    // keep the factor of the point it starts from: when half the decrement
    // there is below tol itself (not only below the rounding of the log
    // density), only the log density and gradient are evaluated after the
    // step, and precision(), chol() and covariance() are those of the point
    // before it (within sqrt(2 tol) sds of the mode); otherwise the step
    // brings a new Hessian
    bool reuse_factor = false;
    // with a q0 given to fit(), whether the steps keep it (chord steps,
    // evaluating only the log density and gradient) until half the
    // decrement falls below max(tol, chord_tol) or stops falling by a
    // factor of 4 a step; then the Hessian at the point reached and
    // Newton's steps from there.  0: q0 serves the first step only.
    double chord_tol = 0.0;
};

enum LaplaceStatus : int {
    kLaplaceOk = 0,
    kLaplaceBadStart = 1,       // the log density is not finite at the start
    kLaplaceNoConvergence = 2,  // max_iter Newton steps without meeting tol
    kLaplaceLineSearch = 3,     // no step raised the log density
    kLaplaceNotDefinite = 4,    // the negative Hessian at the end is not positive definite
    kLaplaceHessian = 5,        // the Hessian is not finite (a differencing step left the support)
};

class Laplace {
public:
    // hess may be null: finite differences of the gradient.  The target (and
    // hess) must outlive this object.  May throw std::bad_alloc.
    Laplace(Target &target, TargetHessian *hess, const LaplaceSettings &settings = {});
    Laplace(const Laplace &) = delete;
    Laplace &operator=(const Laplace &) = delete;

    // Maximises from x0; a LaplaceStatus.  The results below are those of
    // the last point reached (the mode when kLaplaceOk).  q0, when given
    // (dim x dim, symmetric), stands for the negative Hessian at x0 in the
    // first step, which then evaluates only the log density and gradient
    // there (a warm start from a nearby search's precision).
    int fit(const double *x0, const double *q0 = nullptr);

    index_t dim() const { return d_; }
    index_t iterations() const { return iter_; }
    const double *mode() const { return x_.data(); }
    double logdens() const { return f_; }
    const double *gradient() const { return g_.data(); }
    // The negative Hessian Q at the mode (the precision), its lower Cholesky
    // factor L (L L' = Q) and the covariance Q^{-1}; all dim x dim.
    const double *precision() const { return q_.data(); }
    const double *chol() const { return l_.data(); }
    const double *covariance() const { return cov_.data(); }
    // log of the integral of exp(logdens) under the approximation:
    // logdens(mode) + dim/2 log(2 pi) - log det(L).
    double log_integral() const;

    // n draws from N(mode, Q^{-1}) into out (dim x n): mode + L'^{-1} z.
    // Only after fit() returned kLaplaceOk.
    void draw(index_t n, double *out);

private:
    bool hessian(const double *x);  // sets q_ (the negative Hessian); false if not finite
    // the log density, gradient and (into qn_, as the target gives it) the
    // Hessian at x in one evaluation where the target offers it; *fused
    // tells whether qn_ was set
    double trial(const double *x, double *grad, bool *fused);
    bool negated_finite();          // q_ = -(symmetrised qn_); false if not finite
    bool symmetrised_finite();      // q_ = (q_ + q_')/2; false if an entry is not finite
    bool factor(double lambda);     // l_ = chol(q_ + lambda I)
    // fit()'s stages.  l_ = chol(q_ + lambda I) with the smallest ridge
    // lambda (0, else kRidgeStart times the largest diagonal entry and tens
    // times that) that gives a factor; false when none below kRidgeMax does.
    bool ridged_factor(double *lambda);
    // The step s_ from x_, halved until the rise reaches the Armijo bound:
    // x_, g_, f_ moved, *fused that of the accepted evaluation (the full step
    // by trial() when trial_first); false when no step rose enough.
    bool line_search(double decrement, bool trial_first, bool *fused);
    // The last full step at convergence (borrowed: q_ not the Hessian at x_)
    // and the Hessian there; kLaplaceOk or the failure's status.
    int final_step(double decrement, bool borrowed);
    void invert_factor();  // cov_ = Q^{-1} from l_, symmetrised

    Target &target_;
    TargetHessian *hess_;
    LaplaceSettings settings_;
    index_t d_;
    index_t iter_ = 0;
    double f_ = 0.0;
    std::vector<double> x_, g_, xn_, gn_, s_, q_, qn_, l_, cov_, work_, gp_, gm_;
};

}  // namespace qv

#endif
