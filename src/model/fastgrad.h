// The log posterior and its gradient in the coefficients phi, beta, gamma,
// acure and alat (the order of LogpostGradient, model/gradient.h), at a cost
// per row close to what the per-row terms need, for the gradient-based
// sampler.  No Hessian: the mode search keeps LogpostGradient's.
//
// With ew_i = e_i w_i (event times weight), theta_i = exp(etacure_i), E_i =
// exp(etalat_i), H_i = E_i C_{b_i}, S_i = exp(-H_i) and, for a row that
// enters late in bin a, S0_i = exp(-E_i C_a) (else 1), a row whose density
// is above the floor contributes
//   ew (etacure + etalat + lbase - H) - theta w (S0 - S),
// log theta = etacure and log f = etalat + lbase - H taken as they stand,
// with no logarithm.  The event parts ew etacure, ew etalat and ew lbase are
// linear in the coefficients: their sums are the coefficients times X'ew,
// Z'ew, Bobs'ew, Bcure'ew and Blat'ew (with the offsets' sum), formed once
// at construction.  What remains per row is
//   value:       -ew H - theta w (S0 - S)
//   d/d etacure: -theta w (S0 - S)
//   d/d etalat:  -ew H - theta w (S H - S0 H0)
//   per-bin sums of the tail: (ew + theta w S) E at bin b, -theta w S0 E at
//   bin a,
// three exponentials per row (four with late entry).  d/d phi is Bobs'ew
// less sum_k h_k Bbin_k T_k, T_k the per-bin sums from bin k on.
//
// Rows whose terms differ from that are corrected one by one after their
// block: an event row whose density E exp(lbase) S falls below the floor
// takes the floor's constant log density and loses its latency and
// baseline derivatives; with a background hazard h* every event row takes
// ew log(h* + theta f) and its derivatives scaled by rho = theta f / (h* +
// theta f).  The kernel flags a block where some event row has etalat - H
// below log(floor) + 1 - (a lower bound of lbase over the event rows, from
// the least and largest phi), or a survival that underflows; there each
// event row with log f below log(floor) + 1 has its density formed as
// logpost_dense() forms it, which decides.  An event row whose survival
// underflows (its density then floored) takes no event terms in the kernel
// at all, so that no large H is added and taken away again.
//
// Layout: the rows are sorted by their exit bin once, at construction, and
// every bin's rows padded with empty rows (weight 0) to a multiple of four,
// so that four consecutive rows share their bin: the per-bin sums are a sum
// in a register, stored once per bin, with no dependency from one row to
// the next through memory.  Per row the object keeps the covariates, e w,
// the weight, the offsets and entry bin where there are any, and the smooth
// terms' B-spline rows as a first column and a few values; the baseline's
// B-spline rows only for event rows (their lbase is needed for the floor
// and the background hazard alone).
//
// The kernel runs four rows at a time with fused multiply-adds where
// exp_batch_vectorised() (model/batchmath.h) holds, its exponentials those
// of exp(); otherwise the same terms row by row with exp().  Either way the
// result depends on the data and the point alone (no threads, a fixed order
// of every sum), and agrees with logpost_dense() and LogpostGradient to
// rounding (tests/native/test_fastgrad.cpp).
#ifndef QUORVANE_MODEL_FASTGRAD_H
#define QUORVANE_MODEL_FASTGRAD_H

#include <vector>

#include "model/logpost.h"

namespace qv {

class FastGradient {
public:
    // The caller guarantees model_valid(d) and d.densfloor > 0; d's arrays
    // must outlive the object.  vector false: the row-by-row kernel even
    // where the four-lane one could run (tests).  May throw std::bad_alloc.
    explicit FastGradient(const ModelData &d, bool vector = true);
    FastGradient(const FastGradient &) = delete;
    FastGradient &operator=(const FastGradient &) = delete;

    // Number of coefficients: nphi + nbeta + ngamma + nacure + nalat.
    index_t size() const { return npar_; }

    // The log posterior at p; grad (size() entries) receives its gradient.
    double operator()(const ModelParams &p, double *grad);

    // Whether the four-lane kernel runs (else the row-by-row one).
    bool vectorised() const { return vec_; }

    static constexpr index_t kBlock = 256;  // rows per block, a multiple of 4

private:
    // A B-spline design's rows as a first column and w values each (w the
    // widest span from a row's first to its last nonzero entry).
    struct Band {
        index_t w = 0;
        std::vector<int> start;
        std::vector<double> val;
    };
    void build_band(Band &b, const double *A, index_t ncol, const std::vector<index_t> &rows);
    void baseline(const ModelParams &p);
    template <bool Vec>
    void block(index_t lo, index_t len, const ModelParams &p);
    void block_rows(index_t lo, index_t len, const ModelParams &p);
    void fix_events(index_t lo, index_t len, const ModelParams &p);

    ModelData d_;
    index_t npar_, nlin_, m_ = 0;
    bool vec_ = false;
    double logfloor_ = 0.0;
    // per padded row
    std::vector<double> x_, z_;      // nbeta x m, ngamma x m (column-major)
    std::vector<double> ew_, w_;     // e w; w (weights only)
    std::vector<double> offc_, offl_;
    std::vector<int> entry_;         // entry bin, 0: from time 0 (late entry only)
    Band bc_, bl_;                   // bcure, blat rows
    // per group of four rows
    std::vector<int> gbin_;             // the group's exit bin, 0-based
    std::vector<unsigned char> valid_;  // rows of the group that are data (1..4)
    std::vector<unsigned char> last_;   // 1: the group ends its bin
    // event rows
    std::vector<index_t> evrow_;     // padded row of each, increasing
    Band bo_;                        // bobs rows of the events
    std::vector<double> evh_;        // the background hazard (bhaz only)
    // constant sums
    std::vector<double> cphi_, clin_;  // Bobs'ew; X'ew | Z'ew | Bcure'ew | Blat'ew
    double coff_ = 0.0;                // sum ew (offcure + offlat)
    // the binned baseline
    std::vector<int> binstart_;        // bbin's rows: nonzero entries
    std::vector<int> bincol_;
    std::vector<double> binval_;
    std::vector<double> hb_, cb_, tail_, tail4_;  // h_k; C_k (cb_[0] = 0, C_k at k+1); sums
    // per evaluation
    std::vector<double> glin_, gfix_, coef_;
    double val_ = 0.0, valfix_ = 0.0;
    // the events' Bobs rows: the least and largest sums of their positive
    // entries, of their negative entries (a bound of lbase)
    double bpos_[2] = {0.0, 0.0}, bneg_[2] = {0.0, 0.0};
    double thr_ = 0.0;     // the kernel's bound of etalat - H (BlockTerms)
    bool check_ = false;   // the last block needs fix_events()
    std::vector<double> ec_, el_, hh_, ss_, wc_, wl_;  // one block
    std::vector<double> quad_;
};

}  // namespace qv

#endif
