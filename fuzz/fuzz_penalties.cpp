// Fuzz target: coefbin_ and penmat_.
//
// Checks, besides the absence of any sanitizer report:
//  - coefbin_: ord < 0 writes nothing; otherwise coef holds C(ord, j), computed
//    here by Pascal's rule, bit for bit (ord = 0 gives (1));
//  - penmat_: ord < 0 or K = ka + kb <= 0 writes nothing; ord = 0 gives the
//    K x K identity; ord >= K the zero matrix; otherwise D'D of the signed
//    binomial differences, computed here, bit for bit.  The result is symmetric.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"

namespace {

std::vector<double> binomials(int ord) {
    std::vector<double> row{1.0};
    for (int r = 1; r <= ord; ++r) {
        std::vector<double> next(r + 1, 1.0);
        for (int j = 1; j < r; ++j) next[j] = row[j - 1] + row[j];
        row = next;
    }
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    int ord = in.size(-3, 40);
    int ka = in.size(-4, 30);
    int kb = in.flag() ? 0 : in.size(-4, 30);
    if (in.flag()) {  // sums that a 32-bit addition would overflow, with no block to write
        ka = in.flag() ? INT_MAX : INT_MIN;
        kb = ka > 0 ? INT_MIN + in.integer(0, 3) : INT_MAX - in.integer(0, 3);
    }

    // coefbin_
    {
        qvfuzz::Buffer<double> coef(qvfuzz::extent(static_cast<long long>(ord) + 1));
        qvfuzz::fill_sentinel(coef);
        coefbin_(&ord, coef.data());
        if (ord >= 0) {
            const auto want = binomials(ord);
            for (int j = 0; j <= ord; ++j) QVF_CHECK(qvfuzz::same_bits(coef[j], want[j]));
        }
    }

    // penmat_
    const long long K = static_cast<long long>(ka) + kb;
    qvfuzz::Buffer<double> pen(qvfuzz::extent(K, K));
    qvfuzz::fill_sentinel(pen);
    penmat_(&ka, &kb, &ord, pen.data());
    if (pen.size() == 0) return 0;
    if (ord < 0) {
        QVF_CHECK(qvfuzz::all_sentinel(pen));
        return 0;
    }
    std::vector<double> want(static_cast<std::size_t>(K * K), +0.0);
    if (ord == 0) {
        for (long long i = 0; i < K; ++i) want[i + i * K] = 1.0;
    } else if (ord < K) {
        auto c = binomials(ord);
        for (int j = 1; j <= ord; j += 2) c[j] = c[j] * -1.0;
        const long long M = K - ord;
        std::vector<double> D(static_cast<std::size_t>(M * K), 0.0);
        for (long long i = 0; i < M; ++i)
            for (int j = 0; j <= ord; ++j) D[i + (i + j) * M] = c[j];
        for (long long y = 0; y < K; ++y)
            for (long long x = 0; x < K; ++x) {
                double s = +0.0;
                for (long long i = 0; i < M; ++i) s = s + D[i + x * M] * D[i + y * M];
                want[x + y * K] = s;
            }
    }
    for (long long e = 0; e < K * K; ++e) QVF_CHECK(qvfuzz::same_bits(pen[e], want[e]));
    for (long long y = 0; y < K; ++y)
        for (long long x = 0; x < K; ++x)
            QVF_CHECK(qvfuzz::same_bits(pen[x + y * K], pen[y + x * K]));
    return 0;
}
