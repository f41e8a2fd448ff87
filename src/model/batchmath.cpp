// Four-lane exponential with the operations of the platform's exp(); see
// batchmath.h.
#include "model/batchmath.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QV_BATCH_AVX2 1
#endif

namespace qv {
namespace {

// Outcomes of a check: the kernel agrees, disagrees, or could not be tried
// (no memory for the arguments; then it is tried again at the next call).
enum Outcome : int { kUntried = 0, kAgrees = 1, kDiffers = 2 };

#ifdef QV_BATCH_AVX2
// 2^(i/128) = scale_i (1 + tail_i): entry 2i holds the bits of tail_i, entry
// 2i+1 the bits of scale_i less i << 45 (the exponent field then takes k/128's
// integer part by one integer addition).
alignas(32) const std::uint64_t kTable[256] = {
    0x0000000000000000u, 0x3ff0000000000000u, 0x3c9b3b4f1a88bf6eu, 0x3feff63da9fb3335u,
    0xbc7160139cd8dc5du, 0x3fefec9a3e778061u, 0xbc905e7a108766d1u, 0x3fefe315e86e7f85u,
    0x3c8cd2523567f613u, 0x3fefd9b0d3158574u, 0xbc8bce8023f98efau, 0x3fefd06b29ddf6deu,
    0x3c60f74e61e6c861u, 0x3fefc74518759bc8u, 0x3c90a3e45b33d399u, 0x3fefbe3ecac6f383u,
    0x3c979aa65d837b6du, 0x3fefb5586cf9890fu, 0x3c8eb51a92fdeffcu, 0x3fefac922b7247f7u,
    0x3c3ebe3d702f9cd1u, 0x3fefa3ec32d3d1a2u, 0xbc6a033489906e0bu, 0x3fef9b66affed31bu,
    0xbc9556522a2fbd0eu, 0x3fef9301d0125b51u, 0xbc5080ef8c4eea55u, 0x3fef8abdc06c31ccu,
    0xbc91c923b9d5f416u, 0x3fef829aaea92de0u, 0x3c80d3e3e95c55afu, 0x3fef7a98c8a58e51u,
    0xbc801b15eaa59348u, 0x3fef72b83c7d517bu, 0xbc8f1ff055de323du, 0x3fef6af9388c8deau,
    0x3c8b898c3f1353bfu, 0x3fef635beb6fcb75u, 0xbc96d99c7611eb26u, 0x3fef5be084045cd4u,
    0x3c9aecf73e3a2f60u, 0x3fef54873168b9aau, 0xbc8fe782cb86389du, 0x3fef4d5022fcd91du,
    0x3c8a6f4144a6c38du, 0x3fef463b88628cd6u, 0x3c807a05b0e4047du, 0x3fef3f49917ddc96u,
    0x3c968efde3a8a894u, 0x3fef387a6e756238u, 0x3c875e18f274487du, 0x3fef31ce4fb2a63fu,
    0x3c80472b981fe7f2u, 0x3fef2b4565e27cddu, 0xbc96b87b3f71085eu, 0x3fef24dfe1f56381u,
    0x3c82f7e16d09ab31u, 0x3fef1e9df51fdee1u, 0xbc3d219b1a6fbffau, 0x3fef187fd0dad990u,
    0x3c8b3782720c0ab4u, 0x3fef1285a6e4030bu, 0x3c6e149289cecb8fu, 0x3fef0cafa93e2f56u,
    0x3c834d754db0abb6u, 0x3fef06fe0a31b715u, 0x3c864201e2ac744cu, 0x3fef0170fc4cd831u,
    0x3c8fdd395dd3f84au, 0x3feefc08b26416ffu, 0xbc86a3803b8e5b04u, 0x3feef6c55f929ff1u,
    0xbc924aedcc4b5068u, 0x3feef1a7373aa9cbu, 0xbc9907f81b512d8eu, 0x3feeecae6d05d866u,
    0xbc71d1e83e9436d2u, 0x3feee7db34e59ff7u, 0xbc991919b3ce1b15u, 0x3feee32dc313a8e5u,
    0x3c859f48a72a4c6du, 0x3feedea64c123422u, 0xbc9312607a28698au, 0x3feeda4504ac801cu,
    0xbc58a78f4817895bu, 0x3feed60a21f72e2au, 0xbc7c2c9b67499a1bu, 0x3feed1f5d950a897u,
    0x3c4363ed60c2ac11u, 0x3feece086061892du, 0x3c9666093b0664efu, 0x3feeca41ed1d0057u,
    0x3c6ecce1daa10379u, 0x3feec6a2b5c13cd0u, 0x3c93ff8e3f0f1230u, 0x3feec32af0d7d3deu,
    0x3c7690cebb7aafb0u, 0x3feebfdad5362a27u, 0x3c931dbdeb54e077u, 0x3feebcb299fddd0du,
    0xbc8f94340071a38eu, 0x3feeb9b2769d2ca7u, 0xbc87deccdc93a349u, 0x3feeb6daa2cf6642u,
    0xbc78dec6bd0f385fu, 0x3feeb42b569d4f82u, 0xbc861246ec7b5cf6u, 0x3feeb1a4ca5d920fu,
    0x3c93350518fdd78eu, 0x3feeaf4736b527dau, 0x3c7b98b72f8a9b05u, 0x3feead12d497c7fdu,
    0x3c9063e1e21c5409u, 0x3feeab07dd485429u, 0x3c34c7855019c6eau, 0x3feea9268a5946b7u,
    0x3c9432e62b64c035u, 0x3feea76f15ad2148u, 0xbc8ce44a6199769fu, 0x3feea5e1b976dc09u,
    0xbc8c33c53bef4da8u, 0x3feea47eb03a5585u, 0xbc845378892be9aeu, 0x3feea34634ccc320u,
    0xbc93cedd78565858u, 0x3feea23882552225u, 0x3c5710aa807e1964u, 0x3feea155d44ca973u,
    0xbc93b3efbf5e2228u, 0x3feea09e667f3bcdu, 0xbc6a12ad8734b982u, 0x3feea012750bdabfu,
    0xbc6367efb86da9eeu, 0x3fee9fb23c651a2fu, 0xbc80dc3d54e08851u, 0x3fee9f7df9519484u,
    0xbc781f647e5a3ecfu, 0x3fee9f75e8ec5f74u, 0xbc86ee4ac08b7db0u, 0x3fee9f9a48a58174u,
    0xbc8619321e55e68au, 0x3fee9feb564267c9u, 0x3c909ccb5e09d4d3u, 0x3feea0694fde5d3fu,
    0xbc7b32dcb94da51du, 0x3feea11473eb0187u, 0x3c94ecfd5467c06bu, 0x3feea1ed0130c132u,
    0x3c65ebe1abd66c55u, 0x3feea2f336cf4e62u, 0xbc88a1c52fb3cf42u, 0x3feea427543e1a12u,
    0xbc9369b6f13b3734u, 0x3feea589994cce13u, 0xbc805e843a19ff1eu, 0x3feea71a4623c7adu,
    0xbc94d450d872576eu, 0x3feea8d99b4492edu, 0x3c90ad675b0e8a00u, 0x3feeaac7d98a6699u,
    0x3c8db72fc1f0eab4u, 0x3feeace5422aa0dbu, 0xbc65b6609cc5e7ffu, 0x3feeaf3216b5448cu,
    0x3c7bf68359f35f44u, 0x3feeb1ae99157736u, 0xbc93091fa71e3d83u, 0x3feeb45b0b91ffc6u,
    0xbc5da9b88b6c1e29u, 0x3feeb737b0cdc5e5u, 0xbc6c23f97c90b959u, 0x3feeba44cbc8520fu,
    0xbc92434322f4f9aau, 0x3feebd829fde4e50u, 0xbc85ca6cd7668e4bu, 0x3feec0f170ca07bau,
    0x3c71affc2b91ce27u, 0x3feec49182a3f090u, 0x3c6dd235e10a73bbu, 0x3feec86319e32323u,
    0xbc87c50422622263u, 0x3feecc667b5de565u, 0x3c8b1c86e3e231d5u, 0x3feed09bec4a2d33u,
    0xbc91bbd1d3bcbb15u, 0x3feed503b23e255du, 0x3c90cc319cee31d2u, 0x3feed99e1330b358u,
    0x3c8469846e735ab3u, 0x3feede6b5579fdbfu, 0xbc82dfcd978e9db4u, 0x3feee36bbfd3f37au,
    0x3c8c1a7792cb3387u, 0x3feee89f995ad3adu, 0xbc907b8f4ad1d9fau, 0x3feeee07298db666u,
    0xbc55c3d956dcaebau, 0x3feef3a2b84f15fbu, 0xbc90a40e3da6f640u, 0x3feef9728de5593au,
    0xbc68d6f438ad9334u, 0x3feeff76f2fb5e47u, 0xbc91eee26b588a35u, 0x3fef05b030a1064au,
    0x3c74ffd70a5fddcdu, 0x3fef0c1e904bc1d2u, 0xbc91bdfbfa9298acu, 0x3fef12c25bd71e09u,
    0x3c736eae30af0cb3u, 0x3fef199bdd85529cu, 0x3c8ee3325c9ffd94u, 0x3fef20ab5fffd07au,
    0x3c84e08fd10959acu, 0x3fef27f12e57d14bu, 0x3c63cdaf384e1a67u, 0x3fef2f6d9406e7b5u,
    0x3c676b2c6c921968u, 0x3fef3720dcef9069u, 0xbc808a1883ccb5d2u, 0x3fef3f0b555dc3fau,
    0xbc8fad5d3ffffa6fu, 0x3fef472d4a07897cu, 0xbc900dae3875a949u, 0x3fef4f87080d89f2u,
    0x3c74a385a63d07a7u, 0x3fef5818dcfba487u, 0xbc82919e2040220fu, 0x3fef60e316c98398u,
    0x3c8e5a50d5c192acu, 0x3fef69e603db3285u, 0x3c843a59ac016b4bu, 0x3fef7321f301b460u,
    0xbc82d52107b43e1fu, 0x3fef7c97337b9b5fu, 0xbc892ab93b470dc9u, 0x3fef864614f5a129u,
    0x3c74b604603a88d3u, 0x3fef902ee78b3ff6u, 0x3c83c5ec519d7271u, 0x3fef9a51fbc74c83u,
    0xbc8ff7128fd391f0u, 0x3fefa4afa2a490dau, 0xbc8dae98e223747du, 0x3fefaf482d8e67f1u,
    0x3c8ec3bc41aa2008u, 0x3fefba1bee615a27u, 0x3c842b94c3a9eb32u, 0x3fefc52b376bba97u,
    0x3c8a64a931d185eeu, 0x3fefd0765b6e4540u, 0xbc8e37bae43be3edu, 0x3fefdbfdad9cbe14u,
    0x3c77893b4d91cd9du, 0x3fefe7c1819e90d8u, 0x3c5305c14160cc89u, 0x3feff3c22b8f71f1u,
};

constexpr std::uint64_t kInvLn2N = 0x40671547652b82feu;    // 128 / ln 2
constexpr std::uint64_t kNegLn2HiN = 0xbf762e42fefa0000u;  // -ln 2 / 128, leading bits
constexpr std::uint64_t kNegLn2LoN = 0xbd0cf79abc9e3b3au;  // -ln 2 / 128, the rest
constexpr std::uint64_t kShift = 0x4338000000000000u;      // 1.5 * 2^52
constexpr std::uint64_t kC2 = 0x3fdffffffffffdbdu;
constexpr std::uint64_t kC3 = 0x3fc555555555543cu;
constexpr std::uint64_t kC4 = 0x3fa55555cf172b91u;
constexpr std::uint64_t kC5 = 0x3f81111167a4d017u;

// The arguments below this bound have exp() = +0.0.
constexpr double kUnderflow = -746.0;

inline double scalar_exp(double x) { return x < kUnderflow ? +0.0 : std::exp(x); }

__attribute__((target("avx2,fma"))) inline __m256d bits4(std::uint64_t b) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(b)));
}

// The table pairs (entries idx and idx + 1, idx even) of four lanes: first
// and second entries as two vectors.  Four 16-byte loads, which are faster
// here than two gathers.
__attribute__((target("avx2,fma"))) inline void pairs(const long long *tab, __m256i idx,
                                                       __m256d &first, __m256d &second) {
    alignas(32) long long at[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(at), idx);
    const double *t = reinterpret_cast<const double *>(tab);
    const __m128d e0 = _mm_loadu_pd(t + at[0]), e1 = _mm_loadu_pd(t + at[1]);
    const __m128d e2 = _mm_loadu_pd(t + at[2]), e3 = _mm_loadu_pd(t + at[3]);
    const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(e0), e2, 1);
    const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(e1), e3, 1);
    first = _mm256_unpacklo_pd(p02, p13);
    second = _mm256_unpackhi_pd(p02, p13);
}

// Lanes with 2^-54 <= |x| < 512 (biased exponent 0x3c9 .. 0x407) take the
// table path; the others are redone by scalar_exp().
__attribute__((target("avx2,fma"))) void exp_avx2(std::ptrdiff_t n, const double *x,
                                                   double *y) {
    const __m256d invln2n = bits4(kInvLn2N), negln2hin = bits4(kNegLn2HiN);
    const __m256d negln2lon = bits4(kNegLn2LoN), shift = bits4(kShift);
    const __m256d c2 = bits4(kC2), c3 = bits4(kC3), c4 = bits4(kC4), c5 = bits4(kC5);
    const __m256i expmask = _mm256_set1_epi64x(0x7ff), lo = _mm256_set1_epi64x(0x3c9 - 1);
    const __m256i hi = _mm256_set1_epi64x(0x408), idxmask = _mm256_set1_epi64x(0x7f);
    const long long *tab = reinterpret_cast<const long long *>(kTable);
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d vx = _mm256_loadu_pd(x + i);
        const __m256i abstop =
            _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(vx), 52), expmask);
        const __m256i fast = _mm256_and_si256(_mm256_cmpgt_epi64(abstop, lo),
                                              _mm256_cmpgt_epi64(hi, abstop));
        const __m256d z = _mm256_fmadd_pd(vx, invln2n, shift);
        const __m256i ki = _mm256_castpd_si256(z);
        const __m256d kd = _mm256_sub_pd(z, shift);
        __m256d r = _mm256_fmadd_pd(kd, negln2hin, vx);
        r = _mm256_fmadd_pd(kd, negln2lon, r);
        const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, idxmask), 1);
        const __m256i top = _mm256_slli_epi64(ki, 45);
        __m256d tail, scalebits;
        pairs(tab, idx, tail, scalebits);
        const __m256i sbits = _mm256_add_epi64(_mm256_castpd_si256(scalebits), top);
        const __m256d p23 = _mm256_fmadd_pd(r, c3, c2);
        const __m256d t0 = _mm256_add_pd(r, tail);
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d p45 = _mm256_fmadd_pd(r, c5, c4);
        const __m256d a = _mm256_fmadd_pd(p23, r2, t0);
        const __m256d r4 = _mm256_mul_pd(r2, r2);
        const __m256d tmp = _mm256_fmadd_pd(r4, p45, a);
        const __m256d scale = _mm256_castsi256_pd(sbits);
        _mm256_storeu_pd(y + i, _mm256_fmadd_pd(scale, tmp, scale));
        const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(fast));
        if (ok != 0xf) {
            double xs[4];
            _mm256_storeu_pd(xs, vx);
            for (int j = 0; j < 4; ++j)
                if (!(ok & (1 << j))) y[i + j] = scalar_exp(xs[j]);
        }
    }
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
__attribute__((target("avx2,fma"), always_inline)) inline __m256d log_table4(__m256d vx, __m256i ix) {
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
        _mm256_storeu_pd(y + i, log_table4(vx, ix));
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
