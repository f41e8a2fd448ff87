// The log posterior for a caller that evaluates it again and again at
// parameter values that differ from the previous ones in a few blocks (the
// sampler).  The result is the value of logpost_dense() to the last bit; it is
// only reached with less work.  (A NaN result is NaN in both, but its sign and
// payload are not fixed: which NaN operand of a sum propagates is up to the
// compiler, which may commute the operands.  The sampler treats every NaN log
// posterior alike.)
//
// How the work is saved, and why every saving is exact:
//
//  * Reuse.  Every intermediate quantity is a deterministic function of its
//    inputs (the same operations in the same order on the same bits give the
//    same bits), so a quantity kept from an earlier evaluation is reused only
//    when every input it was formed from is bitwise identical (compared as
//    bytes: -0.0 and +0.0 differ, a NaN equals only the same NaN).  Kept, for
//    a few states each and the least recently used one given up first: the
//    design products, keyed by their coefficient vectors; the baseline (bobs
//    phi, its exponential where a row needs it, the cumulative binned hazard),
//    keyed by phi; the latency part per observation (etalat, cdf, the
//    log-density term), keyed by phi, gamma and alat; the cure part per
//    observation (etacure, theta, the log-theta term), keyed by beta and
//    acure; the likelihood sums.  When the coefficients differ from a kept
//    state's but most rows' inputs do not (a re-centred additive term moves a
//    few etalat or etacure bits), that state is updated in place: a row is
//    recomputed where its etalat (with the same phi) or etacure differs.  The
//    prior terms are recomputed at every call; they cost no per-observation
//    work.  Per-observation work runs in stages (all exponentials, then all
//    logarithms, ...) with the same operations on the same values, and the
//    sums are accumulated on the way wherever a stage visits the terms in
//    increasing order.  A stage of exponentials or logarithms goes through
//    exp_batch() or log_batch() (batchmath.h), which give exp() and log()
//    to the last bit, four at a time.
//
//  * Zero design entries.  Every product entry is s = +0.0, then s = s + a*b in
//    increasing inner index.  Such an s is never -0.0: in round-to-nearest a
//    sum is -0.0 only when both operands are -0.0, and s starts at +0.0.  For
//    any s other than -0.0, s + (+0.0) = s + (-0.0) = s, bits (and NaN
//    payload) included.  A term with an exactly zero design entry and a finite
//    coefficient is +0.0 or -0.0, so leaving it out (or adding one more such
//    term) changes nothing.  The B-spline designs are therefore multiplied,
//    whenever every coefficient is finite, row by row through the few columns
//    that hold the row's nonzero entries, in increasing column order; with a
//    non-finite coefficient (0 * inf = NaN) the plain dense product is used.
//
//  * Terms of censored observations.  The likelihood sums start at +0.0 and,
//    by the same argument, are never -0.0.  An observation with event 0 adds
//    log(theta) * 0 and log(dens) * 0, which are +0.0 or -0.0 whenever the
//    logarithm is finite, and then change nothing.  log(theta) is finite when
//    0 < theta <= DBL_MAX.  log(dens) is finite when dens is finite (dens is
//    floored at 1e-7 and never negative); with log baseline hazard and etalat
//    at most 300, haz = exp(etalat) exp(lbase) <= e^600 < DBL_MAX, and with
//    surv <= 1 so is dens.  Under these tests the logarithm (and, for dens,
//    the baseline exponential) is not computed and +0.0 is added instead; in
//    every other case the term is formed as in the definition.
//
// All storage is obtained by the constructor; an evaluation allocates nothing
// (exp_batch() and log_batch() allocate once, for their check at first use).
#ifndef QUORVANE_MODEL_EVALUATOR_H
#define QUORVANE_MODEL_EVALUATOR_H

#include <cstdint>
#include <vector>

#include "model/logpost.h"

namespace qv {

// A column-major design (rows x cols, leading dimension rows) that multiplies
// through its nonzero entries when most of it is zero.  When the nonzero
// entries of every row lie within kBand consecutive columns (cubic B-spline
// rows), those columns are kept row by row, zeros between and around included;
// otherwise the nonzero entries of each row are kept in increasing column
// order, padded to the widest row with zero entries at the row's end (a padded
// term is 0 * x(1)).  Either way the terms left out or added are exact zeros
// times finite coefficients.
class SparseDesign {
public:
    // compress = false keeps the plain dense product (designs whose zeros are
    // not to be skipped).  May throw std::bad_alloc.
    SparseDesign(index_t rows, index_t cols, const double *A, bool compress);
    // y = A x, identical to matvec(rows, cols, A, rows, x, y).  On processors
    // with AVX2 the band rows are taken four at a time (the same operations
    // per row); product_portable() is the path that other processors take.
    void product(const double *x, double *y) const;
    void product_portable(const double *x, double *y) const;
    bool compressed() const { return width_ > 0; }
    static constexpr index_t kBand = 4;

private:
    index_t rows_, cols_;
    const double *A_;
    index_t width_ = 0;        // entries kept per row; 0: dense product
    bool band_ = false;        // kBand consecutive columns from first_ per row
    std::vector<int> first_;   // band: first column of every row
    std::vector<int> col_;     // otherwise: columns, rows x width, row after row
    std::vector<double> val_;  // the entries kept, rows x width, row after row
};

class LogpostEvaluator {
public:
    explicit LogpostEvaluator(const ModelData &d);  // may throw std::bad_alloc
    LogpostEvaluator(const LogpostEvaluator &) = delete;
    LogpostEvaluator &operator=(const LogpostEvaluator &) = delete;

    // The log posterior at p, bit for bit logpost_dense(d, p, ...).
    double operator()(const ModelParams &p);

    static constexpr int kSlots = 3;  // states kept of every cached quantity

private:
    // One design product, kept for kSlots coefficient vectors.
    struct Product {
        Product(index_t rows, index_t cols, const double *A, bool compress);
        SparseDesign design;
        index_t ncoef;
        std::vector<double> key[kSlots], value[kSlots];
        std::uint64_t used[kSlots] = {};
        bool valid[kSlots] = {};
    };
    struct Baseline {  // bobs phi, exp of it (filled on demand), cumulative bins
        std::vector<double> phi, lbase, ebase, cumbase;
        std::uint64_t used = 0;
        bool valid = false;
    };
    // The latency part of one state: per observation etalat, its exponential,
    // cdf and the log-density term, and (when `sums`) their sum in increasing
    // order.
    struct Latency {
        std::vector<double> phi, gamma, alat, eta, eeta, cdf, ldens;
        double sumlogdens = 0;
        std::uint64_t used = 0, version = 0;
        bool valid = false, sums = false;
    };
    // The cure part of one state: per observation etacure, theta and the
    // log-theta term, and (when `sums`) their sum.
    struct Cure {
        std::vector<double> beta, acure, eta, theta, ltheta;
        double sumlogtheta = 0;
        std::uint64_t used = 0, version = 0;
        bool valid = false, sums = false;
    };
    // The sum of -theta cdf of one latency part with one cure part.
    struct Pair {
        std::uint64_t latency = 0, cure = 0, used = 0;
        double sumthetacdf = 0;
        bool valid = false;
    };

    const double *product(Product &pr, const double *x);
    Baseline &baseline(const double *phi);
    Latency *find_latency(const ModelParams &p);
    Cure *find_cure(const ModelParams &p);
    Latency &update_latency(const ModelParams &p, const Cure *cure, double *sumthetacdf,
                            bool *fused);
    Cure &update_cure(const ModelParams &p, Latency &lat, double *sumthetacdf, bool *fused);
    void latency_row(Latency &s, Baseline &b, index_t i, double eta) const;
    void cure_row(Cure &s, index_t i, double eta) const;

    ModelData d_;
    SparseDesign bobs_, bbin_;
    Product zlat_, blat_, xcure_, bcure_;
    Baseline base_[kSlots];
    Latency lat_[kSlots];
    Cure cure_[kSlots];
    Pair pairs_[kSlots];
    std::vector<int> events_, censored_;  // observations with event != 0, == 0
    std::vector<double> evd_;             // the event values of events_, as doubles
    std::vector<int> bin_;                    // 0-based bin of every observation
    std::vector<double> eta_, surv_;          // per observation scratch
    std::vector<double> work_;                // per event scratch (batched exp, log)
    std::vector<int> workidx_;
    std::vector<int> evstart_, censtart_;     // per block of kBlock observations: its first
                                              // entry of events_ and of censored_
    std::vector<double> quad_;  // quadratic forms of the prior
    std::uint64_t clock_ = 0, versions_ = 0;
};

}  // namespace qv

#endif
