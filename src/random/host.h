// The one interface to the host's random-number generator and distribution
// functions.  Two back ends implement it, chosen by the build:
//   host_r.cpp      R's API (GetRNGstate, norm_rand, Rf_rgamma, ...): the R package;
//   host_rmath.cpp  Debian's standalone libRmath (norm_rand, rgamma, pnorm5, ...),
//                   where loading and saving the state do nothing: native tests
//                   and benchmarks.
// Parameters have R's meanings and orders: gamma by shape and scale, flags for
// the lower tail and the log scale, handed on unchanged.  (The names avoid the
// ones that R's headers turn into macros: rgamma, pnorm, beta, ...)
#ifndef QUORVANE_RANDOM_HOST_H
#define QUORVANE_RANDOM_HOST_H

namespace qv {
namespace host {

void load_state();  // before a batch of draws
void save_state();  // after it
double norm_draw();  // one standard normal draw
double pois_draw(double lambda);
double beta_draw(double shape1, double shape2);
double gamma_draw(double shape, double scale);
double norm_cdf(double q, double mu, double sigma, int lowertail, int logp);
double gamma_dens(double x, double shape, double scale, int logp);
double gamma_cdf(double q, double shape, double scale, int lowertail, int logp);
double gamma_quant(double p, double shape, double scale, int lowertail, int logp);

}  // namespace host
}  // namespace qv

#endif
