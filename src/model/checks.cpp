// The checks of the model's data before the library's own routines work on
// it; see checks.h.
#include "model/checks.h"

#include <cmath>

namespace qv {
namespace {

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace

bool check_model_data(const ModelData &d) {
    if (!model_valid(d) || !positive_finite(d.width) || !positive_finite(d.densfloor))
        return false;
    for (index_t i = 0; i < d.nobs; ++i)
        if (d.event[i] != 0 && d.event[i] != 1) return false;
    // an offset is a known value: a finite number
    if (d.offcure != nullptr && !check_finite(d.offcure, d.nobs)) return false;
    if (d.offlat != nullptr && !check_finite(d.offlat, d.nobs)) return false;
    // a background hazard is finite and not negative; a weight finite and positive
    for (index_t i = 0; d.bhaz != nullptr && i < d.nobs; ++i)
        if (!(d.bhaz[i] >= 0.0 && std::isfinite(d.bhaz[i]))) return false;
    for (index_t i = 0; d.weight != nullptr && i < d.nobs; ++i)
        if (!positive_finite(d.weight[i])) return false;
    return true;
}

bool check_model_data(const PredictData &pd) {
    return positive_finite(pd.width) && positive_finite(pd.hscale) &&
           (pd.offcure == nullptr || check_finite(pd.offcure, pd.nrows)) &&
           (pd.offlat == nullptr || check_finite(pd.offlat, pd.nrows));
}

bool check_finite(const double *x, index_t n) {
    for (index_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

}  // namespace qv
