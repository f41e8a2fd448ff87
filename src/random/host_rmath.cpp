// Host back end of the standalone build: Debian's standalone libRmath (built
// with MATHLIB_STANDALONE).  Its generator has one process-wide state, seeded
// with set_seed(); there is nothing to load or save around a batch of draws.
#include "random/host.h"

#include <Rmath.h>

namespace qv {
namespace host {

void load_state() {}
void save_state() {}
double norm_draw() { return ::norm_rand(); }
double pois_draw(double lambda) { return ::rpois(lambda); }
double beta_draw(double shape1, double shape2) { return ::rbeta(shape1, shape2); }
double gamma_draw(double shape, double scale) { return ::rgamma(shape, scale); }
double norm_cdf(double q, double mu, double sigma, int lowertail, int logp) {
    return ::pnorm5(q, mu, sigma, lowertail, logp);
}
double gamma_dens(double x, double shape, double scale, int logp) {
    return ::dgamma(x, shape, scale, logp);
}
double gamma_cdf(double q, double shape, double scale, int lowertail, int logp) {
    return ::pgamma(q, shape, scale, lowertail, logp);
}
double gamma_quant(double p, double shape, double scale, int lowertail, int logp) {
    return ::qgamma(p, shape, scale, lowertail, logp);
}

}  // namespace host
}  // namespace qv
