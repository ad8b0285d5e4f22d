#pragma once
// Inner loops shared by the forward passes of NeuralNetwork. Every pass goes
// through the same functions, so a vector gives the same bits whichever pass
// evaluates it.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "network.h"
#include "sigmoid.h"

namespace orvane::network_detail {

// One input that contributes to the hidden sums: its index and the value its
// column is scaled by.
struct InputTerm {
    uint32_t index;
    float value;
};

// n elements on the stack up to N, otherwise on the heap for this call.
template <class T, std::size_t N>
class LocalBuffer {
public:
    explicit LocalBuffer(std::size_t n) {
        if (n > N) {
            heap_.reset(new T[n]);
            data_ = heap_.get();
        }
    }
    LocalBuffer(const LocalBuffer&) = delete;
    LocalBuffer& operator=(const LocalBuffer&) = delete;
    T* data() { return data_; }

private:
    alignas(32) std::array<T, N> local_;
    std::unique_ptr<T[]> heap_;
    T* data_ = local_.data();
};

inline constexpr std::size_t LOCAL_HIDDEN = 512;
inline constexpr std::size_t LOCAL_INPUTS = 512;
using HiddenBuffer = LocalBuffer<float, LOCAL_HIDDEN>;
using TermBuffer = LocalBuffer<InputTerm, LOCAL_INPUTS>;

// Lists the non-zero inputs in increasing index order; `out` holds n entries.
inline std::size_t gather_nonzero(const float* x, std::size_t n, InputTerm* out) {
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef ORVANE_AVX2
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), zero, _CMP_NEQ_UQ)));
        while (mask != 0) {
            const unsigned b = static_cast<unsigned>(std::countr_zero(mask));
            out[count++] = {static_cast<uint32_t>(i + b), x[i + b]};
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i)
        if (x[i] != 0.0f) out[count++] = {static_cast<uint32_t>(i), x[i]};
    return count;
}

// Lists the inputs whose difference from the base is non-zero, with that
// difference; `out` holds n entries.
inline std::size_t gather_differences(const float* x, const float* base, std::size_t n, InputTerm* out) {
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef ORVANE_AVX2
    const __m256 zero = _mm256_setzero_ps();
    alignas(32) float d[8];
    for (; i + 8 <= n; i += 8) {
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(base + i));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(diff, zero, _CMP_NEQ_UQ)));
        if (mask == 0) continue;
        _mm256_store_ps(d, diff);
        while (mask != 0) {
            const unsigned b = static_cast<unsigned>(std::countr_zero(mask));
            out[count++] = {static_cast<uint32_t>(i + b), d[b]};
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i) {
        const float d = x[i] - base[i];
        if (d != 0.0f) out[count++] = {static_cast<uint32_t>(i), d};
    }
    return count;
}

#ifdef ORVANE_AVX2
// R x 8 hidden sums held in registers while every term's column slice is
// added, one fused multiply-add per unit and term, terms in list order.
template <int R>
inline void add_columns_block(float* h, const float* columns, std::size_t nh, const InputTerm* terms,
                              std::size_t count) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_loadu_ps(h + 8 * r);
    for (std::size_t e = 0; e < count; ++e) {
        const float* col = columns + static_cast<std::size_t>(terms[e].index) * nh;
        const __m256 v = _mm256_set1_ps(terms[e].value);
        for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(v, _mm256_loadu_ps(col + 8 * r), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(h + 8 * r, acc[r]);
}
#endif

// h[j] += value * T[index * nh + j] for every term, as fused multiply-adds in
// term order. T is the input-major copy of the hidden weights.
inline void add_columns(float* h, const float* transposed, std::size_t nh, const InputTerm* terms,
                        std::size_t count) {
    std::size_t j = 0;
#ifdef ORVANE_AVX2
    for (; nh - j >= 64; j += 64) add_columns_block<8>(h + j, transposed + j, nh, terms, count);
    if (nh - j >= 32) { add_columns_block<4>(h + j, transposed + j, nh, terms, count); j += 32; }
    if (nh - j >= 16) { add_columns_block<2>(h + j, transposed + j, nh, terms, count); j += 16; }
    if (nh - j >= 8) { add_columns_block<1>(h + j, transposed + j, nh, terms, count); j += 8; }
#endif
    if (j == nh) return;
    for (std::size_t e = 0; e < count; ++e) {
        const float* col = transposed + static_cast<std::size_t>(terms[e].index) * nh;
        const float v = terms[e].value;
        for (std::size_t u = j; u < nh; ++u) h[u] = std::fma(v, col[u], h[u]);
    }
}

#ifdef ORVANE_AVX2
inline float horizontal_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
    return _mm_cvtss_f32(s);
}
#endif

// Hidden sums -> activations -> the five outputs. The full groups of eight
// units go through exp_sigmoid8, the rest through table_sigmoid; each output
// sums eight-wide partial products, then the remainder, then its bias.
inline Probs activate_and_output(const float* h, const float* output_weights, std::size_t nh) {
    constexpr int K = NeuralNetwork::N_OUTPUTS;
    const std::size_t row = nh + 1;
    const std::size_t full = nh - nh % 8;
    std::array<float, K> sums{};
#ifdef ORVANE_AVX2
    __m256 acc[K];
    for (int k = 0; k < K; ++k) acc[k] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < full; j += 8) {
        const __m256 a = exp_sigmoid8(_mm256_loadu_ps(h + j));
        for (int k = 0; k < K; ++k)
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(a, _mm256_loadu_ps(output_weights + k * row + j)));
    }
    for (int k = 0; k < K; ++k) sums[k] = horizontal_sum(acc[k]);
#else
    std::array<std::array<float, 8>, K> acc{};
    float a[8];
    for (std::size_t j = 0; j < full; j += 8) {
        exp_sigmoid8(h + j, a);
        for (int k = 0; k < K; ++k)
            for (int l = 0; l < 8; ++l) acc[k][l] = acc[k][l] + a[l] * output_weights[k * row + j + l];
    }
    for (int k = 0; k < K; ++k) {
        float s = 0.0f;
        for (int l = 0; l < 8; ++l) s = s + acc[k][l];
        sums[k] = s;
    }
#endif
    for (std::size_t j = full; j < nh; ++j) {
        const float a = table_sigmoid(h[j]);
        for (int k = 0; k < K; ++k) sums[k] = sums[k] + a * output_weights[k * row + j];
    }
    Probs out;
    for (int k = 0; k < K; ++k) out[k] = table_sigmoid(output_weights[k * row + nh] + sums[k]);
    return out;
}

// Sum of a[i] * b[i] with eight-wide partial sums (products not fused).
inline float dot(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
#ifdef ORVANE_AVX2
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    s = horizontal_sum(acc);
#endif
    for (; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

}  // namespace orvane::network_detail
