// The checks of the data that the library's own routines (the pointwise log
// likelihood, the gradient, the conditional Laplace fits, the resumable
// Metropolis segments, NUTS, the predictions, leave-one-out) make before any
// work, so that data outside the model's domain gives a status instead of
// values computed from it.  The routines whose values are defined for any
// input (logpost_, logpostout_, fptrc_, fptrcplain_) do not call them.
#ifndef QUORVANE_MODEL_CHECKS_H
#define QUORVANE_MODEL_CHECKS_H

#include "matrix/products.h"
#include "model/logpost.h"
#include "model/predict.h"

namespace qv {

// True when the model data can be worked on: model_valid(d) (sizes and bins
// inside every array), every event code 0 or 1, the bin width and the density
// floor positive and finite, every offset finite.
bool check_model_data(const ModelData &d);

// The same for the predictions' data: the bin width and the hazard's scale
// positive and finite, every offset finite (the sizes, bins and units are
// predict_valid()'s).
bool check_model_data(const PredictData &pd);

// True when the n entries of x (n <= 0: none) are all finite: a sampler's
// state or a setting to start from.
bool check_finite(const double *x, index_t n);

}  // namespace qv

#endif
