#pragma once
// The two logistic functions every network pass shares: a 4097-entry lookup
// table with linear interpolation over [-8, 8], and an eight-wide evaluation
// built on the Cephes single-precision exponential.

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define ORVANE_AVX2 1
#endif

namespace orvane {

inline constexpr std::size_t SIGMOID_TABLE_SIZE = 4097;

// Entry k holds the logistic of k/256 - 8. Filled when the library is loaded;
// referencing it from `table_sigmoid` keeps the filling code in every binary
// that evaluates a network.
extern float SIGMOID_TABLE[SIGMOID_TABLE_SIZE];

// 1 at and above 8, 0 at and below -8 (and for NaN), interpolated in between.
inline float table_sigmoid(float x) {
    if (x >= 8.0f) return 1.0f;
    if (!(x > -8.0f)) return 0.0f;
    const float u = (x + 8.0f) * 256.0f;
    // Just below 8 the sum x + 8 can round up to 16; the last interval then
    // interpolates to its end rather than reading past the table.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(u), SIGMOID_TABLE_SIZE - 2);
    const float f = u - static_cast<float>(i);
    const float lo = SIGMOID_TABLE[i];
    return std::fma(f, SIGMOID_TABLE[i + 1] - lo, lo);
}

// 1 / (1 + exp(-x)) for eight values, no cut-off.
void exp_sigmoid8(const float* x, float* out);

namespace sigmoid_detail {

inline constexpr float EXP_HI = 88.3762626647949f;
inline constexpr float LOG2EF = 1.44269504088896341f;
inline constexpr float EXP_C1 = 0.693359375f;
inline constexpr float EXP_C2 = -2.12194440e-4f;
inline constexpr float EXP_P0 = 1.9875691500e-4f;
inline constexpr float EXP_P1 = 1.3981999507e-3f;
inline constexpr float EXP_P2 = 8.3334519073e-3f;
inline constexpr float EXP_P3 = 4.1665795894e-2f;
inline constexpr float EXP_P4 = 1.6666665459e-1f;
inline constexpr float EXP_P5 = 0.5f;

// Scalar twin of the vector code, used by the portable build.
inline float cephes_exp(float y) {
    y = std::min(std::max(y, -EXP_HI), EXP_HI);
    const float n = std::floor(y * LOG2EF + 0.5f);
    float r = y - n * EXP_C1;
    r = r - n * EXP_C2;
    float p = EXP_P0 * r + EXP_P1;
    p = p * r + EXP_P2;
    p = p * r + EXP_P3;
    p = p * r + EXP_P4;
    p = p * r + EXP_P5;
    const float e = p * (r * r) + r + 1.0f;
    return std::ldexp(e, static_cast<int>(n));
}

}  // namespace sigmoid_detail

#ifdef ORVANE_AVX2
// N groups of eight in lockstep: each step is applied to every group before
// the next, so the long dependency chain of one group overlaps the others.
// Every lane gets the same arithmetic as the single-group call.
template <int N>
inline void exp_sigmoid8_groups(__m256 (&v)[N]) {
    using namespace sigmoid_detail;
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 n[N], r[N], p[N];
    for (int g = 0; g < N; ++g) {
        __m256 y = _mm256_sub_ps(_mm256_setzero_ps(), v[g]);
        y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-EXP_HI)), _mm256_set1_ps(EXP_HI));
        n[g] = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(y, _mm256_set1_ps(LOG2EF)), _mm256_set1_ps(0.5f)));
        r[g] = _mm256_sub_ps(y, _mm256_mul_ps(n[g], _mm256_set1_ps(EXP_C1)));
    }
    for (int g = 0; g < N; ++g) r[g] = _mm256_sub_ps(r[g], _mm256_mul_ps(n[g], _mm256_set1_ps(EXP_C2)));
    for (int g = 0; g < N; ++g)
        p[g] = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(EXP_P0), r[g]), _mm256_set1_ps(EXP_P1));
    for (int g = 0; g < N; ++g) p[g] = _mm256_add_ps(_mm256_mul_ps(p[g], r[g]), _mm256_set1_ps(EXP_P2));
    for (int g = 0; g < N; ++g) p[g] = _mm256_add_ps(_mm256_mul_ps(p[g], r[g]), _mm256_set1_ps(EXP_P3));
    for (int g = 0; g < N; ++g) p[g] = _mm256_add_ps(_mm256_mul_ps(p[g], r[g]), _mm256_set1_ps(EXP_P4));
    for (int g = 0; g < N; ++g) p[g] = _mm256_add_ps(_mm256_mul_ps(p[g], r[g]), _mm256_set1_ps(EXP_P5));
    for (int g = 0; g < N; ++g) {
        __m256 e = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p[g], _mm256_mul_ps(r[g], r[g])), r[g]), one);
        const __m256i pow2n = _mm256_slli_epi32(
            _mm256_add_epi32(_mm256_cvttps_epi32(n[g]), _mm256_set1_epi32(127)), 23);
        e = _mm256_mul_ps(e, _mm256_castsi256_ps(pow2n));
        p[g] = _mm256_add_ps(one, e);  // d = 1 + exp(-x)
    }
    for (int g = 0; g < N; ++g) {
        const __m256 s = _mm256_rcp_ps(p[g]);
        v[g] = _mm256_sub_ps(_mm256_add_ps(s, s), _mm256_mul_ps(s, _mm256_mul_ps(s, p[g])));
    }
}

inline __m256 exp_sigmoid8(__m256 x) {
    __m256 v[1] = {x};
    exp_sigmoid8_groups<1>(v);
    return v[0];
}
#endif

}  // namespace orvane
