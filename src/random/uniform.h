// The library's own uniform generator: two KISS generators combined into one
// double with 53 random bits.  Process-wide state behind one lock; it starts
// from fixed words when the library is loaded and is never reseeded by the
// library itself.
#ifndef QUORVANE_RANDOM_UNIFORM_H
#define QUORVANE_RANDOM_UNIFORM_H

#include <cstdint>

namespace qv {

// One draw u with 0 <= u < 1, a multiple of 2^-53.  Thread-safe.
double unif_draw();

// Puts both generators back to their fixed initial words.
void unif_reset();

}  // namespace qv

#endif
