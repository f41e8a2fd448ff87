// Shared pieces of the libFuzzer targets.
//
// The fuzz bytes are read through libFuzzer's FuzzedDataProvider.  Sizes are
// drawn from small ranges that include zero and negative counts (and now and
// then INT_MIN), so that one case runs in well under a millisecond; values are
// drawn from a table of awkward doubles (signed zeros, NaN, infinities,
// subnormals, the largest finite numbers, exp's overflow and underflow edges)
// or from raw bit patterns, besides ordinary moderate numbers.
//
// Every array handed to a routine is its own heap block of exactly the extent
// that the routine's interface documents (a block of zero elements for a
// non-positive extent), so AddressSanitizer reports any access outside it.
// A failed check prints what was expected and aborts, which libFuzzer records
// as a crash together with the input that caused it.
#ifndef QUORVANE_FUZZ_COMMON_H
#define QUORVANE_FUZZ_COMMON_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace qvfuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define QVF_CHECK(cond)                                          \
    do {                                                         \
        if (!(cond)) ::qvfuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)

// The number of elements of a documented extent a x b, with a non-positive
// factor giving zero.  Callers keep the factors small.
inline std::size_t extent(long long a, long long b = 1) {
    if (a <= 0 || b <= 0) return 0;
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

// A heap block of exactly n elements (n may be 0: the block then has no
// accessible byte at all).
template <typename T>
class Buffer {
public:
    explicit Buffer(std::size_t n = 0) : n_(n), p_(new T[n]) {}
    T *data() { return p_.get(); }
    const T *data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }

private:
    std::size_t n_;
    std::unique_ptr<T[]> p_;
};

// A buffer is passed to a routine by its first element (found by
// argument-dependent lookup from the sampler's argument store).
template <class T>
T *ptr_of(Buffer<T> &b) {
    return b.data();
}

// Bitwise equality of two doubles, except that any two NaNs are equal.
inline bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename T>
bool same_block(const Buffer<T> &a, const Buffer<T> &b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <typename T>
Buffer<T> copy_of(const Buffer<T> &a) {
    Buffer<T> c(a.size());
    if (a.size()) std::memcpy(c.data(), a.data(), a.size() * sizeof(T));
    return c;
}

// A value never produced by arithmetic: a NaN with a recognisable payload,
// used to pre-fill outputs so that "nothing written" can be checked bitwise.
inline double sentinel() {
    const std::uint64_t bits = 0x7ff4dead5eed1234ULL;  // signalling NaN, distinct payload
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
constexpr int kIntSentinel = -777777777;

inline void fill_sentinel(Buffer<double> &b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = sentinel();
}
inline void fill_sentinel(Buffer<int> &b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = kIntSentinel;
}
inline bool all_sentinel(const Buffer<double> &b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (!same_bits(b[i], sentinel())) return false;
    return true;
}
inline bool all_sentinel(const Buffer<int> &b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] != kIntSentinel) return false;
    return true;
}

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : fdp_(data, size) {}

    bool flag() { return fdp_.ConsumeBool(); }
    FuzzedDataProvider &raw() { return fdp_; }

    // A count from [lo, hi]; now and then one of the extremes INT_MIN, -1, 0.
    int size(int lo, int hi) {
        const std::uint8_t mode = fdp_.ConsumeIntegral<std::uint8_t>();
        if (mode == 255) return INT_MIN;
        if (mode == 254) return -1;
        if (mode == 253) return 0;
        return fdp_.ConsumeIntegralInRange<int>(lo, hi);
    }

    int integer(int lo, int hi) { return fdp_.ConsumeIntegralInRange<int>(lo, hi); }

    // A double: mostly moderate, often one of the awkward values.
    double value(double lo = -4.0, double hi = 4.0) {
        static const double awkward[] = {
            0.0,
            -0.0,
            1.0,
            -1.0,
            0.5,
            2.0,
            10.0,
            -10.0,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            DBL_MIN,
            DBL_TRUE_MIN,
            -DBL_TRUE_MIN,
            1e-310,
            DBL_MAX,
            -DBL_MAX,
            1e300,
            -1e300,
            1e-300,
            709.8,
            -745.2,
            1e16,
            1e-7,
            std::ldexp(1.0, -53),
        };
        const std::uint8_t mode = fdp_.ConsumeIntegral<std::uint8_t>();
        if (mode < 150) return fdp_.ConsumeFloatingPointInRange<double>(lo, hi);
        if (mode < 240) return fdp_.PickValueInArray(awkward);
        std::uint64_t bits = fdp_.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (same_bits(d, sentinel())) bits ^= 1;  // keep the output marker unique
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // A value that is finite and moderate more often than value() gives.
    double tame(double lo = -2.0, double hi = 2.0) {
        if (fdp_.ConsumeIntegral<std::uint8_t>() < 230)
            return fdp_.ConsumeFloatingPointInRange<double>(lo, hi);
        return value(lo, hi);
    }

    // A finite value in [lo, hi], never an awkward one.
    double moderate(double lo, double hi) { return fdp_.ConsumeFloatingPointInRange<double>(lo, hi); }

    Buffer<double> doubles(std::size_t n, bool wild) {
        Buffer<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = wild ? value() : tame();
        return b;
    }

private:
    FuzzedDataProvider fdp_;
};

}  // namespace qvfuzz

#endif
