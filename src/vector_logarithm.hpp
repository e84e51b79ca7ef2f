// Eight logarithms at a time, each equal to the C library's logf bit for bit (see
// logarithm.hpp), as inline kernels for the loops that take logarithms among other work.
//
// The C library's logf (glibc on x86-64 since 2.27, an algorithm of Arm's optimized-routines):
// for x = 2^k · z with z in [0x3f330000, 2 · 0x3f330000) as float bits, the table entry i (bits
// 19 to 22 of the offset bits) holds 1/c and ln c for a c near the middle of z's subinterval, and
//   ln x ≈ ln c + k ln 2 + r + A0 r^4 + A1 r^3 + A2 r^2,   r = z/c − 1,
// evaluated in double precision and rounded to float once, in the order of its FMA build:
//   r = fma(z, 1/c, −1), y0 = fma(k, ln 2, ln c), p = fma(r, A1, A2), t = r + y0,
//   p = fma(r², A0, p), y = fma(r², p, t).
// Both forms below perform exactly these IEEE operations in every lane and differ only in how
// the lanes are grouped into registers and how the table is read, so they give the same bits.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace vk::vector_logarithm {

struct Centre {
    double inverse;  // 1/c
    double log;      // ln c
};
// The pairs as the AVX2 form loads them, one 16-byte load per lane.
alignas(64) inline constexpr Centre kCentres[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
inline constexpr double kA0 = -0x1.00ea348b88334p-2;
inline constexpr double kA1 = 0x1.5575b0be00b6ap-2;
inline constexpr double kA2 = -0x1.ffffef20a4123p-2;
inline constexpr std::int32_t kOffset = 0x3f330000;

// The table as the AVX-512 permutes read it: 1/c and ln c each as 16 doubles.
struct Table {
    alignas(64) double inverse[16];
    alignas(64) double log[16];
};
constexpr Table make_table() {
    Table table{};
    for (int i = 0; i < 16; ++i) {
        table.inverse[i] = kCentres[i].inverse;
        table.log[i] = kCentres[i].log;
    }
    return table;
}
inline constexpr Table kTable = make_table();

// The parts of eight floats that the algorithm works on: the table entry, the exponent k and z
// (as float bits), and the mask of the lanes it does not cover (zero, subnormal, negative,
// infinite or NaN inputs), which the caller computes with logf itself.
struct Split {
    __m256i entry;
    __m256i k;
    __m256 z;
    int special;
};

__attribute__((target("avx2,fma"), always_inline)) inline Split split(__m256i bits) {
    const __m256i above_smallest = _mm256_sub_epi32(bits, _mm256_set1_epi32(0x00800000));
    const __m256i normal_span = _mm256_set1_epi32(0x7f800000 - 0x00800000);
    // Unsigned above_smallest >= normal_span: not a positive normal float.
    const __m256i outside =
        _mm256_cmpeq_epi32(_mm256_max_epu32(above_smallest, normal_span), above_smallest);
    const __m256i shifted = _mm256_sub_epi32(bits, _mm256_set1_epi32(kOffset));
    Split s;
    s.special = _mm256_movemask_ps(_mm256_castsi256_ps(outside));
    s.entry = _mm256_and_si256(_mm256_srli_epi32(shifted, 19), _mm256_set1_epi32(15));
    s.k = _mm256_srai_epi32(shifted, 23);
    s.z = _mm256_castsi256_ps(_mm256_sub_epi32(
        bits, _mm256_and_si256(shifted, _mm256_set1_epi32(static_cast<int>(0xff800000u)))));
    return s;
}

// Four lanes of the polynomial from z, k and the entry's 1/c and ln c.
__attribute__((target("avx2,fma"), always_inline)) inline __m128 polynomial_four(
    __m128 z_float, __m128i k, __m256d inverse_centre, __m256d log_centre) {
    const __m256d z = _mm256_cvtps_pd(z_float);
    const __m256d r = _mm256_fmadd_pd(z, inverse_centre, _mm256_set1_pd(-1.0));
    const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), _mm256_set1_pd(kLn2), log_centre);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d t = _mm256_add_pd(r, y0);
    __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(kA1), _mm256_set1_pd(kA2));
    p = _mm256_fmadd_pd(r2, _mm256_set1_pd(kA0), p);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(r2, p, t));
}

// The pairs (1/c, ln c) of four lanes, from the lanes' float bits in memory: the entry's byte
// offset is computed in general registers (within the table for any bits, so that the lanes left
// to the caller read a real entry too). (Loads by offsets that the vector unit computes, which
// then travel to the general registers lane by lane, AVX2 gathers and register permutes of the
// table all took 40 to 80 % longer per logarithm on AMD Zen 5.)
__attribute__((target("avx2,fma"), always_inline)) inline void load_pairs(const float* inputs,
                                                                          __m256d& inverse_centre,
                                                                          __m256d& log_centre) {
    const char* table = reinterpret_cast<const char*>(kCentres);
    const auto pair = [&](int lane) {
        std::uint32_t bits;
        std::memcpy(&bits, inputs + lane, sizeof bits);
        const std::uint32_t offset = ((bits - static_cast<std::uint32_t>(kOffset)) >> 15) & 0xf0u;
        return reinterpret_cast<const double*>(table + offset);
    };
    const __m256d first_third =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(pair(0))), _mm_load_pd(pair(2)), 1);
    const __m256d second_fourth =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(pair(1))), _mm_load_pd(pair(3)), 1);
    inverse_centre = _mm256_unpacklo_pd(first_third, second_fourth);
    log_centre = _mm256_unpackhi_pd(first_third, second_fourth);
}

// Eight logarithms with AVX2 and FMA, of the eight floats at `inputs` (whose bits s was split
// from); the lanes of s.special are left to the caller.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 log_eight_avx2(
    const Split& s, const float* inputs) {
    __m256d inverse_low, log_low, inverse_high, log_high;
    load_pairs(inputs, inverse_low, log_low);
    load_pairs(inputs + 4, inverse_high, log_high);
    const __m128 low = polynomial_four(_mm256_castps256_ps128(s.z), _mm256_castsi256_si128(s.k),
                                       inverse_low, log_low);
    const __m128 high = polynomial_four(_mm256_extractf128_ps(s.z, 1),
                                        _mm256_extracti128_si256(s.k, 1), inverse_high, log_high);
    return _mm256_set_m128(high, low);
}

// Eight logarithms with AVX-512 F: the eight lanes in one register of doubles, the table read by
// one two-register permute each for 1/c and ln c. The same operations as log_eight_avx2 in every
// lane. (The conversions are the zero-masked forms with every lane selected: the unmasked
// intrinsics read an undefined register that GCC 12 warns about.)
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m256 log_eight_avx512(
    const Split& s, const float* /*inputs*/) {
    const __m512i entry = _mm512_maskz_cvtepu32_epi64(0xff, s.entry);
    const __m512d inverse_centre = _mm512_permutex2var_pd(_mm512_load_pd(kTable.inverse), entry,
                                                          _mm512_load_pd(kTable.inverse + 8));
    const __m512d log_centre =
        _mm512_permutex2var_pd(_mm512_load_pd(kTable.log), entry, _mm512_load_pd(kTable.log + 8));
    const __m512d z = _mm512_maskz_cvtps_pd(0xff, s.z);
    const __m512d r = _mm512_fmadd_pd(z, inverse_centre, _mm512_set1_pd(-1.0));
    const __m512d y0 =
        _mm512_fmadd_pd(_mm512_maskz_cvtepi32_pd(0xff, s.k), _mm512_set1_pd(kLn2), log_centre);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d t = _mm512_add_pd(r, y0);
    __m512d p = _mm512_fmadd_pd(r, _mm512_set1_pd(kA1), _mm512_set1_pd(kA2));
    p = _mm512_fmadd_pd(r2, _mm512_set1_pd(kA0), p);
    return _mm512_maskz_cvtpd_ps(0xff, _mm512_fmadd_pd(r2, p, t));
}

}  // namespace vk::vector_logarithm
