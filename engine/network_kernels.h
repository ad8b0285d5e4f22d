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
using HiddenBuffer = LocalBuffer<float, LOCAL_HIDDEN>;

// The inputs that contribute to the hidden sums, in increasing index order:
// each one's index and the value its weight column is scaled by. Room for
// every input of the network (plus one vector of slack for the packed
// stores), so no input vector can overflow it.
class TermList {
public:
    explicit TermList(std::size_t n_inputs) : index_(n_inputs + 8), value_(n_inputs + 8) {}
    uint32_t* index() { return index_.data(); }
    float* value() { return value_.data(); }

private:
    static constexpr std::size_t LOCAL = 520;
    LocalBuffer<uint32_t, LOCAL> index_;
    LocalBuffer<float, LOCAL> value_;
};

#ifdef ORVANE_AVX2
// For each 8-bit mask, the lanes whose bit is set, packed to the front.
struct CompressTable {
    alignas(32) int32_t lanes[256][8];
    constexpr CompressTable() : lanes{} {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) lanes[m][k++] = b;
            for (; k < 8; ++k) lanes[m][k] = 0;
        }
    }
};
inline constexpr CompressTable COMPRESS{};

// Appends the lanes of `values` whose mask bit is set, with their input
// indices base..base+7, without a branch per lane.
inline std::size_t append_selected(uint32_t* index, float* value, std::size_t count, unsigned mask,
                                   std::size_t base, __m256 values) {
    const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPRESS.lanes[mask]));
    const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(base)),
                                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + count), _mm256_permutevar8x32_epi32(idx, perm));
    _mm256_storeu_ps(value + count, _mm256_permutevar8x32_ps(values, perm));
    return count + static_cast<std::size_t>(std::popcount(mask));
}
#endif

// Lists the non-zero inputs into `index` and `value`, which have room for
// n + 8 entries (the packed stores write up to a vector past the list). The
// pointers are locals: the packed stores may alias anything, a buffer's own
// pointers included.
inline std::size_t gather_nonzero(const float* x, std::size_t n, uint32_t* const index, float* const value) {
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef ORVANE_AVX2
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_NEQ_UQ)));
        count = append_selected(index, value, count, mask, i, v);
    }
#endif
    for (; i < n; ++i) {
        if (x[i] != 0.0f) {
            index[count] = static_cast<uint32_t>(i);
            value[count++] = x[i];
        }
    }
    return count;
}

inline std::size_t gather_nonzero(const float* x, std::size_t n, TermList& out) {
    return gather_nonzero(x, n, out.index(), out.value());
}

// Lists the inputs whose difference from the base is non-zero, with that
// difference.
inline std::size_t gather_differences(const float* x, const float* base, std::size_t n, TermList& out) {
    uint32_t* const index = out.index();
    float* const value = out.value();
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef ORVANE_AVX2
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(base + i));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d, zero, _CMP_NEQ_UQ)));
        count = append_selected(index, value, count, mask, i, d);
    }
#endif
    for (; i < n; ++i) {
        const float d = x[i] - base[i];
        if (d != 0.0f) {
            index[count] = static_cast<uint32_t>(i);
            value[count++] = d;
        }
    }
    return count;
}

#ifdef ORVANE_AVX2
// R x 8 hidden sums held in registers while every term's column slice is
// added, one fused multiply-add per unit and term, terms in list order. With
// TAIL, a (R + 1)-th register holds the last nh mod 8 units (masked lanes),
// so the remainder rides along instead of taking passes of its own.
template <int R, bool TAIL>
inline void add_columns_block(const float* start, float* h, const float* columns, std::size_t stride,
                              const uint32_t* index, const float* value, std::size_t count, __m256i tail_mask) {
    constexpr int N = R + (TAIL ? 1 : 0);
    __m256 acc[N > 0 ? N : 1];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_loadu_ps(start + 8 * r);
    if constexpr (TAIL) acc[R] = _mm256_maskload_ps(start + 8 * R, tail_mask);
    for (std::size_t e = 0; e < count; ++e) {
        const float* col = columns + static_cast<std::size_t>(index[e]) * stride;
        const __m256 v = _mm256_broadcast_ss(value + e);
        for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(v, _mm256_loadu_ps(col + 8 * r), acc[r]);
        if constexpr (TAIL) acc[R] = _mm256_fmadd_ps(v, _mm256_maskload_ps(col + 8 * R, tail_mask), acc[R]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(h + 8 * r, acc[r]);
    if constexpr (TAIL) _mm256_maskstore_ps(h + 8 * R, tail_mask, acc[R]);
}

// The last pass: `vectors` (0..8) full registers, plus the tail when there is
// one and room for it.
template <bool TAIL>
inline void add_columns_last(int vectors, const float* start, float* h, const float* columns, std::size_t stride,
                             const uint32_t* index, const float* value, std::size_t count, __m256i mask) {
    switch (vectors) {
        case 0: add_columns_block<0, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 1: add_columns_block<1, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 2: add_columns_block<2, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 3: add_columns_block<3, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 4: add_columns_block<4, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 5: add_columns_block<5, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        case 6: add_columns_block<6, TAIL>(start, h, columns, stride, index, value, count, mask); break;
        default: add_columns_block<7, TAIL>(start, h, columns, stride, index, value, count, mask); break;
    }
}
#endif

// h[j] = start[j] + value * T[index * stride + j] for every listed term, as
// fused multiply-adds in list order (start may be h itself). T is the
// input-major copy of the hidden weights, its columns `stride` floats apart.
// How the units are grouped into registers does not change any unit's chain
// of operations, only how many chains overlap.
inline void add_columns(const float* start, float* h, const float* transposed, std::size_t nh, std::size_t stride,
                        TermList& terms, std::size_t count) {
    const uint32_t* index = terms.index();
    const float* value = terms.value();
#ifdef ORVANE_AVX2
    const std::size_t full = nh - nh % 8;
    const int tail = static_cast<int>(nh % 8);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(tail), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i none = _mm256_setzero_si256();
    std::size_t j = 0;
    // Eight registers a pass, leaving a last pass of at most seven plus the tail.
    while (full - j >= 64) {
        add_columns_block<8, false>(start + j, h + j, transposed + j, stride, index, value, count, none);
        j += 64;
    }
    const int vectors = static_cast<int>((full - j) / 8);
    if (tail != 0)
        add_columns_last<true>(vectors, start + j, h + j, transposed + j, stride, index, value, count, mask);
    else if (vectors > 0)
        add_columns_last<false>(vectors, start + j, h + j, transposed + j, stride, index, value, count, none);
#else
    for (std::size_t u = 0; u < nh; ++u) h[u] = start[u];
    for (std::size_t e = 0; e < count; ++e) {
        const float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        const float v = value[e];
        for (std::size_t u = 0; u < nh; ++u) h[u] = std::fma(v, col[u], h[u]);
    }
#endif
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
    // Activations four groups at a time for overlap; the products still join
    // each output's partial sums group by group in order.
    auto accumulate = [&]<int G>(std::size_t j0) {
        __m256 a[G];
        for (int g = 0; g < G; ++g) a[g] = _mm256_loadu_ps(h + j0 + 8 * g);
        exp_sigmoid8_groups<G>(a);
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < K; ++k)
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(a[g], _mm256_loadu_ps(output_weights + k * row + j0 + 8 * g)));
    };
    std::size_t j = 0;
    for (; j + 32 <= full; j += 32) accumulate.template operator()<4>(j);
    for (; j < full; j += 8) accumulate.template operator()<1>(j);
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

// One training step on the input-major copy: for every listed input i, every
// unit j whose step is not 0 gets T[i * stride + j] = fma(step[j], x[i], T[..]),
// the very operation the row-major update applies to the same weight, so both
// layouts keep equal values. `steps` holds `stride` floats, 0 past the units.
// Returns whether every weight it wrote is finite and not -0.
inline bool step_columns(float* transposed, std::size_t stride, const float* steps, const uint32_t* index,
                         const float* value, std::size_t count) {
#ifdef ORVANE_AVX2
    const __m256 zero = _mm256_setzero_ps();
    const __m256 infinity = _mm256_set1_ps(INFINITY);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 special = zero;
    for (std::size_t e = 0; e < count; ++e) {
        float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        const __m256 x = _mm256_broadcast_ss(value + e);
        for (std::size_t j = 0; j < stride; j += 8) {
            const __m256 step = _mm256_loadu_ps(steps + j);
            const __m256 w = _mm256_load_ps(col + j);
            const __m256 moved = _mm256_fmadd_ps(step, x, w);
            const __m256 kept = _mm256_blendv_ps(w, moved, _mm256_cmp_ps(step, zero, _CMP_NEQ_UQ));
            _mm256_store_ps(col + j, kept);
            const __m256 magnitude = _mm256_andnot_ps(sign, kept);
            const __m256 negative_zero = _mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_castps_si256(kept), _mm256_castps_si256(sign)));
            const __m256 not_finite = _mm256_cmp_ps(magnitude, infinity, _CMP_NLT_UQ);
            special = _mm256_or_ps(special, _mm256_or_ps(not_finite, negative_zero));
        }
    }
    return _mm256_movemask_ps(special) == 0;
#else
    bool plain = true;
    for (std::size_t e = 0; e < count; ++e) {
        float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        for (std::size_t j = 0; j < stride; ++j) {
            if (steps[j] != 0.0f) col[j] = std::fma(steps[j], value[e], col[j]);
            plain = plain && std::isfinite(col[j]) && !(col[j] == 0.0f && std::signbit(col[j]));
        }
    }
    return plain;
#endif
}

// dot() of one input vector with every unit's row at once, read from the
// input-major copy and visiting only the listed (non-zero) inputs: each unit
// gets the same products joined in the same order as dot() on its row, and so
// the same bits as long as every weight is finite (a skipped input's product
// is then a zero, which changes no partial sum: none of them is ever -0).
// `lanes` is scratch of 8 x stride floats; out[j] receives unit j's sum.
inline void column_dots(const float* transposed, std::size_t stride, std::size_t n_inputs, const uint32_t* index,
                        const float* value, std::size_t count, float* lanes, float* out) {
    std::size_t e = 0;
#ifdef ORVANE_AVX2
    // dot()'s eight partial sums: input i joins partial i mod 8 until the last
    // full group, then the horizontal sum, then the remaining inputs in order.
    // A partial no input has reached yet is 0 and is not stored.
    const std::size_t full = n_inputs - n_inputs % 8;
    const __m256 zero = _mm256_setzero_ps();
    unsigned reached = 0;
    for (; e < count && index[e] < full; ++e) {
        const float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        const unsigned l = index[e] % 8;
        float* lane = lanes + l * stride;
        const __m256 x = _mm256_broadcast_ss(value + e);
        const bool first = (reached & (1u << l)) == 0;
        reached |= 1u << l;
        for (std::size_t j = 0; j < stride; j += 8) {
            const __m256 product = _mm256_mul_ps(x, _mm256_load_ps(col + j));
            _mm256_store_ps(lane + j, _mm256_add_ps(first ? zero : _mm256_load_ps(lane + j), product));
        }
    }
    for (std::size_t j = 0; j < stride; j += 8) {
        __m256 p[8];
        for (std::size_t l = 0; l < 8; ++l) p[l] = reached & (1u << l) ? _mm256_load_ps(lanes + l * stride + j) : zero;
        // horizontal_sum's order: ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7)).
        const __m256 even = _mm256_add_ps(_mm256_add_ps(p[0], p[4]), _mm256_add_ps(p[2], p[6]));
        const __m256 odd = _mm256_add_ps(_mm256_add_ps(p[1], p[5]), _mm256_add_ps(p[3], p[7]));
        _mm256_store_ps(out + j, _mm256_add_ps(even, odd));
    }
    for (; e < count; ++e) {
        const float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        const __m256 x = _mm256_broadcast_ss(value + e);
        for (std::size_t j = 0; j < stride; j += 8) {
            const __m256 product = _mm256_mul_ps(x, _mm256_load_ps(col + j));
            _mm256_store_ps(out + j, _mm256_add_ps(_mm256_load_ps(out + j), product));
        }
    }
#else
    (void)n_inputs;
    (void)lanes;
    for (std::size_t j = 0; j < stride; ++j) out[j] = 0.0f;
    for (; e < count; ++e) {
        const float* col = transposed + static_cast<std::size_t>(index[e]) * stride;
        for (std::size_t j = 0; j < stride; ++j) out[j] = out[j] + value[e] * col[j];
    }
#endif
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
