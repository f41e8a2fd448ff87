// The log posterior of the promotion-time cure model, for internal callers.
//
// ModelData holds everything that stays fixed during a fit (sizes, data,
// designs, penalties, the prior scale); ModelParams holds one set of parameter
// values.  LogpostWork owns the per-observation and per-bin scratch vectors, so
// that a caller that evaluates many times (the sampler) allocates once.
#ifndef QUORVANE_MODEL_LOGPOST_H
#define QUORVANE_MODEL_LOGPOST_H

#include <vector>

#include "matrix/products.h"

namespace qv {

// The value of the held-fixed trailing baseline coefficients, which every
// latency proposal carries.
constexpr double kFixedPhi = 10.0;
// The density floor: the single-precision 1e-7 widened to double.
constexpr double kDensityFloor = 1.0000000116860974e-07;
// The smallest normal double: a floor that only keeps log dens finite where a
// density underflows, and leaves every density at or above it unchanged.
constexpr double kDensityFloorNormal = 2.2250738585072014e-308;

struct ModelData {
    index_t nobs = 0;
    const int *event = nullptr;
    index_t nphi = 0;
    index_t nphifree = 0;  // leading phi entries that move (the samplers)
    index_t nphipen = 0;
    const double *bobs = nullptr;    // nobs x nphi
    const double *bbin = nullptr;    // nbins x nphi
    index_t nbins = 0;
    double width = 0.0;
    const int *binidx = nullptr;     // 1-based, nobs entries
    const double *penphi = nullptr;  // nphipen x nphipen
    const double *xcure = nullptr;   // nobs x nbeta
    index_t nbeta = 0;
    const double *zlat = nullptr;    // nobs x ngamma
    index_t ngamma = 0;
    double sdprior = 0.0;
    index_t nacure = 0;
    index_t nalat = 0;
    index_t kadd = 0;
    index_t jcure = 0;
    index_t jlat = 0;
    const double *bcure = nullptr;   // nobs x nacure
    const double *blat = nullptr;    // nobs x nalat
    const double *penadd = nullptr;  // kadd x kadd
    // The penalty parameters' prior (the samplers): nu, and delta ~
    // Gamma(adelta, bdelta).
    double nu = 0.0, adelta = 0.0, bdelta = 0.0;
    // Densities below this positive value enter the likelihood as this value.
    double densfloor = kDensityFloor;
    // The offsets (nobs entries each) of etacure and etalat, known values
    // added to the linear predictors; nullptr where a part has none, and
    // then nothing is added (so that no bit of the predictor changes).
    index_t hasoffcure = 0, hasofflat = 0;
    const double *offcure = nullptr;
    const double *offlat = nullptr;
    // Late entry: row i is at risk on (entry, exit], its entry time in bin
    // entrybin[i] (1-based, at most binidx[i]); 0 where the row is at risk
    // from time 0.  nullptr where no row enters late.
    index_t hasentry = 0;
    const int *entrybin = nullptr;
    // The background hazard at the exit of every row (read on events): the
    // events' hazard is bhaz[i] + theta f.  nullptr where there is none.
    index_t hasbhaz = 0;
    const double *bhaz = nullptr;
    // Frequency weights: row i stands for weight[i] identical rows (its
    // terms multiplied by it).  nullptr where every row counts once.
    index_t hasweight = 0;
    const double *weight = nullptr;
};

// Whether the model has any of the extensions of the plain right-censored
// likelihood (late entry, a background hazard, weights).
inline bool model_extended(const ModelData &d) {
    return d.entrybin != nullptr || d.bhaz != nullptr || d.weight != nullptr;
}

struct ModelParams {
    const double *phi = nullptr;
    double tauphi = 0.0;
    const double *beta = nullptr;
    const double *gamma = nullptr;
    const double *acure = nullptr;
    const double *alat = nullptr;
    const double *taucure = nullptr;  // jcure entries
    const double *taulat = nullptr;   // jlat entries
};

// True when the sizes and bin indices let the log posterior stay inside every
// array: no negative count, nbins >= 1, every binidx in 1..nbins (every
// entrybin, where there are entries, in 0..binidx),
// nphipen <= nphi, jcure*kadd <= nacure and jlat*kadd <= nalat.
bool model_valid(const ModelData &d);

// Entries of the scratch vector of the prior's quadratic forms: the order of
// penphi, and the order of penadd only where an additive term uses it (with no
// term, kadd describes no array and may be anything), at least 1.
inline index_t quadwork_size(index_t nphipen, index_t kadd, index_t nterms) {
    index_t n = nphipen > 1 ? nphipen : 1;
    if (nterms > 0 && kadd > n) n = kadd;
    return n;
}
inline index_t quadwork_size(const ModelData &d) {
    return quadwork_size(d.nphipen, d.kadd, d.jcure + d.jlat);
}

class LogpostWork {
public:
    explicit LogpostWork(const ModelData &d);  // may throw std::bad_alloc
    std::vector<double> lbase;   // (bobs phi)_i
    std::vector<double> elat;    // (zlat gamma)_i, then etalat_i (offset included)
    std::vector<double> alat;    // (blat alat)_i
    std::vector<double> xcure;   // (xcure beta)_i
    std::vector<double> acure;   // (bcure acure)_i
    std::vector<double> cumbase; // per bin: exp((bbin phi)_k) * width, then prefix sums
    std::vector<double> quad;    // quadwork_size(d) entries for quadratic forms
};

// The log posterior, by the plain dense definition.  The caller guarantees
// model_valid(d); work must have been built for the same sizes.
double logpost_dense(const ModelData &d, const ModelParams &p, LogpostWork &work);

// The prior part that involves only penalty parameters and coefficients:
// penalties of phi and of every additive term, and the normal priors.  Returned
// as the pair (penbase, logprior) of the definition.
struct PriorTerms {
    double penbase;
    double logprior;
};
PriorTerms logprior_terms(const ModelData &d, const ModelParams &p, double *quadwork);

// Combines the likelihood sums and the prior terms in the fixed final order.
inline double logpost_combine(double sumlogdens, double sumlogtheta, double sumthetacdf,
                              const PriorTerms &pr) {
    return pr.logprior + ((sumlogdens + (sumlogtheta + sumthetacdf)) - pr.penbase);
}

}  // namespace qv

#endif
