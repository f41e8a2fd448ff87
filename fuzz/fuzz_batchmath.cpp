// Fuzz target: the four-lane exponential and logarithm of the evaluator
// (exp_batch, log_batch) against the C library's exp() and log().
//
// The bytes choose a length (0 .. 40, so that every position within a group
// of four and the scalar tail are reached), whether the call works in place,
// and each argument: one of the awkward values, a moderate number, a number
// near 1 or near exp's borders (+-512, -746, the overflow and underflow
// edges), or a raw bit pattern.  Every result must equal the library's bit
// for bit, NaN payloads included; the input must be left as it was when the
// output is another array.
#include <cstdint>

#include "fuzz_common.h"
#include "model/batchmath.h"

namespace {

double argument(qvfuzz::Input &in) {
    FuzzedDataProvider &raw = in.raw();
    switch (raw.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return in.value();
    case 1: return in.value(-760.0, 760.0);
    case 2: return 1.0 + in.value(-0.1, 0.1);
    case 3: {
        static const double edge[] = {512.0, -512.0, -746.0, -745.1332191019412, 709.782712893384,
                                      -708.3964185322641, 0x1p-54, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4};
        const double e = edge[raw.ConsumeIntegralInRange<int>(0, 8)];
        const int ulps = raw.ConsumeIntegralInRange<int>(-3, 3);
        double x = e;
        for (int k = 0; k < (ulps < 0 ? -ulps : ulps); ++k)
            x = std::nextafter(x, ulps < 0 ? -HUGE_VAL : HUGE_VAL);
        return x;
    }
    case 4: return std::exp(in.value(-740.0, 709.0));
    default: {
        const std::uint64_t b = raw.ConsumeIntegral<std::uint64_t>();
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool is_log = in.flag();
    const bool in_place = in.flag();
    const int n = in.integer(0, 40);
    qvfuzz::Buffer<double> x(qvfuzz::extent(n)), y(qvfuzz::extent(n));
    for (int i = 0; i < n; ++i) x[i] = argument(in);
    const qvfuzz::Buffer<double> x0 = qvfuzz::copy_of(x);
    double *out = in_place ? x.data() : y.data();
    const bool runs = is_log && in.flag();
    if (runs)
        qv::log_batch_runs(n, x.data(), out);
    else if (is_log)
        qv::log_batch(n, x.data(), out);
    else
        qv::exp_batch(n, x.data(), out);
    for (int i = 0; i < n; ++i) {
        const double want = is_log ? std::log(x0[i]) : std::exp(x0[i]);
        QVF_CHECK(qvfuzz::same_bits(out[i], want));
    }
    if (!in_place) QVF_CHECK(qvfuzz::same_block(x, x0));
    return 0;
}
