// exp_batch() and log_batch() against the C library's exp() and log(), bit
// for bit, at every vector length up to two blocks of four plus a tail, on
// the arguments where the four-lane path hands over to the library (tiny,
// large, non-finite, near 1, subnormal, negative) mixed with ordinary ones.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model/batchmath.h"

namespace {

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

using Batch = void (*)(qv::index_t, const double *, double *);
using Ref = double (*)(double);

double ref_exp(double x) { return std::exp(x); }
double ref_log(double x) { return std::log(x); }

struct Family {
    const char *name;
    Batch batch;
    Ref ref;
    std::vector<double> special;
    double lo, hi;  // ordinary arguments: uniform on [lo, hi] (log: of exp of it)
};

std::vector<Family> families() {
    return {
        {"exp", qv::exp_batch, ref_exp,
         {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1p-60, 511.99999999999994, 512.0, -512.0, 709.78,
          709.79, 1000.0, -745.13, -745.14, -746.0, -746.0000000000001, -1e308, HUGE_VAL,
          -HUGE_VAL, std::nan(""), -std::nan("")},
         -50.0, 50.0},
        {"log", qv::log_batch, ref_log,
         {1.0, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 0.97, 1.03, 0.0, -0.0, 0x1p-1074, 0x1p-1030, DBL_MIN,
          DBL_MAX, -1.0, -DBL_MIN, HUGE_VAL, -HUGE_VAL, std::nan(""), 1.0000000116860974e-07},
         -700.0, 700.0},
        // near 1, where the four lanes take the library's polynomial in x - 1
        {"log near 1", qv::log_batch, ref_log,
         {1.0, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 1.0 + 0x1p-52, 1.0 - 0x1p-53, 2.0, 0.5, 0.0, -1.0,
          std::nan("")},
         -0.07, 0.07},
        {"log_batch_runs", qv::log_batch_runs, ref_log,
         {1.0, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 1.0 + 0x1p-52, 1.0 - 0x1p-53, 2.0, 0.5, 0.0, -1.0,
          std::nan("")},
         -0.07, 0.07},
    };
}

TEST(BatchMath, EqualsTheLibraryBitForBit) {
    std::mt19937_64 gen(2026);
    for (const Family &f : families()) {
        std::uniform_real_distribution<double> u(f.lo, f.hi);
        std::uniform_int_distribution<std::size_t> pick(0, f.special.size() - 1);
        for (int len = 0; len <= 11; ++len)
            for (int rep = 0; rep < 200; ++rep) {
                std::vector<double> x(static_cast<std::size_t>(len)), y(x.size(), 123.0);
                for (double &v : x) {
                    const double o = f.ref == ref_log ? std::exp(u(gen)) : u(gen);
                    v = (gen() % 3 == 0) ? f.special[pick(gen)] : o;
                }
                f.batch(len, x.data(), y.data());
                for (int i = 0; i < len; ++i)
                    ASSERT_EQ(bits(y[i]), bits(f.ref(x[i])))
                        << f.name << "(" << x[i] << "), length " << len << ", lane " << i;
            }
        // in place, over a long run of ordinary arguments
        std::vector<double> x(4099);
        for (double &v : x) v = f.ref == ref_log ? std::exp(u(gen)) : u(gen);
        std::vector<double> y = x;
        f.batch(static_cast<qv::index_t>(y.size()), y.data(), y.data());
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(bits(y[i]), bits(f.ref(x[i]))) << f.name << "(" << x[i] << ")";
    }
}

// On x86-64 with AVX2 and FMA under GNU libm (whose exp and log have taken
// this form since version 2.28) the four-lane kernels reproduce the library
// and are used; anywhere else they stand aside.
TEST(BatchMath, FourLanesWhereTheLibraryIsTheOneMeasured) {
    EXPECT_EQ(qv::exp_batch_vectorised(), qv::exp_batch_selfcheck());
    EXPECT_EQ(qv::log_batch_vectorised(), qv::log_batch_selfcheck());
    EXPECT_EQ(qv::log_batch_runs_vectorised(), qv::log_batch_runs_selfcheck());
#if defined(__x86_64__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 28)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        EXPECT_TRUE(qv::exp_batch_vectorised());
        EXPECT_TRUE(qv::log_batch_vectorised());
        EXPECT_TRUE(qv::log_batch_runs_vectorised());
    }
#endif
}

}  // namespace
