#pragma once
// Results of 1-ply evaluations remembered within one search call. A search
// meets the same candidate position again and again (the same reply after
// different rolls, transposed moves); its evaluator is a pure function of the
// board for as long as the call runs, so a repeat can take the earlier
// result bit for bit. Entries carry the number of the call that made them and
// match no other call, so nothing needs clearing and weights changed between
// calls are never seen stale. The table is per thread and direct-mapped: a
// collision only costs a recomputation.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "board.h"
#include "probs.h"

namespace orvane {

class LeafMemo {
public:
    // A number no other call receives (0 is never handed out).
    static uint64_t new_call_id() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    // The calling thread's table, built on first use and freed with the thread.
    static LeafMemo& local() {
        thread_local std::unique_ptr<LeafMemo> memo(new LeafMemo);
        return *memo;
    }

    // `compute()` for `board`, or the result it gave earlier in call `call_id`.
    template <class Compute>
    Probs probs(uint64_t call_id, const Board& board, Compute&& compute) {
        Key key;
        if (!pack(board, key)) return compute();
        Entry& e = entries_[slot(key)];
        if (e.call == call_id && std::memcmp(e.key.data(), key.data(), KEY_BYTES) == 0) return e.probs;
        const Probs p = compute();
        e.call = call_id;
        e.key = key;
        e.probs = p;
        return p;
    }

private:
    static constexpr std::size_t BOARD_ENTRIES = std::tuple_size_v<Board>;
    static constexpr std::size_t KEY_BYTES = 32;
    static constexpr std::size_t SLOTS = 8192;
    using Key = std::array<int8_t, KEY_BYTES>;

    struct alignas(64) Entry {
        uint64_t call = 0;
        Key key{};
        Probs probs{};
    };

    LeafMemo() = default;

    // Every real board fits a byte per entry; others are simply not
    // remembered. Any fixed arrangement of the bytes will do as long as every
    // entry is among them.
    static bool pack(const Board& b, Key& key) {
#ifdef __AVX2__
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data()));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 8));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 16));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 18));  // to the end
        const __m256i high = _mm256_set1_epi32(127), low = _mm256_set1_epi32(-128);
        auto outside = [&](__m256i v) {
            return _mm256_or_si256(_mm256_cmpgt_epi32(v, high), _mm256_cmpgt_epi32(low, v));
        };
        const __m256i bad =
            _mm256_or_si256(_mm256_or_si256(outside(v0), outside(v1)), _mm256_or_si256(outside(v2), outside(v3)));
        if (!_mm256_testz_si256(bad, bad)) return false;
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key.data()), bytes);
        return true;
#else
        bool fits = true;
        for (std::size_t i = 0; i < BOARD_ENTRIES; ++i) {
            fits &= b[i] >= -128 && b[i] <= 127;
            key[i] = static_cast<int8_t>(b[i]);
        }
        for (std::size_t i = BOARD_ENTRIES; i < KEY_BYTES; ++i) key[i] = 0;
        return fits;
#endif
    }

    static std::size_t slot(const Key& key) {
        uint64_t w[4];
        std::memcpy(w, key.data(), sizeof(w));
        uint64_t h = (w[0] * 0x9e3779b97f4a7c15ULL) ^ (w[1] * 0xc2b2ae3d27d4eb4fULL) ^
                     (w[2] * 0x165667b19e3779f9ULL) ^ (w[3] * 0x27d4eb2f165667c5ULL);
        h ^= h >> 29;
        return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ULL >> 51);  // 13 bits
    }

    std::array<Entry, SLOTS> entries_{};
};

}  // namespace orvane
