// Fuzz target: mhstep_, and the generator words through unifseed_/unifstate_.
//
// The target keeps a mirror of the internal uniform generator, written here
// from the definition of the two KISS kernels, and predicts every call:
//  - unifseed_ takes eight whole words in 0 .. 2^32-1 with nonzero xorshift
//    and multiply-with-carry words (ok = 1, unifstate_ then reads them back),
//    and refuses anything else (ok = 0, state unchanged);
//  - mhstep_ draws exactly one uniform (the state afterwards is the mirror's
//    after one draw), accepts exactly when u <= prob, copies parprop into par
//    and lpostprop into lpost on acceptance and touches neither otherwise,
//    writes accept as 0 or 1, and adapts the scale by the Robbins-Monro rule
//    only inside 5 < iter < nadapt; everything bit for bit.
#include <cstdint>

#include "fuzz_common.h"
#include "quorvane.h"

namespace {

struct Kiss {
    std::uint32_t cng, xs, mwc1, mwc2;
    std::uint32_t step() {
        cng = 69069u * cng + 1327217885u;
        xs ^= xs << 13;
        xs ^= xs >> 17;
        xs ^= xs << 5;
        mwc1 = 18000u * (mwc1 & 0xFFFFu) + (mwc1 >> 16);
        mwc2 = 30903u * (mwc2 & 0xFFFFu) + (mwc2 >> 16);
        return cng + xs + (mwc1 << 16) + mwc2;
    }
};

void read_state(Kiss *g1, Kiss *g2) {
    qvfuzz::Buffer<double> w(8);
    unifstate_(w.data());
    std::uint32_t u[8];
    for (int i = 0; i < 8; ++i) {
        QVF_CHECK(w[i] >= 0.0 && w[i] <= 4294967295.0 && w[i] == std::floor(w[i]));
        u[i] = static_cast<std::uint32_t>(w[i]);
    }
    *g1 = {u[0], u[1], u[2], u[3]};
    *g2 = {u[4], u[5], u[6], u[7]};
}

bool same_state(const Kiss &a, const Kiss &b) {
    return a.cng == b.cng && a.xs == b.xs && a.mwc1 == b.mwc1 && a.mwc2 == b.mwc2;
}

int pick_iter(qvfuzz::Input &in) {
    switch (in.integer(0, 5)) {
        case 0: return INT_MIN;
        case 1: return INT_MAX;
        case 2: return in.raw().ConsumeIntegral<int>();
        default: return in.integer(-2, 12);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);

    // Now and then new generator words, valid or not.
    if (in.flag()) {
        qvfuzz::Buffer<double> words(8);
        for (int i = 0; i < 8; ++i)
            words[i] = in.flag() ? static_cast<double>(in.raw().ConsumeIntegral<std::uint32_t>())
                                 : in.value(-1.0, 4294967296.0);
        Kiss b1, b2;
        read_state(&b1, &b2);
        qvfuzz::Buffer<int> ok(1);
        ok[0] = qvfuzz::kIntSentinel;
        unifseed_(words.data(), ok.data());
        bool valid = true;
        for (int i = 0; i < 8; ++i) {
            const double x = words[i];
            if (!(x >= 0.0 && x <= 4294967295.0) || std::floor(x) != x) valid = false;
        }
        if (valid)
            for (int i : {1, 2, 3, 5, 6, 7})
                if (words[i] == 0.0) valid = false;
        QVF_CHECK(ok[0] == (valid ? 1 : 0));
        Kiss a1, a2;
        read_state(&a1, &a2);
        if (valid) {
            const Kiss w1{static_cast<std::uint32_t>(words[0]), static_cast<std::uint32_t>(words[1]),
                          static_cast<std::uint32_t>(words[2]), static_cast<std::uint32_t>(words[3])};
            const Kiss w2{static_cast<std::uint32_t>(words[4]), static_cast<std::uint32_t>(words[5]),
                          static_cast<std::uint32_t>(words[6]), static_cast<std::uint32_t>(words[7])};
            QVF_CHECK(same_state(a1, w1) && same_state(a2, w2));
        } else {
            QVF_CHECK(same_state(a1, b1) && same_state(a2, b2));
        }
    }

    int npar = in.size(-3, 16);
    const std::size_t np = qvfuzz::extent(npar);
    auto par = in.doubles(np, true);
    const auto parprop = in.doubles(np, true);
    const auto par0 = qvfuzz::copy_of(par), parprop0 = qvfuzz::copy_of(parprop);
    qvfuzz::Buffer<double> lpost(1), lpostprop(1), gain(1), scale(1), target(1);
    // Log posteriors: often a difference near the -10 and 0 edges.
    lpost[0] = in.value(-50.0, 50.0);
    lpostprop[0] = in.flag() ? lpost[0] + in.value(-11.0, 1.0) : in.value(-50.0, 50.0);
    gain[0] = in.flag() ? in.tame(0.0, 3.0) : in.value();
    scale[0] = in.flag() ? in.tame(0.0, 3.0) : in.value();
    target[0] = in.flag() ? 0.23000000417232513 : in.value(0.0, 1.0);
    qvfuzz::Buffer<int> iter(1), nadapt(1), accept(1);
    iter[0] = pick_iter(in);
    if (in.flag()) {  // next to iter, within the int range
        const long long v = static_cast<long long>(iter[0]) + in.integer(-1, 1);
        nadapt[0] = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    } else {
        nadapt[0] = pick_iter(in);
    }
    accept[0] = qvfuzz::kIntSentinel;
    const double lpost_in = lpost[0], scale_in = scale[0];

    // Predict.
    Kiss g1, g2;
    read_state(&g1, &g2);
    const std::uint32_t a = g1.step(), b = g2.step();
    std::uint64_t v = (static_cast<std::uint64_t>(a) << 32) | b;
    v &= ~static_cast<std::uint64_t>(0x7FF);
    const double u = static_cast<double>(v) * 0x1p-64;
    const double d = lpostprop[0] - lpost_in;
    const double prob = d > 0 ? 1.0 : d < -10.0 ? 0.0 : std::exp(d);
    const bool acc = u <= prob;
    double want_scale = scale_in;
    if (iter[0] > 5 && iter[0] < nadapt[0]) {
        double s = ((prob - target[0]) * gain[0]) / std::sqrt(static_cast<double>(iter[0])) +
                   scale_in;
        if (std::isnan(s)) s = scale_in;
        if (s < 0.0) s = 0.9 * scale_in;
        want_scale = s;
    }

    mhstep_(&npar, par.data(), lpost.data(), parprop.data(), lpostprop.data(), iter.data(),
            nadapt.data(), gain.data(), scale.data(), target.data(), accept.data());

    Kiss h1, h2;
    read_state(&h1, &h2);
    QVF_CHECK(same_state(h1, g1) && same_state(h2, g2));  // exactly one draw
    QVF_CHECK(accept[0] == (acc ? 1 : 0));
    QVF_CHECK(qvfuzz::same_block(parprop, parprop0));
    if (acc) {
        QVF_CHECK(qvfuzz::same_block(par, parprop0));
        QVF_CHECK(qvfuzz::same_bits(lpost[0], lpostprop[0]));
    } else {
        QVF_CHECK(qvfuzz::same_block(par, par0));
        QVF_CHECK(qvfuzz::same_bits(lpost[0], lpost_in));
    }
    QVF_CHECK(qvfuzz::same_bits(scale[0], want_scale));
    if (scale_in >= 0.0) QVF_CHECK(scale[0] >= 0.0);
    return 0;
}
