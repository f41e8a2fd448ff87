// The cure model's posterior as a Target of the gradient-based sampler, in
// the free coordinates the sampler moves in, and the Gibbs steps of the
// penalty parameters between its transitions.
//
// The free vector is
//   phi[1..nphifree] | beta | gamma | acure terms | alat terms,
// every additive term in an orthonormal basis Q (kadd x (kadd - 1), column-
// major) of the coefficient vectors that sum to zero: a term's coefficients
// are Q a for its kadd - 1 free entries a.  The held-fixed baseline
// coefficients stay at kFixedPhi.  The map is linear, so the log density is
// the log posterior itself (no Jacobian) and its gradient is J' g, with g
// the gradient in the library's coefficients (model/gradient.h): the free
// baseline, beta and gamma entries of g, and Q' g_t for each term t.
//
// The penalty parameters are held by the object and read by every
// evaluation; gibbs() draws them from their full conditionals given the
// coefficients of a free vector.
#ifndef QUORVANE_SAMPLER_NUTSMODEL_H
#define QUORVANE_SAMPLER_NUTSMODEL_H

#include <vector>

#include "model/gradient.h"
#include "model/logpost.h"
#include "sampler/target.h"

namespace qv {

class ModelTarget final : public Target {
public:
    // The caller guarantees model_valid(d), 0 <= nphifree <= nphi, and that
    // Q holds kadd x (kadd - 1) doubles when an additive term exists.  d's
    // arrays and Q must outlive the object.  May throw std::bad_alloc.
    ModelTarget(const ModelData &d, index_t nphifree, const double *Q);

    index_t dim() const override { return dim_; }
    double logdens_grad(const double *x, double *grad) override;

    // The library's coefficients phi | beta | gamma | acure | alat of the
    // free vector x (size() entries into coef).
    void coefficients(const double *x, double *coef) const;
    index_t size() const { return npar_; }

    // The penalty parameters every evaluation uses, and their
    // hyper-parameters.
    double tauphi = 1.0, deltaphi = 1.0;
    std::vector<double> taucure, deltacure, taulat, deltalat;

    // How gibbs() draws tau given delta and the penalty's quadratic form q:
    // shape (count + nu)/2, rate (nu + delta + q)/2 (standard false) or
    // (nu delta + q)/2 (standard true, the full conditional of tau ~
    // Gamma(nu/2, nu delta/2)); then delta ~ Gamma(nu/2 + adelta, nu tau/2 +
    // bdelta).
    struct Prior {
        double nu = 2.0, adelta = 0.0, bdelta = 0.0;
        bool standard = true;
        index_t shapephi = 0, shapeadd = 0;
    };

    // tauphi and deltaphi, then each latency term's pair, then each cure
    // term's, every tau before its delta, at the coefficients of x; gamma
    // draws from the host generator (whose state the caller has loaded).
    void gibbs(const Prior &prior, const double *x);

private:
    const ModelData &d_;
    index_t nphifree_, kf_, dim_, npar_;
    const double *Q_;
    LogpostGradient lg_;
    std::vector<double> coef_, gfull_, quad_;
};

}  // namespace qv

#endif
