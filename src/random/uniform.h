// The library's own uniform generator: two KISS generators combined into one
// double with 53 random bits.  Process-wide state behind one lock; it starts
// from fixed words when the library is loaded and is never reseeded by the
// library itself.
#ifndef QUORVANE_RANDOM_UNIFORM_H
#define QUORVANE_RANDOM_UNIFORM_H

#include <cstdint>

namespace qv {

// One draw u with 0 <= u < 1, a multiple of 2^-53.  Thread-safe: every draw
// runs under one process-wide lock, so concurrent callers receive distinct,
// consecutive numbers of the one sequence.
double unif_draw() noexcept;

// Puts both generators back to their fixed initial words.
void unif_reset() noexcept;

// ---------------------------------------------------------------------------
// The pieces of a draw, for the library's own tests.  Nothing here is
// exported from the shared library.

// One KISS generator: congruential, xorshift and two multiply-with-carry words
// (the latter two hold a 16-bit value in the low half and the carry above it).
struct KissState {
    std::uint32_t cng;
    std::uint32_t xs;
    std::uint32_t mwc1;
    std::uint32_t mwc2;
};

constexpr KissState kKissInit1{123456789u, 362436069u, 521288629u, 316191069u};
constexpr KissState kKissInit2{987654321u, 458629013u, 582859209u, 438195021u};

// One kernel step, modulo 2^32 throughout; returns the combined output of the
// updated words.
inline std::uint32_t kiss_step(KissState &g) noexcept {
    g.cng = 69069u * g.cng + 1327217885u;
    g.xs ^= g.xs << 13;
    g.xs ^= g.xs >> 17;
    g.xs ^= g.xs << 5;
    g.mwc1 = 18000u * (g.mwc1 & 0xFFFFu) + (g.mwc1 >> 16);
    g.mwc2 = 30903u * (g.mwc2 & 0xFFFFu) + (g.mwc2 >> 16);
    return g.cng + g.xs + (g.mwc1 << 16) + g.mwc2;
}

// The double of the 64-bit word a * 2^32 + b, keeping its top 53 bits: exact.
inline double unif_from_words(std::uint32_t a, std::uint32_t b) noexcept {
    std::uint64_t v = (static_cast<std::uint64_t>(a) << 32) | b;
    v &= ~static_cast<std::uint64_t>(0x7FF);
    return static_cast<double>(v) * 0x1p-64;
}

// A draw like unif_draw() that also reports the two kernel outputs (G1's in
// *a, G2's in *b).
double unif_draw_words(std::uint32_t *a, std::uint32_t *b) noexcept;

// Sets the words of both generators.  Refused, leaving the state unchanged and
// returning false, when a shift-register or multiply-with-carry word is zero:
// each of those stays zero for ever once it is.
bool unif_set(const KissState &g1, const KissState &g2) noexcept;

// The current words of both generators, read under the lock.
void unif_state(KissState *g1, KissState *g2) noexcept;

}  // namespace qv

#endif
