// The exponential of a whole vector at once, equal to the platform's exp()
// element by element, to the last bit.
//
// The log posterior takes several exponentials per observation, and they
// are most of its cost.  The C library's exp() on x86-64 with AVX2 and FMA
// (GNU libm) evaluates, for 2^-54 <= |x| < 512,
//
//   k = round(x 128/ln 2),  r = x - k ln2/128 (in two fused steps),
//   exp(x) = 2^(k/128) (1 + tail_k + r + r^2 (C2 + r C3) + r^4 (C4 + r C5)),
//
// with 2^(k/128) split as scale (the double nearest) times 1 + tail, both
// from a table of 128 entries, and a fixed sequence of fused multiply-adds.
// exp_batch() runs the same operations, in the same order and with the same
// constants, on four lanes at a time; every other argument (large,
// non-finite) goes to exp() itself, except two that take exp()'s own short
// answers in the lanes: below 2^-54 in magnitude exp(x) is 1 + x, and below
// -746, for which exp() is +0.0 (e^-746 is below half the smallest
// subnormal), +0.0 is given directly and the library's underflow handling
// is skipped.
//
// Identity with exp() is not assumed: the first call compares the lanes with
// exp() on some 30000 arguments that cover every table entry, both signs,
// the whole fast range and its borders, and the outcome is kept for the
// process.  If the processor lacks AVX2 or FMA, or a single bit differs
// (another C library, another algorithm), every element is taken from exp()
// instead.  (The check needs memory for its arguments; without it, that call
// takes exp() and the check is made again at the next.)
#ifndef QUORVANE_MODEL_BATCHMATH_H
#define QUORVANE_MODEL_BATCHMATH_H

#include "model/logpost.h"

namespace qv {

// y[i] = exp(x[i]) for i = 0 .. n-1; x and y may be the same array.
void exp_batch(index_t n, const double *x, double *y);

// Whether exp_batch() runs its four-lane kernel (false: exp() element by
// element).  The first call makes the check described above.
bool exp_batch_vectorised();

// y[i] = log(x[i]) in the same way (see below).
void log_batch(index_t n, const double *x, double *y);
bool log_batch_vectorised();

// The same values as log_batch(), arranged for arguments that come in runs
// near 1 (1 - 2^-4 <= x < 1 + 0x1.09p-4, where log() takes its polynomial in
// x - 1): four lanes all near 1 skip the table path.  Another check of its
// own at first use.
void log_batch_runs(index_t n, const double *x, double *y);
bool log_batch_runs_vectorised();

// The checks themselves, on their own (tests): true when the four-lane
// kernel reproduces exp() (log()) on every argument tried.  False without
// AVX2 and FMA.
bool exp_batch_selfcheck();
bool log_batch_selfcheck();
bool log_batch_runs_selfcheck();

}  // namespace qv

#endif
