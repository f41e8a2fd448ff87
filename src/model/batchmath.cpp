// Four-lane exponential with the operations of the platform's exp(); see
// batchmath.h.
#include "model/batchmath.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/batchmath_avx2.h"

namespace qv {
namespace {

// Outcomes of a check: the kernel agrees, disagrees, or could not be tried
// (no memory for the arguments; then it is tried again at the next call).
enum Outcome : int { kUntried = 0, kAgrees = 1, kDiffers = 2 };

#ifdef QV_BATCH_AVX2
using namespace batch;

// The kernel of exp_batch(): exp4() on every four, scalar_exp() on the rest.
__attribute__((target("avx2,fma"))) void exp_avx2(std::ptrdiff_t n, const double *x,
                                                   double *y) {
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, exp4(_mm256_loadu_pd(x + i)));
    _mm256_zeroupper();
    for (; i < n; ++i) y[i] = scalar_exp(x[i]);
}

bool have_avx2_fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// log(x) = k ln 2 + log(c) + log1p(z/c - 1) for x = 2^k z, with c near z
// from a table of 128 entries: entry 2i holds 1/c_i, entry 2i+1 log(c_i).
alignas(32) const std::uint64_t kLogTable[256] = {
    0x3ff734f0c3e0de9fu, 0xbfd7cc7f79e69000u, 0x3ff713786a2ce91fu, 0xbfd76feec20d0000u,
    0x3ff6f26008fab5a0u, 0xbfd713e31351e000u, 0x3ff6d1a61f138c7du, 0xbfd6b85b38287800u,
    0x3ff6b1490bc5b4d1u, 0xbfd65d5590807800u, 0x3ff69147332f0cbau, 0xbfd602d076180000u,
    0x3ff6719f18224223u, 0xbfd5a8ca86909000u, 0x3ff6524f99a51ed9u, 0xbfd54f4356035000u,
    0x3ff63356aa8f24c4u, 0xbfd4f637c36b4000u, 0x3ff614b36b9ddc14u, 0xbfd49da7fda85000u,
    0x3ff5f66452c65c4cu, 0xbfd445923989a800u, 0x3ff5d867b5912c4fu, 0xbfd3edf439b0b800u,
    0x3ff5babccb5b90deu, 0xbfd396ce448f7000u, 0x3ff59d61f2d91a78u, 0xbfd3401e17bda000u,
    0x3ff5805612465687u, 0xbfd2e9e2ef468000u, 0x3ff56397cee76bd3u, 0xbfd2941b3830e000u,
    0x3ff54725e2a77f93u, 0xbfd23ec58cda8800u, 0x3ff52aff42064583u, 0xbfd1e9e129279000u,
    0x3ff50f22dbb2bddfu, 0xbfd1956d2b48f800u, 0x3ff4f38f4734ded7u, 0xbfd141679ab9f800u,
    0x3ff4d843cfde2840u, 0xbfd0edd094ef9800u, 0x3ff4bd3ec078a3c8u, 0xbfd09aa518db1000u,
    0x3ff4a27fc3e0258au, 0xbfd047e65263b800u, 0x3ff4880524d48434u, 0xbfcfeb224586f000u,
    0x3ff46dce1b192d0bu, 0xbfcf474a7517b000u, 0x3ff453d9d3391854u, 0xbfcea4443d103000u,
    0x3ff43a2744b4845au, 0xbfce020d44e9b000u, 0x3ff420b54115f8fbu, 0xbfcd60a22977f000u,
    0x3ff40782da3ef4b1u, 0xbfccc00104959000u, 0x3ff3ee8f5d57fe8fu, 0xbfcc202956891000u,
    0x3ff3d5d9a00b4ce9u, 0xbfcb81178d811000u, 0x3ff3bd60c010c12bu, 0xbfcae2c9ccd3d000u,
    0x3ff3a5242b75dab8u, 0xbfca45402e129000u, 0x3ff38d22cd9fd002u, 0xbfc9a877681df000u,
    0x3ff3755bc5847a1cu, 0xbfc90c6d69483000u, 0x3ff35dce49ad36e2u, 0xbfc87120a645c000u,
    0x3ff34679984dd440u, 0xbfc7d68fb4143000u, 0x3ff32f5cceffcb24u, 0xbfc73cb83c627000u,
    0x3ff3187775a10d49u, 0xbfc6a39a9b376000u, 0x3ff301c8373e3990u, 0xbfc60b3154b7a000u,
    0x3ff2eb4ebb95f841u, 0xbfc5737d76243000u, 0x3ff2d50a0219a9d1u, 0xbfc4dc7b8fc23000u,
    0x3ff2bef9a8b7fd2au, 0xbfc4462c51d20000u, 0x3ff2a91c7a0c1babu, 0xbfc3b08abc830000u,
    0x3ff293726014b530u, 0xbfc31b996b490000u, 0x3ff27dfa5757a1f5u, 0xbfc2875490a44000u,
    0x3ff268b39b1d3bbfu, 0xbfc1f3b9f879a000u, 0x3ff2539d838ff5bdu, 0xbfc160c8252ca000u,
    0x3ff23eb7aac9083bu, 0xbfc0ce7f57f72000u, 0x3ff22a012ba940b6u, 0xbfc03cdc49fea000u,
    0x3ff2157996cc4132u, 0xbfbf57bdbc4b8000u, 0x3ff201201dd2fc9bu, 0xbfbe370896404000u,
    0x3ff1ecf4494d480bu, 0xbfbd17983ef94000u, 0x3ff1d8f5528f6569u, 0xbfbbf9674ed8a000u,
    0x3ff1c52311577e7cu, 0xbfbadc79202f6000u, 0x3ff1b17c74cb26e9u, 0xbfb9c0c3e7288000u,
    0x3ff19e010c2c1ab6u, 0xbfb8a646b372c000u, 0x3ff18ab07bb670bdu, 0xbfb78d01b3ac0000u,
    0x3ff1778a25efbcb6u, 0xbfb674f145380000u, 0x3ff1648d354c31dau, 0xbfb55e0e6d878000u,
    0x3ff151b990275fddu, 0xbfb4485cdea1e000u, 0x3ff13f0ea432d24cu, 0xbfb333d94d6aa000u,
    0x3ff12c8b7210f9dau, 0xbfb22079f8c56000u, 0x3ff11a3028ecb531u, 0xbfb10e4698622000u,
    0x3ff107fbda8434afu, 0xbfaffa6c6ad20000u, 0x3ff0f5ee0f4e6bb3u, 0xbfadda8d4a774000u,
    0x3ff0e4065d2a9fceu, 0xbfabbcece4850000u, 0x3ff0d244632ca521u, 0xbfa9a1894012c000u,
    0x3ff0c0a77ce2981au, 0xbfa788583302c000u, 0x3ff0af2f83c636d1u, 0xbfa5715e67d68000u,
    0x3ff09ddb98a01339u, 0xbfa35c8a49658000u, 0x3ff08cabaf52e7dfu, 0xbfa149e364154000u,
    0x3ff07b9f2f4e28fbu, 0xbf9e72c082eb8000u, 0x3ff06ab58c358f19u, 0xbf9a55f152528000u,
    0x3ff059eea5ecf92cu, 0xbf963d62cf818000u, 0x3ff04949cdd12c90u, 0xbf9228fb8caa0000u,
    0x3ff038c6c6f0ada9u, 0xbf8c317b20f90000u, 0x3ff02865137932a9u, 0xbf8419355daa0000u,
    0x3ff0182427ea7348u, 0xbf781203c2ec0000u, 0x3ff008040614b195u, 0xbf60040979240000u,
    0x3fefe01ff726fa1au, 0x3f6feff384900000u, 0x3fefa11cc261ea74u, 0x3f87dc41353d0000u,
    0x3fef6310b081992eu, 0x3f93cea3c4c28000u, 0x3fef25f63ceeadcdu, 0x3f9b9fc114890000u,
    0x3feee9c8039113e7u, 0x3fa1b0d8ce110000u, 0x3feeae8078cbb1abu, 0x3fa58a5bd001c000u,
    0x3fee741aa29d0c9bu, 0x3fa95c8340d88000u, 0x3fee3a91830a99b5u, 0x3fad276aef578000u,
    0x3fee01e009609a56u, 0x3fb07598e598c000u, 0x3fedca01e577bb98u, 0x3fb253f5e30d2000u,
    0x3fed92f20b7c9103u, 0x3fb42edd8b380000u, 0x3fed5cac66fb5cceu, 0x3fb606598757c000u,
    0x3fed272caa5ede9du, 0x3fb7da76356a0000u, 0x3fecf26e3e6b2ccdu, 0x3fb9ab434e1c6000u,
    0x3fecbe6da2a77902u, 0x3fbb78c7bb0d6000u, 0x3fec8b266d37086du, 0x3fbd431332e72000u,
    0x3fec5894bd5d5804u, 0x3fbf0a3171de6000u, 0x3fec26b533bb9f8cu, 0x3fc067152b914000u,
    0x3febf583eeece73fu, 0x3fc147858292b000u, 0x3febc4fd75db96c1u, 0x3fc2266ecdca3000u,
    0x3feb951e0c864a28u, 0x3fc303d7a6c55000u, 0x3feb65e2c5ef3e2cu, 0x3fc3dfc33c331000u,
    0x3feb374867c9888bu, 0x3fc4ba366b7a8000u, 0x3feb094b211d304au, 0x3fc5933928d1f000u,
    0x3feadbe885f2ef7eu, 0x3fc66acd2418f000u, 0x3feaaf1d31603da2u, 0x3fc740f8ec669000u,
    0x3fea82e63fd358a7u, 0x3fc815c0f51af000u, 0x3fea5740ef09738bu, 0x3fc8e92954f68000u,
    0x3fea2c2a90ab4b27u, 0x3fc9bb3602f84000u, 0x3fea01a01393f2d1u, 0x3fca8bed1c2c0000u,
    0x3fe9d79f24db3c1bu, 0x3fcb5b515c01d000u, 0x3fe9ae2505c7b190u, 0x3fcc2967ccbcc000u,
    0x3fe9852ef297ce2fu, 0x3fccf635d5486000u, 0x3fe95cbaeea44b75u, 0x3fcdc1bd3446c000u,
    0x3fe934c69de74838u, 0x3fce8c01b8cfe000u, 0x3fe90d4f2f6752e6u, 0x3fcf5509c0179000u,
    0x3fe8e6528effd79du, 0x3fd00e6c121fb800u, 0x3fe8bfce9fcc007cu, 0x3fd071b80e93d000u,
    0x3fe899c0dabec30eu, 0x3fd0d46b9e867000u, 0x3fe87427aa2317fbu, 0x3fd13687334bd000u,
    0x3fe84f00acb39a08u, 0x3fd1980d67234800u, 0x3fe82a49e8653e55u, 0x3fd1f8ffe0cc8000u,
    0x3fe8060195f40260u, 0x3fd2595fd7636800u, 0x3fe7e22563e0a329u, 0x3fd2b9300914a800u,
    0x3fe7beb377dcb5adu, 0x3fd3187210436000u, 0x3fe79baa679725c2u, 0x3fd377266dec1800u,
    0x3fe77907f2170657u, 0x3fd3d54ffbaf3000u, 0x3fe756cadbd6130cu, 0x3fd432eee32fe000u,
};

constexpr std::uint64_t kLn2Hi = 0x3fe62e42fefa3800u;
constexpr std::uint64_t kLn2Lo = 0x3d2ef35793c76730u;
constexpr std::uint64_t kA0 = 0xbfe0000000000001u;
constexpr std::uint64_t kA1 = 0x3fd555555551305bu;
constexpr std::uint64_t kA2 = 0xbfcfffffffeb4590u;
constexpr std::uint64_t kA3 = 0x3fc999b324f10111u;
constexpr std::uint64_t kA4 = 0xbfc55575e506c89fu;
// Near 1: log(1 + r) = r - r^2/2 + r^3 (B1 + r B2 + ...), the square term
// split so that it is exact (B0 = -1/2).
constexpr std::uint64_t kB[11] = {
    0xbfe0000000000000u, 0x3fd5555555555577u, 0xbfcffffffffffdcbu, 0x3fc999999995dd0cu,
    0xbfc55555556745a7u, 0x3fc24924a344de30u, 0xbfbfffffa4423d65u, 0x3fbc7184282ad6cau,
    0xbfb999eb43b068ffu, 0x3fb78182f7afd085u, 0xbfb5521375d145cdu};
constexpr std::uint64_t kOff = 0x3fe6000000000000u;       // the table's first z
constexpr std::uint64_t kNearLo = 0x3fee000000000000u;    // 1 - 2^-4
constexpr std::uint64_t kNearSpan = 0x0003090000000000u;  // to 1 + 0x1.09p-4

// The table path of four lanes (see log_avx2()).
__attribute__((target("avx2,fma"), always_inline)) inline __m256d log_table4(__m256i ix) {
    const __m256d ln2hi = bits4(kLn2Hi), ln2lo = bits4(kLn2Lo), minus1 = _mm256_set1_pd(-1.0);
    const __m256d a0 = bits4(kA0), a1 = bits4(kA1), a2 = bits4(kA2), a3 = bits4(kA3),
                  a4 = bits4(kA4);
    const __m256i minusoff = _mm256_set1_epi64x(-static_cast<long long>(kOff));
    const __m256i idxmask = _mm256_set1_epi64x(0x7f);
    const __m256i expfield = _mm256_set1_epi64x(static_cast<long long>(0xfff0000000000000u));
    const __m256i odd = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
    const long long *tab = reinterpret_cast<const long long *>(kLogTable);
    const __m256i tmp = _mm256_add_epi64(ix, minusoff);
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(tmp, 45), idxmask), 1);
    // k = tmp >> 52, arithmetic: the upper 32 bits of each lane shifted by 20
    const __m256i k32 = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(tmp, 20), odd);
    const __m256d kd = _mm256_cvtepi32_pd(_mm256_castsi256_si128(k32));
    const __m256d z = _mm256_castsi256_pd(_mm256_sub_epi64(ix, _mm256_and_si256(tmp, expfield)));
    __m256d invc, logc;
    pairs(tab, idx, invc, logc);
    const __m256d w = _mm256_fmadd_pd(kd, ln2hi, logc);
    const __m256d r = _mm256_fmadd_pd(z, invc, minus1);
    const __m256d p12 = _mm256_fmadd_pd(r, a2, a1);
    const __m256d hi = _mm256_add_pd(r, w);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d lo = _mm256_add_pd(_mm256_sub_pd(w, hi), r);
    lo = _mm256_fmadd_pd(kd, ln2lo, lo);
    const __m256d r3 = _mm256_mul_pd(r, r2);
    const __m256d p34 = _mm256_fmadd_pd(r, a4, a3);
    const __m256d lo2 = _mm256_fmadd_pd(r2, a0, lo);
    const __m256d p = _mm256_fmadd_pd(p34, r2, p12);
    return _mm256_add_pd(_mm256_fmadd_pd(r3, p, lo2), hi);
}

// The polynomial in u = x - 1 of four lanes near 1, with the library's
// fused steps: u^2/2 from the 27-bit head of u exactly, the rest added in.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d log_near4(__m256d vx) {
    const __m256d one = _mm256_set1_pd(1.0), two27 = _mm256_set1_pd(0x1p27);
    const __m256d b0 = bits4(kB[0]);
    const __m256d u = _mm256_sub_pd(vx, one);
    const __m256d u2 = _mm256_mul_pd(u, u);
    const __m256d q1 = _mm256_fmadd_pd(u2, bits4(kB[3]), _mm256_fmadd_pd(u, bits4(kB[2]), bits4(kB[1])));
    const __m256d q2 = _mm256_fmadd_pd(u2, bits4(kB[6]), _mm256_fmadd_pd(u, bits4(kB[5]), bits4(kB[4])));
    const __m256d u3 = _mm256_mul_pd(u, u2);
    __m256d q3 = _mm256_fmadd_pd(u2, bits4(kB[9]), _mm256_fmadd_pd(u, bits4(kB[8]), bits4(kB[7])));
    q3 = _mm256_fmadd_pd(u3, bits4(kB[10]), q3);
    const __m256d poly = _mm256_fmadd_pd(_mm256_fmadd_pd(q3, u3, q2), u3, q1);
    // u split into uhi (27 bits) and ulo, uhi^2 exact
    const __m256d uw = _mm256_fmadd_pd(u, two27, u);
    const __m256d uhi = _mm256_fnmadd_pd(two27, u, uw);
    const __m256d ulo = _mm256_sub_pd(u, uhi);
    const __m256d uhi2 = _mm256_mul_pd(uhi, uhi);
    const __m256d nhi = _mm256_fmadd_pd(uhi2, b0, u);
    __m256d nlo = _mm256_fmadd_pd(uhi2, b0, _mm256_sub_pd(u, nhi));
    nlo = _mm256_fmadd_pd(_mm256_mul_pd(b0, ulo), _mm256_add_pd(u, uhi), nlo);
    const __m256d yn = _mm256_add_pd(nhi, _mm256_fmadd_pd(poly, u3, nlo));
    return yn;
}

// Lanes holding a positive normal finite x outside [1 - 2^-4, 1 + 0x1.09p-4)
// take the table path, those inside it the library's polynomial in x - 1
// (the same fused steps in the same order); the others (zero, subnormal,
// negative, non-finite) are redone by log() itself.
template <bool kRuns>
__attribute__((target("avx2,fma"), always_inline)) inline void log_lanes(std::ptrdiff_t n,
                                                                        const double *x,
                                                                        double *y) {
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000u));
    const __m256i nearlo = _mm256_set1_epi64x(-static_cast<long long>(kNearLo));
    const __m256i nearspan =
        _mm256_set1_epi64x(static_cast<long long>(kNearSpan ^ 0x8000000000000000u));
    const __m256i topmin = _mm256_set1_epi64x(0xf), topmax = _mm256_set1_epi64x(0x7ff0);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d vx = _mm256_loadu_pd(x + i);
        const __m256i ix = _mm256_castpd_si256(vx);
        // not near 1: ix - (1 - 2^-4) >= span, unsigned
        const __m256i dnear = _mm256_xor_si256(_mm256_add_epi64(ix, nearlo), sign);
        const __m256i far = _mm256_cmpgt_epi64(dnear, _mm256_sub_epi64(nearspan, _mm256_set1_epi64x(1)));
        const __m256i top = _mm256_srli_epi64(ix, 48);
        const __m256i normal =
            _mm256_and_si256(_mm256_cmpgt_epi64(top, topmin), _mm256_cmpgt_epi64(topmax, top));
        const __m256i fast = _mm256_and_si256(far, normal);
        if (kRuns && _mm256_movemask_pd(_mm256_castsi256_pd(far)) == 0) {
            _mm256_storeu_pd(y + i, log_near4(vx));  // every lane near 1
            continue;
        }
        _mm256_storeu_pd(y + i, log_table4(ix));
        const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(fast));
        if (ok != 0xf) {
            // lanes near 1 by the polynomial, the others by log() itself
            const int nearmask = _mm256_movemask_pd(_mm256_castsi256_pd(far)) ^ 0xf;
            if (nearmask != 0) {
                const __m256d near = _mm256_castsi256_pd(_mm256_andnot_si256(far, _mm256_set1_epi64x(-1)));
                _mm256_storeu_pd(y + i, _mm256_blendv_pd(_mm256_loadu_pd(y + i), log_near4(vx), near));
            }
            double xs[4];
            _mm256_storeu_pd(xs, vx);
            for (int j = 0; j < 4; ++j)
                if (!((ok | nearmask) & (1 << j))) y[i + j] = std::log(xs[j]);
        }
    }
    _mm256_zeroupper();
    for (; i < n; ++i) y[i] = std::log(x[i]);
}

// The kernel of log_batch(): the table path first, the lanes near 1 added
// (a vector whose lanes are all far from 1 pays nothing for them).
__attribute__((target("avx2,fma"))) void log_avx2(std::ptrdiff_t n, const double *x,
                                                   double *y) {
    log_lanes<false>(n, x, y);
}

// The kernel of log_batch_runs(): a vector whose lanes are all near 1 takes
// the polynomial alone.
__attribute__((target("avx2,fma"))) void log_runs_avx2(std::ptrdiff_t n, const double *x,
                                                        double *y) {
    log_lanes<true>(n, x, y);
}

// Arguments of the exponential's check: a fixed pseudo-random sequence over
// the fast range and beyond, every table entry at several offsets, powers of
// two down to 2^-60 of both signs, and the borders of the special cases.
std::uint64_t xorshift(std::uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}
double unit(std::uint64_t &s) { return static_cast<double>(xorshift(s) >> 11) * 0x1p-53; }

void exp_arguments(std::vector<double> &x) {
    std::uint64_t s = 0x9e3779b97f4a7c15u;
    const double ln2n = 0x1.62e42fefa39efp-1 / 128.0;
    for (int k = 0; k < 16384; ++k) x.push_back(-760.0 + 1480.0 * unit(s));
    for (int k = 0; k < 4096; ++k) x.push_back((unit(s) - 0.5) * 4.0);
    for (int j = 0; j < 256; ++j)
        for (int t = 0; t < 8; ++t) x.push_back((j - 128 + t / 8.0 + unit(s) / 8.0) * ln2n * 37.0);
    for (int e = 0; e <= 60; ++e) {
        const double p = std::ldexp(1.0 + unit(s), -e);
        for (double v : {p, -p, std::ldexp(1.0, -e), -std::ldexp(1.0, -e)}) x.push_back(v);
    }
    for (double v : {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, 511.99999999999994, 512.0,
                     -512.0, -511.99999999999994, 709.782712893384, 709.7827128933841,
                     -708.3964185322641, -708.4, -745.1332191019411, -745.1332191019412,
                     -745.9999999999999, -746.0, -746.0000000000001, -1e300, 1e300, HUGE_VAL,
                     -HUGE_VAL, std::nan("")})
        x.push_back(v);
    while (x.size() < 30000) x.push_back((unit(s) - 0.5) * 1500.0);
}

// Arguments of the logarithm's check: every table entry (the top seven
// mantissa bits from 0x3fe6...) at many exponents, a pseudo-random spread of
// positive doubles, both sides of the borders around 1, and the special
// cases (zero, subnormal, negative, non-finite).
void log_arguments(std::vector<double> &x) {
    std::uint64_t s = 0x2545f4914f6cdd1du;
    for (int e = -1022; e <= 1023; e += 7)
        for (int j = 0; j < 128; ++j) {
            const std::uint64_t m = (static_cast<std::uint64_t>(j) << 45) ^ (xorshift(s) >> 19);
            std::uint64_t b = (kOff + m);
            double z;
            std::memcpy(&z, &b, sizeof z);
            x.push_back(std::ldexp(z, e));
        }
    for (int k = 0; k < 8192; ++k) x.push_back(std::exp((unit(s) - 0.5) * 1400.0));
    for (int k = 0; k < 4096; ++k) x.push_back(0.8 + 0.4 * unit(s));
    // near 1, where the polynomial in x - 1 is taken: across the range, and
    // within a few units of 2^-30 .. 2^-52 of 1 on both sides
    for (int k = 0; k < 4096; ++k) x.push_back(0.9375 + 0.127 * unit(s));
    for (int e = 30; e <= 52; ++e)
        for (int j = 1; j <= 16; ++j) {
            x.push_back(1.0 + std::ldexp(static_cast<double>(j) * (1.0 + unit(s)), -e));
            x.push_back(1.0 - std::ldexp(static_cast<double>(j) * (1.0 + unit(s)), -e - 1));
        }
    const double lo = 1.0 - 0x1p-4, hi = 1.0 + 0x1.09p-4;
    for (double v : {lo, std::nextafter(lo, 0.0), hi, std::nextafter(hi, 0.0),
                     std::nextafter(hi, 2.0), 1.0, 0.0, -0.0, 0x1p-1074, 0x1p-1022,
                     0x1.fffffffffffffp-1023, 0x1.fffffffffffffp1023, -1.0, HUGE_VAL, -HUGE_VAL,
                     std::nan(""), 1.0000000116860974e-07})
        x.push_back(v);
    while (x.size() < 30000) {
        const std::uint64_t b = xorshift(s);
        double v;
        std::memcpy(&v, &b, sizeof v);
        x.push_back(v);
    }
}

bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Kernel = void (*)(std::ptrdiff_t, const double *, double *);


Outcome check(Kernel kernel, void (*arguments)(std::vector<double> &), double (*ref)(double)) {
    try {
        std::vector<double> x;
        arguments(x);
        std::vector<double> y(x.size());
        kernel(static_cast<std::ptrdiff_t>(x.size()), x.data(), y.data());
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!bits_equal(y[i], ref(x[i]))) return kDiffers;
        return kAgrees;
    } catch (...) {
        return kUntried;
    }
}
#endif

double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }

// One function of the family: its four-lane kernel, the arguments of its
// check and the library's function, with the outcome of the check once made.
struct Batch {
#ifdef QV_BATCH_AVX2
    Kernel kernel;
    void (*arguments)(std::vector<double> &);
#endif
    double (*ref)(double);
    std::atomic<int> state{kUntried};
};

#ifdef QV_BATCH_AVX2
Batch exp_fn{exp_avx2, exp_arguments, libm_exp};
Batch log_fn{log_avx2, log_arguments, libm_log};
Batch log_runs_fn{log_runs_avx2, log_arguments, libm_log};
#else
Batch exp_fn{libm_exp};
Batch log_fn{libm_log};
Batch log_runs_fn{libm_log};
#endif

Outcome outcome(const Batch &f) {
#ifdef QV_BATCH_AVX2
    return have_avx2_fma() ? check(f.kernel, f.arguments, f.ref) : kDiffers;
#else
    (void)f;
    return kDiffers;
#endif
}

// The outcome of the first check that could be made, kept for the process.
// (Two threads may both run the check the first time; it is a pure
// computation with one possible result.)
bool vectorised(Batch &f) {
    int s = f.state.load(std::memory_order_acquire);
    if (s == kUntried) {
        s = outcome(f);
        if (s != kUntried) f.state.store(s, std::memory_order_release);
    }
    return s == kAgrees;
}

void run(Batch &f, index_t n, const double *x, double *y) {
#ifdef QV_BATCH_AVX2
    if (vectorised(f)) {
        f.kernel(n, x, y);
        return;
    }
#endif
    for (index_t i = 0; i < n; ++i) y[i] = f.ref(x[i]);
}

}  // namespace

bool exp_batch_selfcheck() { return outcome(exp_fn) == kAgrees; }
bool log_batch_selfcheck() { return outcome(log_fn) == kAgrees; }
bool exp_batch_vectorised() { return vectorised(exp_fn); }
bool log_batch_vectorised() { return vectorised(log_fn); }
void exp_batch(index_t n, const double *x, double *y) { run(exp_fn, n, x, y); }
void log_batch(index_t n, const double *x, double *y) { run(log_fn, n, x, y); }
void log_batch_runs(index_t n, const double *x, double *y) { run(log_runs_fn, n, x, y); }
bool log_batch_runs_selfcheck() { return outcome(log_runs_fn) == kAgrees; }
bool log_batch_runs_vectorised() { return vectorised(log_runs_fn); }

}  // namespace qv
