// The cubic B-spline basis and the difference penalties.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <tuple>
#include <vector>

#include "quorvane.h"

namespace {

// Fills every output buffer before a call, so a cell still holding it afterwards was not written.
// NaN could not do this job: it never compares equal, and it is itself an expected result for bad
// ranges.
constexpr double kSentinel = -99.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The result is column-major, one row per point and nseg + 3 columns. cells must be at least npts
// * (nseg + 3); a larger count leaves guard cells behind the block.
std::vector<double> basis(const std::vector<double> &pts, double lower, double upper, int nseg,
                          std::size_t cells) {
    std::vector<double> out(cells, kSentinel);
    const int n = static_cast<int>(pts.size());
    cubicbsplines_(pts.data(), &n, &lower, &upper, &nseg, out.data());
    return out;
}

// The length of row also sizes the output buffer, so it must be nseg + 3: 7 values for nseg 4, 13
// for nseg 10.
struct RowCase {
    double x;
    int nseg;
    std::vector<double> row;
};

void PrintTo(const RowCase &c, std::ostream *os) { *os << "x=" << c.x << " nseg=" << c.nseg; }

class BasisRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(BasisRow, MatchesStatedValues) {
    const RowCase &c = GetParam();
    const auto got = basis({c.x}, 0.0, 1.0, c.nseg, c.row.size());
    // Exact equality is intended: at x = 0 with nseg 10 the first value is 0.1666666666666669, not
    // the double nearest 1/6, so reordering the arithmetic can fail here.
    for (std::size_t k = 0; k < c.row.size(); ++k) EXPECT_EQ(got[k], c.row[k]) << "column " << k + 1;
}

// With nseg 4 the knot step is 0.25, so t_0 = 0 - 3 * 0.25 = -0.75. For x = 0.0001 the fourth
// basis value would be 0.0004^3 / 6, about 1.07e-11, yet exactly 0 is expected: tiny values are
// flushed to zero.
INSTANTIATE_TEST_SUITE_P(
    UnitInterval, BasisRow,
    ::testing::Values(
        RowCase{0.0, 4, {1.0 / 6, 2.0 / 3, 1.0 / 6, 0, 0, 0, 0}},
        RowCase{0.5, 4, {0, 0, 1.0 / 6, 2.0 / 3, 1.0 / 6, 0, 0}},
        RowCase{1.0, 4, {0, 0, 0, 0, 1.0 / 6, 2.0 / 3, 1.0 / 6}},
        RowCase{0.0001, 4,
                {0.16646674665600045, 0.6666665066986667, 0.1668667466346666, 0, 0, 0, 0}},
        RowCase{0.0, 10,
                {0.1666666666666669, 0.6666666666666663, 0.1666666666666668, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0}},
        RowCase{-0.75, 4, {0, 0, 0, 0, 0, 0, 0}},  // at t_0
        RowCase{-kInf, 4, {0, 0, 0, 0, 0, 0, 0}}));

// At x = 1 only the last three columns have true weight; columns 1, 7 and 10 hold rounding
// residue. The smallest, 1.48e-10, must survive, which bounds the flush cutoff from above.
TEST(Basis, ResidueAboveThresholdIsKept) {
    const auto row = basis({1.0}, 0.0, 1.0, 100, 103);
    for (int k = 0; k < 103; ++k) {
        if (k == 0) EXPECT_EQ(row[k], 1.665334536937735e-10);
        else if (k == 6) EXPECT_EQ(row[k], -1.665334536937735e-10);
        else if (k == 9) EXPECT_EQ(row[k], 1.4802973661668756e-10);
        else if (k >= 100) EXPECT_NEAR(row[k], k == 101 ? 2.0 / 3 : 1.0 / 6, 1e-12);
        else EXPECT_EQ(row[k], 0.0) << "column " << k + 1;
    }
}

// Row 0 is the NaN point and gives zeros; row 1 is +Inf and gives NaN. Cell (r, c) sits at r + 2 *
// c.
TEST(Basis, NonFinitePoints) {
    const auto b = basis({kNaN, kInf}, 0.0, 1.0, 4, 14);
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(b[0 + 2 * c], 0.0);
        EXPECT_TRUE(std::isnan(b[1 + 2 * c]));
    }
}

// Three points by 2 + 3 columns fill 15 cells; the last two are guards.
TEST(Basis, WritesExactlyItsBlock) {
    const auto b = basis({0.2, 0.7, 0.9}, 0.0, 1.0, 2, 17);
    for (int e = 0; e < 15; ++e) EXPECT_NE(b[e], kSentinel);
    EXPECT_EQ(b[15], kSentinel);
    EXPECT_EQ(b[16], kSentinel);
}

// A bad nseg can still leave columns: nseg -2 with 2 points gives 2 * 1 = 2 NaN cells, while -3
// gives none.
struct BadRange {
    int npts;
    double lower, upper;
    int nseg;
    std::size_t nan_cells;  // npts * (nseg + 3) when positive, else 0
};

void PrintTo(const BadRange &c, std::ostream *os) {
    *os << "npts=" << c.npts << " [" << c.lower << "," << c.upper << "] nseg=" << c.nseg;
}

class BasisBadRange : public ::testing::TestWithParam<BadRange> {};

TEST_P(BasisBadRange, NaNBlockOrNothing) {
    const BadRange &c = GetParam();
    // Keeps one element when npts is zero or negative, since a negative count would convert to a
    // huge vector size.
    std::vector<double> pts(c.npts > 0 ? c.npts : 1, 0.5);
    std::vector<double> out(c.nan_cells + 4, kSentinel);
    cubicbsplines_(pts.data(), &c.npts, &c.lower, &c.upper, &c.nseg, out.data());
    for (std::size_t e = 0; e < c.nan_cells; ++e) EXPECT_TRUE(std::isnan(out[e])) << e;
    for (std::size_t e = c.nan_cells; e < out.size(); ++e) EXPECT_EQ(out[e], kSentinel) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Invalid, BasisBadRange,
    ::testing::Values(BadRange{2, 0, 1, 0, 6}, BadRange{2, 0, 1, -2, 2},
                      BadRange{3, 0, 1, -3, 0}, BadRange{3, 0, 1, INT_MIN, 0},
                      BadRange{2, 1, 1, 4, 14}, BadRange{2, 1, 0, 4, 14},
                      BadRange{1, kNaN, 1, 4, 7}, BadRange{1, 0, kNaN, 4, 7},
                      BadRange{1, -kInf, 1, 4, 7}, BadRange{1, 0, kInf, 4, 7},
                      BadRange{0, 0, 1, 4, 0}, BadRange{-5, 0, 1, 4, 0},
                      BadRange{0, 1, 0, 4, 0}, BadRange{INT_MIN, 0, 1, 4, 0}));

// The matrix is square with ka + kb rows.
std::vector<double> penalty(int ka, int kb, int ord, std::size_t cells) {
    std::vector<double> out(cells, kSentinel);
    penmat_(&ka, &kb, &ord, out.data());
    return out;
}

struct PenCase {
    int ka, kb, ord;
    std::vector<double> pen;  // column-major, symmetric
};

void PrintTo(const PenCase &c, std::ostream *os) {
    *os << "ka=" << c.ka << " kb=" << c.kb << " ord=" << c.ord;
}

class Penalty : public ::testing::TestWithParam<PenCase> {};

TEST_P(Penalty, IsTheStatedMatrix) {
    const PenCase &c = GetParam();
    const auto got = penalty(c.ka, c.kb, c.ord, c.pen.size());
    for (std::size_t e = 0; e < c.pen.size(); ++e) {
        EXPECT_EQ(got[e], c.pen[e]) << e;
        // -0.0 == 0.0 holds, so the equality check alone would let a negative zero through.
        EXPECT_FALSE(std::signbit(got[e]) && got[e] == 0.0) << "negative zero at " << e;
    }
}

// Entries are products of difference rows: for order 2 the row is 1, -2, 1, so the middle diagonal
// of the 5 x 5 case is 1 + 4 + 1 = 6. An order not below the size leaves no difference rows, hence
// all zeros.
INSTANTIATE_TEST_SUITE_P(
    Orders, Penalty,
    ::testing::Values(
        PenCase{4, 0, 1, {1, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 1}},
        PenCase{2, 3, 2, {1, -2, 1, 0, 0, -2, 5, -4, 1, 0, 1, -4, 6, -4, 1,
                          0, 1, -4, 5, -2, 0, 0, 1, -2, 1}},
        PenCase{0, 6, 3, {1,  -3, 3,  -1, 0,   0,  -3, 10, -12, 6,   -1, 0,
                          3,  -12, 19, -15, 6, -1, -1, 6,  -15, 19,  -12, 3,
                          0,  -1, 6,  -12, 10, -3, 0,  0,  -1,  3,   -3, 1}},
        PenCase{1, 2, 3, std::vector<double>(9, 0.0)},
        PenCase{3, 0, 5, std::vector<double>(9, 0.0)},
        PenCase{2, 1, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}}));

TEST(Penalty, InvalidSizesWriteNothing) {
    const int big = INT_MAX;
    // The INT_MAX cases have a ka + kb that does not fit in an int.
    for (auto [ka, kb, ord] : {std::tuple{3, 2, -1}, std::tuple{0, 0, 2}, std::tuple{-4, 1, 1},
                               std::tuple{big, 1, 2}, std::tuple{big, big, 1}}) {
        const auto got = penalty(ka, kb, ord, 4);
        for (double v : got) EXPECT_EQ(v, kSentinel) << ka << " " << kb << " " << ord;
    }
}

// ord + 1 unsigned coefficients are expected, without the alternating signs of a difference; the
// extra cell guards the end.
TEST(Coefbin, PascalRows) {
    const std::vector<std::pair<int, std::vector<double>>> cases = {
        {0, {1}}, {1, {1, 1}}, {2, {1, 2, 1}}, {4, {1, 4, 6, 4, 1}},
        {6, {1, 6, 15, 20, 15, 6, 1}}};
    for (const auto &[ord, want] : cases) {
        std::vector<double> out(want.size() + 1, kSentinel);
        coefbin_(&ord, out.data());
        for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(out[j], want[j]) << ord;
        EXPECT_EQ(out.back(), kSentinel);
    }
    const int neg = -1;
    double out = kSentinel;
    coefbin_(&neg, &out);
    EXPECT_EQ(out, kSentinel);
}

}  // namespace
