// Cholesky factor and inverse through LAPACK.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <ostream>
#include <vector>

#include "quorvane.h"

namespace {

// Prefilled into outputs, so an entry the routine never wrote stays recognisable.
constexpr double kSentinel = -99.0;

struct CholCase {
    const char *name;
    int dim;
    std::vector<double> mat;  // column-major
    // Expected factor, column-major too, with explicit zeros above the diagonal.
    std::vector<double> fac;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// struct.
void PrintTo(const CholCase &c, std::ostream *os) { *os << c.name; }

class Cholesky : public ::testing::TestWithParam<CholCase> {};

TEST_P(Cholesky, LowerFactorUpperCleared) {
    const CholCase &c = GetParam();
    const std::vector<double> before = c.mat;
    std::vector<double> fac(c.mat.size(), kSentinel);
    cholesky_(fac.data(), &c.dim, c.mat.data());
    // Exact comparison works because the cases are simple: {4, 2, 2, 3} gives 2, then 2 / 2 = 1,
    // then sqrt(3 - 1 * 1). An upper entry left unset would show as -99 instead of 0.
    for (std::size_t e = 0; e < fac.size(); ++e) EXPECT_EQ(fac[e], c.fac[e]) << e;
    // the input is only read
    EXPECT_EQ(std::memcmp(c.mat.data(), before.data(), before.size() * sizeof(double)), 0);
}

// Placed above the diagonal in one case: arithmetic that read it would spread NaN into the factor.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Stated, Cholesky,
    ::testing::Values(CholCase{"one", 1, {4}, {2}},
                      CholCase{"two", 2, {4, 2, 2, 3}, {2, 1, 0, std::sqrt(2.0)}},
                      CholCase{"upper ignored", 2, {4, 2, -7, 3}, {2, 1, 0, std::sqrt(2.0)}},
                      CholCase{"upper NaN", 2, {4, 2, kNaN, 3}, {2, 1, 0, std::sqrt(2.0)}},
                      CholCase{"diagonal", 3, {9, 0, 0, 0, 16, 0, 0, 0, 25},
                               {3, 0, 0, 0, 4, 0, 0, 0, 5}}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "upper
        // ignored" becomes "upper_ignored".
        std::string s = info.param.name;
        for (char &ch : s)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(Cholesky, OrderBelowOneWritesNothing) {
    // The square of -100000 is 10^10, beyond a 32-bit int, so the order has to be rejected before
    // any size is derived from it.
    for (int dim : {0, -1, -100000}) {
        double fac[2] = {kSentinel, kSentinel};
        const double mat[1] = {4};
        cholesky_(fac, &dim, mat);
        EXPECT_EQ(fac[0], kSentinel);
        EXPECT_EQ(fac[1], kSentinel);
    }
}

TEST(Inverse, DiagonalAndSingular) {
    const int two = 2;
    const double diag[] = {2, 0, 0, 4};
    double inv[4];
    int info = -99;
    inverse_(inv, &two, diag, &info);
    EXPECT_EQ(info, 0);
    const double want[] = {0.5, 0, 0, 0.25};
    for (int e = 0; e < 4; ++e) EXPECT_EQ(inv[e], want[e]) << e;  // -0.0 == 0.0

    const double sing[] = {1, 2, 2, 4};
    const double before[] = {1, 2, 2, 4};
    info = -99;
    inverse_(inv, &two, sing, &info);
    EXPECT_EQ(info, 2);
    // A singular input leaves the LU factors in inv. Pivoting brings row (2, 4) to the top, the
    // multiplier is 1 / 2 = 0.5, and the last pivot is 2 - 0.5 * 4 = 0, hence info 2.
    const double lu[] = {2, 0.5, 4, 0};
    for (int e = 0; e < 4; ++e) EXPECT_EQ(inv[e], lu[e]) << e;
    for (int e = 0; e < 4; ++e) EXPECT_EQ(sing[e], before[e]);
}

TEST(Inverse, ProductWithInputIsIdentity) {
    const int n = 5;
    std::vector<double> m(n * n);
    // The matrix is not symmetric, with 1/3 at (0, 1) but 1/2 at (1, 0), so a transposed inverse
    // would fail. The added 3 strengthens the diagonal.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) m[i + j * n] = (i == j ? 3.0 : 0.0) + 1.0 / (1 + i + 2 * j);
    std::vector<double> inv(n * n);
    int info = -99;
    inverse_(inv.data(), &n, m.data(), &info);
    // Stops here on failure, since inv would then hold no inverse to multiply.
    ASSERT_EQ(info, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += m[i + k * n] * inv[k + j * n];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-13);
        }
}

TEST(Inverse, OrderBelowOneReportsLapackArgumentCode) {
    // dgetrf checks m (argument 1) first, then lda >= max(1, m) (argument 4)
    for (auto [dim, code] : {std::pair{0, -4}, std::pair{-1, -1}, std::pair{-77, -1}}) {
        double inv[1] = {kSentinel};
        const double mat[1] = {1};
        // Matches none of the expected codes, so an info left unwritten is noticed.
        int info = 12345;
        inverse_(inv, &dim, mat, &info);
        // Order 0 passes the check on m but not the one on lda, while negative orders already fail
        // on m.
        EXPECT_EQ(info, code) << dim;
        EXPECT_EQ(inv[0], kSentinel);
    }
}

}  // namespace
