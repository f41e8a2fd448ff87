// Host back end of the R package: R's own generator and distribution
// functions.  The Rf_ names are the entry points of R's API.
#include "random/host.h"

#include <R_ext/Random.h>
#include <Rmath.h>

namespace qv {
namespace host {

void load_state() { GetRNGstate(); }
void save_state() { PutRNGstate(); }
double norm_draw() { return norm_rand(); }
double pois_draw(double lambda) { return Rf_rpois(lambda); }
double beta_draw(double shape1, double shape2) { return Rf_rbeta(shape1, shape2); }
double gamma_draw(double shape, double scale) { return Rf_rgamma(shape, scale); }
double norm_cdf(double q, double mu, double sigma, int lowertail, int logp) {
    return Rf_pnorm5(q, mu, sigma, lowertail, logp);
}
double gamma_dens(double x, double shape, double scale, int logp) {
    return Rf_dgamma(x, shape, scale, logp);
}
double gamma_cdf(double q, double shape, double scale, int lowertail, int logp) {
    return Rf_pgamma(q, shape, scale, lowertail, logp);
}
double gamma_quant(double p, double shape, double scale, int lowertail, int logp) {
    return Rf_qgamma(p, shape, scale, lowertail, logp);
}

}  // namespace host
}  // namespace qv
