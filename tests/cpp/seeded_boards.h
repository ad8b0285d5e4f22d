#pragma once
// A fixed set of boards, identical on every platform and standard library
// (no std distributions), for digests that pin feature and encoding values.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"

namespace orvane::testing {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return int(next() % uint64_t(n)); }
};

// 15 checkers a side dropped in stacks of one to three on points the other side
// does not hold; some on the bar, some borne off, now and then almost all off.
inline Board realistic_board(SplitMix64& rng) {
    Board b{};
    for (int side = 0; side < 2; ++side) {
        const int sign = side == 0 ? 1 : -1;
        const int bar = side == 0 ? PLAYER_BAR : OPPONENT_BAR;
        int left = CHECKERS_PER_SIDE - (rng.below(8) == 0 ? rng.below(16) : rng.below(4));
        while (left > 0) {
            if (rng.below(15) == 0) {
                ++b[bar];
                --left;
                continue;
            }
            const int p = 1 + rng.below(24);
            if (b[p] * sign < 0) continue;
            const int n = std::min(1 + rng.below(3), left);
            b[p] += sign * n;
            left -= n;
        }
    }
    return b;
}

// Anything a caller could pass: small counts of either sign anywhere, huge
// counts and the extreme 32-bit values.
inline Board absurd_board(SplitMix64& rng) {
    static constexpr int32_t EXTREMES[] = {INT32_MIN, INT32_MIN + 1, -1000000, -16, 16, 1000000, INT32_MAX - 1,
                                           INT32_MAX};
    Board b{};
    const int style = rng.below(4);
    for (int32_t& v : b) {
        switch (style) {
            case 0: v = int32_t(rng.below(81)) - 40; break;
            case 1: v = int32_t(uint32_t(rng.next())); break;
            case 2: v = rng.below(3) == 0 ? EXTREMES[rng.below(8)] : int32_t(rng.below(7)) - 3; break;
            default: v = int32_t(rng.below(5)) - 2; break;
        }
    }
    return b;
}

inline std::vector<Board> seeded_boards() {
    SplitMix64 rng{20240917};
    std::vector<Board> boards;
    for (int i = 0; i < 4000; ++i) boards.push_back(realistic_board(rng));
    for (int i = 0; i < 2000; ++i) boards.push_back(absurd_board(rng));
    Board empty{}, lowest, highest;
    lowest.fill(INT32_MIN);
    highest.fill(INT32_MAX);
    boards.insert(boards.end(), {empty, lowest, highest});
    return boards;
}

// FNV-1a over 32-bit words: floats by their bit patterns, so -0.0 and 0.0 differ.
struct Digest {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(uint32_t word) {
        for (int k = 0; k < 4; ++k) {
            value ^= (word >> (8 * k)) & 0xff;
            value *= 0x100000001b3ull;
        }
    }
    void add(int v) { add(uint32_t(v)); }
    void add(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        add(bits);
    }
};

}  // namespace orvane::testing
