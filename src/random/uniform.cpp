// The internal KISS uniform generator.
//
// The state is constant-initialised (a literal aggregate and std::mutex's
// constexpr constructor), so it holds the initial words from the moment the
// library is mapped, before any dynamic initialiser or exported routine runs.
// Load-time set-up puts the same words in once more (unif_reset()).
#include "random/uniform.h"

#include <mutex>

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

void unif_state(KissState *g1, KissState *g2) noexcept {
    std::lock_guard<std::mutex> lock(unif_mutex);
    if (g1) *g1 = unif_words.g1;
    if (g2) *g2 = unif_words.g2;
}

}  // namespace qv
