// The log likelihood of every observation at every draw, for leave-one-out
// cross-validation and WAIC.
//
// Observation i at one set of coefficients contributes
//   0 + ((log(dens_i) e_i + (log(theta_i) e_i + (0 - theta_i cdf_i))) - 0),
// the log posterior of that observation alone with every prior switched off
// (penalty parameters 0, an infinite prior sd), formed in the same order, so
// that it equals logpost_dense() on the one-row data to the last bit.  The
// density is raised to the floor of the model data when below it.
//
// With late entry (entry bin a > 0) the row's cdf is surv0 - surv, surv0 =
// exp(-elp C_a); with a background hazard hb an event's two logarithms are
// the one log(hb + theta dens) (obsterms.h), again exactly logpost_dense()
// of the row alone.  A row of weight w stands for w identical rows: its
// value is that of one of them (the weight is not applied), so that the
// pointwise values of the expanded data are each row's value repeated.
// Units (a subject's counting-process rows) are sums of their rows' values
// at each draw (pointwise_units()).
#ifndef QUORVANE_MODEL_POINTWISE_H
#define QUORVANE_MODEL_POINTWISE_H

#include <vector>

#include "model/logpost.h"

namespace qv {

// Draws of the coefficients, one row per draw (column-major, ndraws rows):
// phi ndraws x nphi (the held-fixed tail included), beta ndraws x nbeta, ...
struct CoefDraws {
    index_t ndraws = 0;
    const double *phi = nullptr, *beta = nullptr, *gamma = nullptr, *acure = nullptr,
                 *alat = nullptr;
};

// out (ndraws x nobs, column-major: the draws of observation i in column i)
// receives the log likelihood of every observation at every draw.  Only the
// data, design, bin and floor fields of d are read; the caller guarantees
// model_valid(d).  Draws are taken a few at a time, so that the work storage
// is a few vectors of nobs.  May throw std::bad_alloc.
void pointwise_loglik(const ModelData &d, const CoefDraws &draws, double *out);

// The log likelihood of row i of a model with late entry or a background
// hazard (its weight not applied), from theta, elp = exp(etalat), ebase =
// exp(lbase), surv = exp(-elp C_b) and cbentry = C_a at its entry bin a
// (not read where a is 0): the operations of logpost_dense() for the row.
double extended_loglik(const ModelData &d, index_t i, double theta, double elp, double ebase,
                       double surv, double cbentry);

// The units of the rows: first (nunits + 1 entries) and rows (nobs), the
// rows of unit u (0-based) rows[first[u] .. first[u + 1]) in increasing
// order.  False when a unit lies outside 1..nunits.  May throw
// std::bad_alloc.
bool unit_rows(index_t nobs, const int *unit, index_t nunits, std::vector<index_t> &first,
               std::vector<index_t> &rows);

// ll (ndraws x nobs, a column per row) summed into out (ndraws x nunits) by
// the units: the first row's value, then the others added in increasing row
// order.
void sum_units(index_t ndraws, const double *ll, index_t nunits, const index_t *first,
               const index_t *rows, double *out);

// The same log likelihood plus event_i * lshift (a density per unit of
// another time axis), a block of observations at a time, each block's draws
// of one observation adjacent, with every value equal to the corresponding
// entry of pointwise_loglik() plus that shift, to the last bit.
//
// The draws are taken kChunk at a time, and for each chunk every observation
// of the block receives its terms draw by draw in vector lanes: per draw the
// operations are those of pointwise_loglik() (products from +0.0 in
// increasing column order over the nonzero entries of the design row, or
// over all entries when some draw of that part is not finite, as
// SparseDesign does).  The cumulative baseline hazard of every draw is
// carried from bin to bin across the blocks, so that the blocks must come in
// increasing order of their bins: over all blocks each draw's bins are
// accumulated once, in the order of pointwise_loglik()'s cumulative sum.
class PointwiseBlocks {
public:
    // d must satisfy model_valid(); d and draws are referenced, not copied.
    // May throw std::bad_alloc.
    PointwiseBlocks(const ModelData &d, const CoefDraws &draws, double lshift);

    // ll (ndraws x count, column q for observation obs[q], 0-based): obs must
    // have nondecreasing bins, the first of them no smaller than the last bin
    // of the previous call.  May throw std::bad_alloc.
    void compute(const index_t *obs, index_t count, double *ll);

    static constexpr index_t kChunk = 256;

private:
    struct Part {
        const double *A = nullptr;  // design, rows x ncoef (column-major)
        index_t rows = 0;
        const double *X = nullptr;  // draws, ndraws x ncoef
        index_t ncoef = 0;
        bool all_terms = false;     // some draw is not finite: every entry a term
        index_t offset = 0;         // first column of the part in the chunk's copy
    };
    // The terms of row i of part p appended to cols (chunk columns) and vals.
    static void add_terms(const Part &p, index_t i, std::vector<int> &cols,
                          std::vector<double> &vals);

    const ModelData &d_;
    const CoefDraws &dr_;
    double lshift_;
    Part phi_, bin_, gamma_, alat_, beta_, acure_;
    index_t bin_done_ = -1;       // the last bin accumulated into run_
    std::vector<double> run_;     // per draw: cumulative hazard through bin_done_
    std::vector<double> coef_;    // the chunk's draws of every coefficient, kChunk each
    std::vector<int> cols_;       // the block's terms: chunk column and entry
    std::vector<double> vals_;
    std::vector<index_t> first_;  // per observation and part: first term (6 per row)
    std::vector<index_t> slot_;   // per observation of the block: its bin's slot
    std::vector<index_t> slot0_;  // per observation: its entry bin's slot (-1: none)
    std::vector<index_t> bins_;   // the block's distinct bins (0-based), increasing
    std::vector<int> bincols_;    // the terms of every bin's baseline row
    std::vector<double> binvals_;
    std::vector<index_t> binfirst_;
    std::vector<double> cbs_, buf_;  // the block's cumulative hazards per slot; lanes
};

}  // namespace qv

#endif
