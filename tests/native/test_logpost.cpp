// The exported log posterior: arguments that would make it read outside its
// arrays give NaN, without any read out of range (the arrays below have
// exactly the stated sizes, so AddressSanitizer catches a stray read).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quorvane.h"

namespace {

// Builds one small, consistent set of arguments for the log posterior and passes it through both
// exported entry points, logpost_ and logpostout_. One test takes the set as it stands and asks
// for a finite value, the same from both. The parameterised test damages one rule in a fresh copy
// and asks both for NaN. A separate test bypasses the struct and passes null arrays with zero
// counts. Counts and vectors are independent members, so changing a default count means resizing
// its arrays too.
struct Model {
    int nobs = 3, nphi = 3, nphipen = 3, nbins = 4, nbeta = 2, ngamma = 1;
    // The additive blocks fill their coefficient vectors exactly: jcure * kadd = 1 * 2 = nacure,
    // and jlat * kadd = 1 * 2 = nalat.
    int nacure = 2, nalat = 2, kadd = 2, jcure = 1, jlat = 1;
    // Bin indices count from 1, so with nbins = 4 the valid range is 1 to 4; the values here touch
    // both ends.
    std::vector<int> event{1, 0, 2}, binidx{1, 4, 2};
    std::vector<double> phi{0.2, -0.1, 0.3};
    // Stored by column, nobs rows by nphi columns: the first observation's row is 0.1, 0.6, 0.3,
    // which sums to 1.
    std::vector<double> bobs{0.1, 0.5, 0.2, 0.6, 0.4, 0.3, 0.3, 0.1, 0.5};
    std::vector<double> bbin{0.7, 0.4, 0.2, 0.1, 0.2, 0.5, 0.5, 0.3, 0.1, 0.1, 0.3, 0.6};
    double width = 0.4;
    // The 3 by 3 first-difference penalty, nphipen squared entries; penadd below is its 2 by 2
    // counterpart, sized by kadd.
    std::vector<double> penphi{1, -1, 0, -1, 2, -1, 0, -1, 1};
    double tauphi = 1.5;
    std::vector<double> xcure{1, 1, 1, 0.3, -0.2, 1.1}, beta{0.4, -0.5};
    std::vector<double> zlat{0.5, -1.0, 0.25}, gamma{0.3};
    double sdprior = 5.0;
    std::vector<double> acure{0.2, -0.2}, alat{0.1, 0.05};
    std::vector<double> bcure{0.5, 0.2, 0.9, 0.5, 0.8, 0.1}, blat{0.3, 0.3, 0.6, 0.7, 0.7, 0.4};
    std::vector<double> penadd{1, -1, -1, 1}, taucure{2.0}, taulat{0.5};

    double value() const {
        return logpost_(&nobs, event.data(), &nphi, &nphipen, phi.data(), bobs.data(),
                        bbin.data(), &nbins, &width, binidx.data(), penphi.data(), &tauphi,
                        xcure.data(), beta.data(), &nbeta, zlat.data(), gamma.data(), &ngamma,
                        &sdprior, &nacure, &nalat, &kadd, &jcure, &jlat, acure.data(),
                        alat.data(), bcure.data(), blat.data(), penadd.data(), taucure.data(),
                        taulat.data());
    }
    double value_out() const {
        // A sentinel that is neither NaN nor zero, so a call that returned without writing its
        // result would fail the NaN and empty-model checks.
        double out = -99.0;
        logpostout_(&nobs, event.data(), &nphi, &nphipen, phi.data(), bobs.data(), bbin.data(),
                    &nbins, &width, binidx.data(), penphi.data(), &tauphi, xcure.data(),
                    beta.data(), &nbeta, zlat.data(), gamma.data(), &ngamma, &sdprior, &nacure,
                    &nalat, &kadd, &jcure, &jlat, acure.data(), alat.data(), bcure.data(),
                    blat.data(), penadd.data(), taucure.data(), taulat.data(), &out);
        return out;
    }
};

TEST(Logpost, ValidModelIsFiniteAndTwinAgrees) {
    const Model m;
    const double v = m.value();
    EXPECT_TRUE(std::isfinite(v));
    // Exact equality, not a tolerance: the two entry points must agree to the last digit.
    EXPECT_EQ(m.value_out(), v);
}

TEST(Logpost, EmptyModelIsZero) {
    // no observations, coefficients or terms; one bin
    const int zero = 0, one = 1;
    const double width = 1.0, tauphi = 1.0, sdprior = 1.0;
    const int binidx = 1;
    double out = -99.0;
    logpostout_(&zero, nullptr, &zero, &zero, nullptr, nullptr, nullptr, &one, &width, &binidx,
                nullptr, &tauphi, nullptr, nullptr, &zero, nullptr, nullptr, &zero, &sdprior,
                &zero, &zero, &zero, &zero, &zero, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, &out);
    EXPECT_EQ(out, 0.0);
    // Negative zero compares equal to 0.0, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(out));
}

struct Break {
    const char *name;
    std::function<void(Model &)> apply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Break;
// failures then show the case's name instead of raw bytes.
void PrintTo(const Break &b, std::ostream *os) { *os << b.name; }

class LogpostBroken : public ::testing::TestWithParam<Break> {};

TEST_P(LogpostBroken, IsNaN) {
    // A new model for each case, so that one case's damage cannot carry over into the next.
    Model m;
    GetParam().apply(m);
    EXPECT_TRUE(std::isnan(m.value()));
    EXPECT_TRUE(std::isnan(m.value_out()));
}

// Each case starts from valid defaults, so the limits follow from them: nphipen = 4 exceeds nphi =
// 3, and jcure = 2 needs 2 * 2 = 4 coefficients where nacure is 2. In the overflow case a wrapped
// product of 1 would pass a comparison with nacure = 2. Names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Invariants, LogpostBroken,
    ::testing::Values(
        Break{"negative_nobs", [](Model &m) { m.nobs = -1; }},
        Break{"negative_nphi", [](Model &m) { m.nphi = -2; }},
        Break{"negative_nphipen", [](Model &m) { m.nphipen = -1; }},
        Break{"negative_nbeta", [](Model &m) { m.nbeta = -1; }},
        Break{"negative_ngamma", [](Model &m) { m.ngamma = INT_MIN; }},
        Break{"negative_nacure", [](Model &m) { m.nacure = -1; }},
        Break{"negative_nalat", [](Model &m) { m.nalat = -1; }},
        Break{"negative_kadd", [](Model &m) { m.kadd = -1; }},
        Break{"negative_jcure", [](Model &m) { m.jcure = -1; }},
        Break{"negative_jlat", [](Model &m) { m.jlat = -1; }},
        Break{"no_bins", [](Model &m) { m.nbins = 0; }},
        Break{"negative_nbins", [](Model &m) { m.nbins = -4; }},
        Break{"binidx_zero", [](Model &m) { m.binidx[1] = 0; }},
        Break{"binidx_past_last_bin", [](Model &m) { m.binidx[2] = 5; }},
        Break{"binidx_most_negative", [](Model &m) { m.binidx[0] = INT_MIN; }},
        Break{"binidx_largest", [](Model &m) { m.binidx[0] = INT_MAX; }},
        Break{"nphipen_above_nphi", [](Model &m) { m.nphipen = 4; }},
        Break{"cure_blocks_past_nacure", [](Model &m) { m.jcure = 2; }},
        Break{"latency_blocks_past_nalat", [](Model &m) { m.kadd = 3; }},
        // jcure * kadd wraps to 1 in 32 bits
        Break{"block_count_overflow", [](Model &m) { m.jcure = m.kadd = INT_MAX; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
