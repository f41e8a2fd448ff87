// The internal KISS uniform generator.
//
// The state is constant-initialised (a literal aggregate and std::mutex's
// constexpr constructor), so it holds the initial words from the moment the
// library is mapped, before any dynamic initialiser or exported routine runs.
// Load-time set-up puts the same words in once more (unif_reset()).
#include "random/uniform.h"

#include <cmath>
#include <mutex>

#include "quorvane.h"

namespace qv {

namespace {

struct UnifState {
    KissState g1;
    KissState g2;
};

std::mutex unif_mutex;
UnifState unif_words = {kKissInit1, kKissInit2};

}  // namespace

double unif_draw_words(std::uint32_t *a, std::uint32_t *b) noexcept {
    std::lock_guard<std::mutex> lock(unif_mutex);
    const std::uint32_t wa = kiss_step(unif_words.g1);
    const std::uint32_t wb = kiss_step(unif_words.g2);
    if (a) *a = wa;
    if (b) *b = wb;
    return unif_from_words(wa, wb);
}

double unif_draw() noexcept { return unif_draw_words(nullptr, nullptr); }

void unif_reset() noexcept {
    std::lock_guard<std::mutex> lock(unif_mutex);
    unif_words = {kKissInit1, kKissInit2};
}

bool unif_set(const KissState &g1, const KissState &g2) noexcept {
    for (const KissState *g : {&g1, &g2})
        if (g->xs == 0 || g->mwc1 == 0 || g->mwc2 == 0) return false;
    std::lock_guard<std::mutex> lock(unif_mutex);
    unif_words = {g1, g2};
    return true;
}

void unif_state(KissState *g1, KissState *g2) noexcept {
    std::lock_guard<std::mutex> lock(unif_mutex);
    if (g1) *g1 = unif_words.g1;
    if (g2) *g2 = unif_words.g2;
}

}  // namespace qv

namespace {

// A word given as a double must be a whole number in 0 .. 2^32 - 1.
bool word_from_double(double x, std::uint32_t *w) {
    if (!(x >= 0.0 && x <= 4294967295.0) || std::floor(x) != x) return false;
    *w = static_cast<std::uint32_t>(x);
    return true;
}

}  // namespace

extern "C" {

// Sets the eight words of the uniform generator: words(1..4) are G1's cng, xs,
// mwc1, mwc2 and words(5..8) G2's, each a whole number in 0 .. 2^32 - 1 held
// in a double.  ok = 1 when the words were taken, 0 when they were refused
// (a word out of range or not whole, or a zero xs, mwc1 or mwc2), and then the
// state is unchanged.
void unifseed_(const double *words, int *ok) {
    std::uint32_t w[8];
    *ok = 0;
    for (int i = 0; i < 8; ++i)
        if (!word_from_double(words[i], &w[i])) return;
    const qv::KissState g1{w[0], w[1], w[2], w[3]}, g2{w[4], w[5], w[6], w[7]};
    *ok = qv::unif_set(g1, g2) ? 1 : 0;
}

// Reads the eight words of the uniform generator, in the order unifseed_ takes.
void unifstate_(double *words) {
    qv::KissState g1, g2;
    qv::unif_state(&g1, &g2);
    const std::uint32_t w[8] = {g1.cng, g1.xs, g1.mwc1, g1.mwc2, g2.cng, g2.xs, g2.mwc1, g2.mwc2};
    for (int i = 0; i < 8; ++i) words[i] = static_cast<double>(w[i]);
}

}  // extern "C"
