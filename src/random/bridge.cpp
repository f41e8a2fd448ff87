// The exported bridge to the host's generator and distribution functions.
//
// rndstart_/rndend_ load and save the host generator state; normrnd_,
// poisrnd_, betarnd_ and gammarnd_ draw from the state already loaded, so a
// caller brackets them itself.  The batch routines rnorm_ and rgamma_ bracket
// their own draws, once per call, also when they draw nothing.  The
// distribution functions use no random numbers.
#include <cmath>

#include "quorvane.h"
#include "random/host.h"

extern "C" {

void rndstart_(void) { qv::host::load_state(); }

void rndend_(void) { qv::host::save_state(); }

double normrnd_(void) { return qv::host::norm_draw(); }

void poisrnd_(double *out, const double *lambda) { *out = qv::host::pois_draw(*lambda); }

void betarnd_(double *out, const double *shape1, const double *shape2) {
    *out = qv::host::beta_draw(*shape1, *shape2);
}

void gammarnd_(double *out, const double *gshape, const double *gscale) {
    *out = qv::host::gamma_draw(*gshape, *gscale);
}

// P(X <= q) for X ~ N(mu, sigma^2), through the log of the lower tail.
void normcdf_(double *out, const double *q, const double *mu, const double *sigma) {
    *out = std::exp(qv::host::norm_cdf(*q, *mu, *sigma, 1, 1));
}

void gammadens_(const double *x, const double *gshape, const double *gscale, const int *uselog,
                double *out) {
    *out = qv::host::gamma_dens(*x, *gshape, *gscale, *uselog);
}

void gammacdf_(const double *q, const double *gshape, const double *gscale, const int *lowertail,
               const int *logp, double *out) {
    *out = qv::host::gamma_cdf(*q, *gshape, *gscale, *lowertail, *logp);
}

void gammaquant_(const double *p, const double *gshape, const double *gscale,
                 const int *lowertail, const int *logp, double *out) {
    *out = qv::host::gamma_quant(*p, *gshape, *gscale, *lowertail, *logp);
}

void rnorm_(const int *n, double *out) {
    const int count = *n;
    rndstart_();
    for (int i = 0; i < count; ++i) out[i] = normrnd_();
    rndend_();
}

// Gamma draws by shape and rate: the rate becomes a scale first.
void rgamma_(const int *n, double *out, const double *gshape, const double *grate) {
    const double scale = 1.0 / *grate;
    const int count = *n;
    rndstart_();
    for (int i = 0; i < count; ++i) gammarnd_(&out[i], gshape, &scale);
    rndend_();
}

}  // extern "C"
