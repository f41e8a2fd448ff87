// The log posterior with its gradient and, on request, its Hessian with
// respect to the coefficients phi, beta, gamma, acure and alat (the penalty
// parameters held fixed).
//
// The coefficients are taken in one vector, in this order:
//   phi (nphi) | beta (nbeta) | gamma (ngamma) | acure (nacure) | alat (nalat).
// Every phi entry has its derivative, those held fixed by the sampler
// included; a caller that moves only some of them reads their entries.
//
// With etacure_i = (X beta + Bcure acure)_i, theta_i = exp(etacure_i),
// etalat_i = (Z gamma + Blat alat)_i, E_i = exp(etalat_i), the binned
// cumulative baseline C_b = sum_{k <= b} h_k with h_k = exp((Bbin phi)_k) w,
// H_i = E_i C_{b_i}, S_i = exp(-H_i), F_i = 1 - S_i and the log density
// etalat_i + (Bobs phi)_i - H_i, observation i adds
//   e_i etacure_i + e_i log dens_i - theta_i F_i.
// A density below the floor enters as the constant floor: its log-density
// term then has zero derivative.  With l_i = e_i where the density is at or
// above the floor and 0 where it is floored:
//   d/d etacure_i = e_i - theta_i F_i,
//   d/d etalat_i  = l_i (1 - H_i) - theta_i S_i H_i,
//   d/d phi       = sum_i l_i Bobs_i - sum_k h_k Bbin_k T_k,
//                   T_k = sum_{i: b_i >= k} (l_i + theta_i S_i) E_i,
// and the second derivatives, with D_b = sum_{k <= b} h_k Bbin_k (the
// derivative of C_b):
//   etacure, etacure: -theta F;  etalat, etalat: -l H - theta S H (1 - H);
//   etacure, etalat:  -theta S H;
//   phi, etacure:     -theta S E D_b;  phi, etalat: -(l + theta S (1 - H)) E D_b;
//   phi, phi:         -sum_k h_k T_k Bbin_k Bbin_k' + sum_i theta_i S_i E_i^2 D_b D_b'.
// The priors add -tau (P + P')/2 c to the gradient of every penalised block
// and -c / sdprior^2 for beta and gamma, and their constant second
// derivatives.
//
// Late entry, a background hazard h* and weights w (obsterms.h; the model
// has any of them: model_extended()).  Row i, at risk from bin a_i (0: from
// time 0) to b_i, adds
//   w_i [ e_i log(h*_i + theta_i f_i) - theta_i (S0_i - S_i) ],
// S0_i = exp(-E_i C_{a_i}) (1 where a_i = 0), and without h* the event term
// e_i (etacure_i + log f_i) as above.  The survival part is G(b) - G(a) with
// G(k) = theta exp(-E C_k), so the entry adds G(a)'s derivatives with the
// opposite sign: with H0 = E C_a,
//   d/d etacure: e rho - theta (S0 - S),
//   d/d etalat:  l (1 - H) - theta S H + theta S0 H0,
//   T_k = sum_{b_i >= k} (l + theta S) E - sum_{a_i >= k} theta S0 E,
// where rho = theta f / (h* + theta f) (1 without h*) and now l = e rho l',
// l' = 1 where the density is not floored, 0 where it is; every term times
// w.  The second derivatives take the entry's terms by the same rule
// (etacure, etacure: -theta (S0 - S); etalat, etalat: + theta S0 H0 (1 - H0);
// etacure, etalat: + theta S0 H0; phi, etacure: + theta S0 E D_a; phi,
// etalat: + theta S0 (1 - H0) E D_a; phi, phi: - theta S0 E^2 D_a D_a'), and
// the all-cause hazard adds e rho (1 - rho) v v' with v the derivative of
// etacure + log f: v_cure = 1, v_lat = l' (1 - H), v_phi = l' (Bobs - E D_b).
// Its parts in Bobs are formed per row; those in D_b and the entry's in D_a
// are gathered per bin as the right-censored ones are.  A model without any
// of the columns takes the right-censored path, every bit as before.
//
// The value returned is the log posterior with the floor of the model data,
// bit for bit logpost_dense() (the same products, exponentials and sums in
// the same order; exp and log through exp_batch() and log_batch()), with
// the columns too.
//
// The object owns all its storage; an evaluation allocates nothing.  The
// design products and the derivative sums take every row's entries in
// increasing column order and every column's terms in increasing row order,
// the B-spline designs' zero entries left out; the loops run over the rows
// of a column (or of entry k of every row) where that order allows, so that
// the rows' sums proceed side by side rather than one after another.  With finite
// coefficients that leaves every product as the dense one forms it (a term
// 0 * x, x finite, is a signed zero, and a sum from +0.0 is never -0.0, so
// adding it changes nothing); with a non-finite coefficient the products
// are the dense ones.  Observations are taken in blocks of
// kBlock rows, every stage of a block running over the block's rows before
// the next stage begins.
#ifndef QUORVANE_MODEL_GRADIENT_H
#define QUORVANE_MODEL_GRADIENT_H

#include <vector>

#include "model/logpost.h"
#include "model/obsterms.h"

namespace qv {

class LogpostGradient {
public:
    // The caller guarantees model_valid(d); d's arrays must outlive the
    // object.  May throw std::bad_alloc.
    explicit LogpostGradient(const ModelData &d);
    LogpostGradient(const LogpostGradient &) = delete;
    LogpostGradient &operator=(const LogpostGradient &) = delete;

    // Number of coefficients: nphi + nbeta + ngamma + nacure + nalat.
    index_t size() const { return npar_; }

    // The log posterior at p; grad (size() entries) receives its gradient.
    double operator()(const ModelParams &p, double *grad) { return eval(p, grad, nullptr); }

    // The same, and hess (size() x size(), column-major, symmetric) receives
    // the Hessian.  The first Hessian allocates the per-bin work it needs.
    double hessian(const ModelParams &p, double *grad, double *hess) {
        return eval(p, grad, hess);
    }

    static constexpr index_t kBlock = 256;

private:
    double eval(const ModelParams &p, double *grad, double *hess);
    void products(const ModelParams &p);
    // eval()'s stages, in their order
    void binned_baseline(const ModelParams &p);
    void cumulated_basis();
    void block_terms(index_t lo, index_t m, bool second, obs::Sums &sums);
    void block_terms_extended(index_t lo, index_t m, bool second, obs::Sums &sums);
    void block_gradient(index_t lo, index_t m, double *grad);
    void block_hessian(index_t lo, index_t m, double *hess);
    void block_hessian_extended(index_t lo, index_t m, double *hess);
    void baseline_gradient(double *grad);
    void prior_gradient(const ModelParams &p, double *grad);
    void baseline_hessian(double *hess);
    void finish_hessian(const ModelParams &p, double *hess);

    // The entries of the designs row by row, in increasing column order: the
    // B-spline designs' nonzero entries only, the covariate designs' all.
    struct Rows {
        std::vector<int> start, col;
        std::vector<double> val;
    };

    ModelData d_;
    index_t npar_, nlin_;
    Rows phirows_, linrows_;   // bobs; the linear-predictor columns (beta,
                               // gamma, acure, alat in that order)
    struct Ell {
        index_t width = 0;  // the most entries of a row
        std::vector<int> col;     // width x nobs, entry k of row i at k * nobs + i
        std::vector<double> val;  // 0 past a row's entries
    };
    Ell phiell_;               // bobs's rows as entries 0, 1, ... of every row
    Rows sprows_;              // bcure and blat alone, columns numbered as in linrows_
    Rows binrows_;             // bbin, its nonzero entries
    std::vector<double> zeros_;  // kBlock zeros: the column sums' absent columns
    std::vector<double> gbin_; // per phi column: the bins' part of the gradient
    std::vector<unsigned char> cure_;  // per linear-predictor column: of the cure part
    std::vector<double> coef_;                // beta, gamma, acure, alat
    std::vector<double> lb_, el_, ec_, tmp_;  // per observation: products
    std::vector<double> hb_, cb_, tail_;      // per bin: h_k, C_k, sums per bin
    std::vector<double> dc_, binq_, bins_;    // Hessian: D_b (nbins x nphi),
                                              // per bin, per bin x column sums
    std::vector<int> occ_;                    // the bins that hold an observation
    // per block: predictors and the per-row weights
    std::vector<double> eel_, surv_, theta_, dens_, ebase_, ltheta_;
    std::vector<double> wc_, wl_, wcc_, wll_, wcl_, pc_, pl_;
    // the extended model (late entry, a background hazard, weights): per
    // block S0, the event's log term, the entry bin's weights of D_a, the
    // rank-one term's weights ql and ql (1 - H); per bin x phi column the
    // sums of -ql E Bobs (with a background hazard and a Hessian only)
    bool ext_ = false;
    std::vector<double> surv0_, ldens_, pca_, pla_, qb_, qlat_;
    std::vector<double> bphi_;
    std::vector<double> quad_;
};

}  // namespace qv

#endif
