// Fuzz target: cholesky_ and inverse_.
//
// Checks, besides the absence of any sanitizer report (LAPACK itself is not
// instrumented, but every array it is handed is of exactly dim x dim):
//  - dim < 1: cholesky_ writes nothing and inverse_ writes nothing but a
//    negative info;
//  - the input matrix is never changed;
//  - cholesky_: everything above the diagonal is +0.0; for a symmetric
//    positive-definite input (built here as A A' + dim I from fuzzed A) the
//    factor is lower triangular with a positive diagonal and L L' matches the
//    input closely; only the lower triangle of the input is read;
//  - inverse_: info is 0 or positive for dim >= 1; with info = 0 on a
//    diagonally dominant input, inv times the input is close to the identity.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    int dim = in.size(-3, 12);
    const int mode = in.integer(0, 2);  // 0: arbitrary values, 1: SPD, 2: diagonally dominant
    const std::size_t n2 = qvfuzz::extent(dim, dim);
    qvfuzz::Buffer<double> mat(n2);
    const long long n = dim > 0 ? dim : 0;
    if (mode == 0) {
        for (std::size_t e = 0; e < n2; ++e) mat[e] = in.value();
    } else {
        std::vector<double> A(n2);
        for (auto &a : A) a = in.moderate(-2.0, 2.0);
        for (long long j = 0; j < n; ++j)
            for (long long i = 0; i < n; ++i) {
                double s = 0.0;
                if (mode == 1)
                    for (long long k = 0; k < n; ++k) s += A[i + k * n] * A[j + k * n];
                else
                    s = A[i + j * n];
                if (i == j) s += mode == 1 ? static_cast<double>(n) : 4.0 * static_cast<double>(n);
                mat[i + j * n] = s;
            }
        if (mode == 1)  // the upper triangle must not matter: spoil it
            for (long long j = 1; j < n; ++j)
                for (long long i = 0; i < j; ++i)
                    if (in.flag()) mat[i + j * n] = in.value();
    }
    const auto mat0 = qvfuzz::copy_of(mat);

    // cholesky_
    qvfuzz::Buffer<double> fac(n2);
    qvfuzz::fill_sentinel(fac);
    cholesky_(fac.data(), &dim, mat.data());
    QVF_CHECK(qvfuzz::same_block(mat, mat0));
    for (long long j = 1; j < n; ++j)
        for (long long i = 0; i < j; ++i) QVF_CHECK(qvfuzz::same_bits(fac[i + j * n], +0.0));
    if (mode == 1) {
        for (long long i = 0; i < n; ++i) QVF_CHECK(fac[i + i * n] > 0.0);
        for (long long j = 0; j < n; ++j)
            for (long long i = j; i < n; ++i) {
                double s = 0.0;
                for (long long k = 0; k < n; ++k) s += fac[i + k * n] * fac[j + k * n];
                const double m = mat[i + j * n];
                QVF_CHECK(std::fabs(s - m) <= 1e-10 * (1.0 + std::fabs(m)) * n);
            }
    }

    // inverse_
    qvfuzz::Buffer<double> inv(n2);
    qvfuzz::fill_sentinel(inv);
    qvfuzz::Buffer<int> info(1);
    info[0] = qvfuzz::kIntSentinel;
    inverse_(inv.data(), &dim, mat.data(), info.data());
    QVF_CHECK(qvfuzz::same_block(mat, mat0));
    if (dim < 1) {
        QVF_CHECK(info[0] < 0 && info[0] != qvfuzz::kIntSentinel);
        return 0;
    }
    QVF_CHECK(info[0] >= 0);
    if (mode == 2 && info[0] == 0) {
        for (long long j = 0; j < n; ++j)
            for (long long i = 0; i < n; ++i) {
                double s = 0.0;
                for (long long k = 0; k < n; ++k) s += inv[i + k * n] * mat[k + j * n];
                QVF_CHECK(std::fabs(s - (i == j ? 1.0 : 0.0)) <= 1e-10 * n);
            }
    }
    return 0;
}
