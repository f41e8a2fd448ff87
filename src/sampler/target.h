// What a gradient-based sampler or optimiser knows of the distribution it
// works on: the log density up to an additive constant and its gradient, in
// the coordinates it moves in.  The model's posterior is one implementation;
// the tests use known densities.
#ifndef QUORVANE_SAMPLER_TARGET_H
#define QUORVANE_SAMPLER_TARGET_H

#include "matrix/products.h"

namespace qv {

class Target {
public:
    virtual ~Target() = default;

    // The number of coordinates.
    virtual index_t dim() const = 0;

    // The log density at x, and its gradient in grad (dim() entries).  A
    // non-finite value means that x lies outside the support; grad is then
    // not read.  Not const: an implementation may keep work storage and
    // reuse what is unchanged since its last call.  Must not throw.
    virtual double logdens_grad(const double *x, double *grad) = 0;
};

// The second derivatives, for the Newton steps of the Laplace approximation.
// A model that has them implements this beside Target.
class TargetHessian {
public:
    virtual ~TargetHessian() = default;

    // The Hessian of the log density at x: dim x dim, column-major, symmetric.
    // Must not throw.
    virtual void logdens_hess(const double *x, double *hess) = 0;

    // The log density, its gradient and its Hessian at x in one evaluation,
    // for a model whose Hessian comes with the gradient at little extra cost;
    // the same values as logdens_grad() and logdens_hess() give (grad and
    // hess are not read where the value is not finite).  Returns false,
    // touching nothing, where the model offers no such evaluation (the
    // default).  Must not throw.
    virtual bool logdens_grad_hess(const double *x, double *value, double *grad, double *hess) {
        (void)x;
        (void)value;
        (void)grad;
        (void)hess;
        return false;
    }
};

}  // namespace qv

#endif
