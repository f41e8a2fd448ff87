// The internal uniform generator: its fixed sequence and its lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "random/uniform.h"

namespace {

std::string digits16(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16g", x);
    return buf;
}

TEST(Uniform, FirstKernelOutputsFromTheInitialWords) {
    qv::KissState g1 = qv::kKissInit1, g2 = qv::kKissInit2;
    EXPECT_EQ(qv::kiss_step(g1), 4284485815u);
    EXPECT_EQ(qv::kiss_step(g2), 1112209642u);
}

TEST(Uniform, FirstDrawsAfterReset) {
    qv::unif_reset();
    std::uint32_t a = 0, b = 0;
    const double u1 = qv::unif_draw_words(&a, &b);
    EXPECT_EQ(a, 4284485815u);
    EXPECT_EQ(b, 1112209642u);
    // a * 2^21 + floor(b / 2^11), scaled by 2^-53: the exact value of the first draw.
    EXPECT_EQ(u1, (4284485815.0 * 2097152.0 + 543071.0) * 0x1p-53);
    const double u2 = qv::unif_draw();
    const double u3 = qv::unif_draw();
    EXPECT_EQ(digits16(u1), "0.9975595900926172");
    EXPECT_EQ(digits16(u2), "0.5668247076112733");
    EXPECT_EQ(digits16(u3), "0.9659153754961249");

    // Resetting starts the sequence over.
    qv::unif_reset();
    EXPECT_EQ(qv::unif_draw(), u1);
    EXPECT_EQ(qv::unif_draw(), u2);
}

TEST(Uniform, ResetRestoresTheInitialWords) {
    qv::unif_draw();
    qv::unif_reset();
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
}

TEST(Uniform, ConversionKeepsTheTop53BitsExactly) {
    EXPECT_EQ(qv::unif_from_words(0u, 0u), 0.0);
    EXPECT_EQ(qv::unif_from_words(0u, 2047u), 0.0);
    EXPECT_EQ(qv::unif_from_words(0u, 2048u), 0x1p-53);
    // The largest word gives 1 - 2^-53, never 1 (a rounding conversion of
    // all 64 bits would give 1.0).
    EXPECT_EQ(qv::unif_from_words(0xFFFFFFFFu, 0xFFFFFFFFu), 1.0 - 0x1p-53);
    EXPECT_EQ(qv::unif_from_words(0x80000000u, 0u), 0.5);
}

TEST(Uniform, DrawsAreMultiplesOf2ToTheMinus53InTheUnitInterval) {
    qv::unif_reset();
    for (int i = 0; i < 100000; ++i) {
        const double u = qv::unif_draw();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        const double scaled = u * 0x1p53;
        ASSERT_EQ(scaled, static_cast<double>(static_cast<std::uint64_t>(scaled)));
    }
}

// Many threads drawing at once take distinct, consecutive numbers of the one
// sequence: the multiset of their draws is that of a serial replay from the
// initial state, and each thread sees its own draws in sequence order.
TEST(Uniform, ConcurrentDrawsShareOneSequence) {
    const int nthreads = 8;
    const int per = 20000;
    qv::unif_reset();
    std::vector<std::vector<double>> got(nthreads, std::vector<double>(per));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < nthreads) std::this_thread::yield();
            for (int i = 0; i < per; ++i) got[t][i] = qv::unif_draw();
        });
    }
    for (auto &th : threads) th.join();

    qv::unif_reset();
    const int total = nthreads * per;
    std::map<double, int> position;
    std::vector<double> serial(total);
    for (int k = 0; k < total; ++k) {
        serial[k] = qv::unif_draw();
        position.emplace(serial[k], k);
    }
    ASSERT_EQ(position.size(), static_cast<std::size_t>(total));  // no repeats in the sequence

    std::vector<double> all;
    for (const auto &v : got) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    std::sort(serial.begin(), serial.end());
    EXPECT_TRUE(all == serial);

    for (int t = 0; t < nthreads; ++t) {
        int last = -1;
        for (double u : got[t]) {
            const auto it = position.find(u);
            ASSERT_NE(it, position.end());
            ASSERT_GT(it->second, last) << "thread " << t;
            last = it->second;
        }
    }
}

}  // namespace
