// The model's quantities at every draw for given covariate rows and times:
// the cured fraction, the population and the susceptibles' survival, the
// susceptibles' hazard and cumulative hazard, and the two linear predictors.
//
// For a row with etacure = x'beta + bcure'acure (+ its offset), theta = exp(etacure),
// etalat = z'gamma + blat'alat (+ its offset) and a time in bin b of the grid:
//   cure        exp(-theta)
//   survival    exp(-(theta (1 - exp(-(exp(etalat) C_b)))))
//   susceptible exp(-(exp(etalat) C_b))
//   cumhaz      exp(etalat) C_b
//   hazard      exp(etalat) (exp(btime'phi) hscale)
//   lp          etacure and etalat (two cells)
//   pophazard   theta (exp(etalat) (exp(btime'phi) hscale)) exp(-(exp(etalat) C_b)),
//               the population (excess) hazard theta f(t)
// with C_b the binned cumulative baseline hazard of the log posterior (bin b
// counted in full), C_0 = 0 at time 0.  A time after the end of the grid
// (bin nbins + 1) takes C at the grid end and hazard 0: every susceptible
// is taken to have failed by then, and the susceptibles' survival stays
// where it is.  Products accumulate from +0.0 in increasing column order.
//
// A unit's rows are averaged at every draw (PredictMode::average), or taken
// as one path (PredictMode::path): the unit's rows in increasing row order
// are pieces (start, stop] (bins a_r < ... and b_r) with covariates of their
// own, and the population survival at a time in bin t is exp(-Lambda),
//   Lambda = sum over the pieces with a_r < m_r = min(t, b_r) of
//            theta_r (S_r(a_r) - S_r(m_r)),  S_r(k) = exp(-(exp(etalat_r) C_k))
// (S_r(0) = 1, the pieces' cumulative hazards by the binned rule of the
// likelihood, so that a piece split in two gives the same sum to rounding);
// the population hazard at t is that of the piece whose bins hold t.  Given
// a time t0 survived (its bin g > 0) the survivals become S(t) / S(t0) of
// the unit's survival (average or path), 1 for t <= g, and the cured
// fraction exp(-theta) / S(t0) of the unit's averages.  These quantities
// (and the population hazard) are made by plain loops (predict_extended()):
// the four-lane kernels keep the others, whose values do not change.
#ifndef QUORVANE_MODEL_PREDICT_H
#define QUORVANE_MODEL_PREDICT_H

#include "model/logpost.h"
#include "model/pointwise.h"

namespace qv {

enum class PredictWhat {
    cure = 1, survival = 2, susceptible = 3, hazard = 4, cumhaz = 5, lp = 6, pophazard = 7
};
enum class PredictMode { average = 0, path = 1 };

struct PredictData {
    PredictWhat what = PredictWhat::cure;
    index_t nrows = 0;
    index_t nphi = 0, nbeta = 0, ngamma = 0, nacure = 0, nalat = 0;
    const double *xcure = nullptr, *zlat = nullptr, *bcure = nullptr, *blat = nullptr;  // nrows x .
    const double *offcure = nullptr, *offlat = nullptr;  // nrows: the offsets; nullptr: none
    index_t nbins = 0;
    double width = 0.0;
    const double *bbin = nullptr;  // nbins x nphi
    index_t ntimes = 0;
    const int *timebin = nullptr;  // ntimes entries in 0 .. nbins + 1
    const double *btime = nullptr; // ntimes x nphi: the basis at the times (hazard)
    double hscale = 1.0;           // hazards per unit of the caller's time
    // Units: every row belongs to one of nunits units (1-based), whose
    // quantity is the average over its rows at every draw.
    index_t nunits = 0;
    const int *unit = nullptr;
    PredictMode mode = PredictMode::average;
    // path: each row's start bin (nullptr: every piece starts at time 0) and
    // stop bin (start..nbins + 1)
    const int *startbin = nullptr, *stopbin = nullptr;
    // the bin of a time survived (0: none)
    index_t givenbin = 0;
};

// Cells per unit: 1 for cure, 2 for lp, ntimes otherwise.
index_t predict_cells(const PredictData &pd);

// True when sizes, bins and units are consistent.
bool predict_valid(const PredictData &pd, index_t ndraws);

// summarise == false: out (ndraws x nunits*cells) receives the draws, column
// u*cells + c for cell c of unit u.  summarise == true: out (nunits*cells x
// 4) receives per cell the mean, median and the equal-tailed interval of
// probability level (quantiles as R's type 7).  May throw std::bad_alloc.
void predict_draws(const PredictData &pd, const CoefDraws &draws, bool summarise, double level,
                   double *out);

}  // namespace qv

#endif
