// The generator's state in a process where nothing has drawn or reset it yet:
// the initial words are in place from the start, before any code of the
// library has run.  Built as an executable of its own, so that no other test
// can draw first.
#include <gtest/gtest.h>

#include "random/uniform.h"

namespace {

TEST(UniformLoad, StateHoldsTheInitialWordsBeforeAnyCall) {
    qv::KissState g1, g2;
    qv::unif_state(&g1, &g2);
    EXPECT_EQ(g1.cng, 123456789u);
    EXPECT_EQ(g1.xs, 362436069u);
    EXPECT_EQ(g1.mwc1, 521288629u);
    EXPECT_EQ(g1.mwc2, 316191069u);
    EXPECT_EQ(g2.cng, 987654321u);
    EXPECT_EQ(g2.xs, 458629013u);
    EXPECT_EQ(g2.mwc1, 582859209u);
    EXPECT_EQ(g2.mwc2, 438195021u);
    EXPECT_EQ(qv::unif_draw(), (4284485815.0 * 2097152.0 + 543071.0) * 0x1p-53);  // a, b of the first step
}

}  // namespace
