// The cure model's posterior as a Target of the gradient-based sampler, in
// the free coordinates the sampler moves in, and the Gibbs steps of the
// penalty parameters between its transitions.
//
// The free vector is
//   phi[1..nphifree] | beta | gamma | acure terms | alat terms,
// every additive term in an orthonormal basis Q (kadd x (kadd - 1), column-
// major) of the coefficient vectors that sum to zero: a term's coefficients
// are Q a for its kadd - 1 free entries a.  The held-fixed baseline
// coefficients stay at kFixedPhi.  The map is affine, so the log density is
// the log posterior itself (no Jacobian) and its gradient is J' g, with g
// the gradient in the library's coefficients (model/gradient.h): the free
// baseline, beta and gamma entries of g, and Q' g_t for each term t.
//
// The free baseline coefficients and each additive term move on the scale
// their conditional posterior has given tau.  The free baseline
// coefficients are U b (U = phibasis, nphifree x nphifree orthonormal, best
// an eigenbasis of P_ff, the leading nphifree x nphifree block of penphi; the
// identity, unscaled, when null), each term's coefficients Q a (best an
// eigenbasis of Q'PQ).  With d_j the penalty along a basis vector (u_j' P_ff
// u_j, q_j' P q_j) and h_j >= 0 the likelihood's curvature along it (from the
// mode; 0 when unknown), the free coordinate of a penalised direction (d_j
// above 1e-8 times the largest of its block) is x_j = sqrt(tau d_j + h_j)
// b_j (or a_j), that of an unpenalised one x_j = b_j.  For fixed tau that is
// an affine map, so a transition on x leaves the coefficients' conditional
// posterior given tau invariant, and the spread of x stays about the same
// whatever tau is: no funnel where the prior dominates (large tau), and no
// narrow neck where the data do (small tau).  The free baseline
// coefficients' basis coordinates are b = mu + diag(s) x, with mu the centre
// of their penalty given the held-fixed tail (the minimiser of the quadratic
// form over the penalised directions, 0 along the others; it does not depend
// on tau), so that the prior's mean of x stays at 0 whatever tau is.
//
// The penalty parameters are held by the object and read by every
// evaluation; gibbs() draws them from their full conditionals given the
// coefficients of a free vector, and moves the free vector so that the
// coefficients stay where they were.
//
// Or the penalty precisions join the trajectory (Prior::logtau): the
// free vector gains u = log tau of the baseline, of each cure term and of
// each latency term, in that order, after the coefficients, and every
// delta is integrated out.  With tau | delta ~ Gamma(nu/2, rate nu delta/2)
// and delta ~ Gamma(adelta, rate bdelta) the marginal prior of tau is the
// compound gamma
//   p(tau) = B tau^(nu/2 - 1) (nu tau/2 + bdelta)^-(nu/2 + adelta),
// so u adds (r/2 + nu/2) u - (nu/2 + adelta) log(nu e^u/2 + bdelta) to the
// log posterior (the coefficients' penalty -tau q/2 is in it already; r the
// count of the penalty's shape, u the Jacobian of tau = e^u).  The
// coefficients' scales follow tau (b_j = s_j x_j, s_j = (tau d_j +
// h_j)^-1/2), now a map of (x, u), which adds its log Jacobian sum_j log s_j:
// a partly non-centred parameterisation, non-centred where the prior
// dominates (h_j small), centred where the data do (mu is a constant: no
// Jacobian).  The deltas, which the trajectory does not see, are drawn by draw_deltas()
// from delta | tau ~ Gamma(nu/2 + adelta, nu tau/2 + bdelta) for the chains.
#ifndef QUORVANE_SAMPLER_NUTSMODEL_H
#define QUORVANE_SAMPLER_NUTSMODEL_H

#include <memory>
#include <vector>

#include "model/fastgrad.h"
#include "model/gradient.h"
#include "model/logpost.h"
#include "sampler/penalty.h"
#include "sampler/target.h"

namespace qv {

class ModelTarget final : public Target {
public:
    // The caller guarantees model_valid(d), 0 <= nphifree <= nphipen, and that
    // Q holds kadd x (kadd - 1) doubles when an additive term exists.  d's
    // arrays and Q must outlive the object.  May throw std::bad_alloc.
    // curv: nphifree + (jcure + jlat)(kadd - 1) entries, h_j of the
    // baseline's basis vectors, then of each term's (cure terms first).
    ModelTarget(const ModelData &d, index_t nphifree, const double *Q,
                const double *phibasis = nullptr, const double *curv = nullptr);

    // How gibbs() draws the penalty parameters (sampler/penalty.h, the
    // Metropolis chains' step).  logtau: tau in the trajectory instead (the
    // standard rule only; see above), set by join_tau().
    struct Prior : PenaltyPrior {
        bool logtau = false;
    };

    // Puts log tau into the free vector (pr.logtau, the standard rule,
    // pr.nu > 0, pr.adelta >= 0, pr.bdelta > 0), or leaves the object as it
    // is (pr.logtau false).  Once, before any evaluation; dim() grows by
    // ntau().  May throw std::bad_alloc.
    void join_tau(const Prior &pr);
    index_t ntau() const { return ntau_; }
    // With tau in the trajectory: the penalty parameters and the scales of
    // the free vector x (its log tau entries); nothing otherwise.
    void take_tau(const double *x);
    // With tau in the trajectory: every delta drawn given its tau from the
    // host generator.
    void draw_deltas();

    index_t dim() const override { return dim_; }
    // The log posterior and its gradient come from FastGradient
    // (model/fastgrad.h), or from LogpostGradient where the environment
    // variable QV_NUTS_GRADIENT is "plain" when the object is made (for
    // benchmarks that compare the two; the draws then differ in the last
    // bits).
    double logdens_grad(const double *x, double *grad) override;
    bool plain_gradient() const { return lg_ != nullptr; }

    // The library's coefficients phi | beta | gamma | acure | alat of the
    // free vector x (size() entries into coef).
    void coefficients(const double *x, double *coef) const;

    // After the penalty parameters were set: the scales of the free
    // coordinates that follow from them.
    void set_scales();
    // The free vector (and the inverse metric, dim or dim x dim when not
    // null) of the point whose coordinates in the bases U and Q, unscaled,
    // are a (dim entries; beta, gamma and any log tau as they are).  With
    // tau in the trajectory the penalty parameters are taken from a.
    void from_basis(const double *a, double *x, const double *minv_a, double *minv_x,
                    bool dense);
    index_t size() const { return npar_; }

    // The penalty parameters every evaluation uses, and their
    // hyper-parameters.
    double tauphi = 1.0, deltaphi = 1.0;
    std::vector<double> taucure, deltacure, taulat, deltalat;

    // tauphi and deltaphi, then each latency term's pair, then each cure
    // term's, every tau before its delta, at the coefficients of x; gamma
    // draws from the host generator (whose state the caller has loaded).
    // x is then moved to the new scales (the coefficients unchanged).
    void gibbs(const Prior &prior, double *x);

private:
    double &tau_of(int b) { return b == 0 ? tauphi : (b - 1 < d_.jcure ? taucure[b - 1] : taulat[b - 1 - d_.jcure]); }
    // With tau in the trajectory: the log tau terms of the log density at the
    // coefficients in coef_ and the log tau entries u, their derivatives
    // added to grad_u.
    double tau_terms(const double *u, double *grad_u);
    // shift_: the centre of the free baseline coefficients' penalty.
    void centre_baseline();

    const ModelData &d_;
    index_t nphifree_, kf_, dim_, npar_;
    index_t ncoef_ = 0, ntau_ = 0;  // free coefficients, then log tau entries
    Prior prior_;
    bool tau_ok_ = true;  // the penalty parameters and scales of the last take_tau() are finite
    const double *Q_, *U_;
    std::unique_ptr<LogpostGradient> lg_;  // one of the two
    std::unique_ptr<FastGradient> fg_;
    std::vector<double> coef_, gfull_, quad_;
    std::vector<double> pend_, curv_;  // per free coordinate: d_j (0: unpenalised), h_j
    std::vector<int> block_;           // per free coordinate: -1 unscaled, 0 tauphi, 1 + t term t
    std::vector<double> scale_;        // per free coordinate: b_j (a_j) = shift_j + scale_j x_j
    std::vector<double> shift_;        // per free coordinate: mu_j of the baseline's, 0 for the others
    std::vector<double> abuf_;         // the free vector in the unscaled bases
    mutable std::vector<double> tbuf_;  // one block's unscaled coordinates
};

}  // namespace qv

#endif
