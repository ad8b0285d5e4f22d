#pragma once
// Seeded random legal positions (15 checkers a side at most) for tests and
// benchmarks of the move generator.

#include <random>

#include "board.h"

namespace orvane::testing {

enum class PositionKind { MidGame, BearOff, Bar };

namespace detail {

inline int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// One opponent checker on a random point of [lo, hi] that holds no player
// checker; gives up after a few tries (the checker is then borne off).
inline void place_opponent(std::mt19937& rng, Board& b, int lo, int hi) {
    for (int attempt = 0; attempt < 32; ++attempt) {
        const int p = uniform(rng, lo, hi);
        if (b[p] <= 0) {
            b[p] -= 1;
            return;
        }
    }
}

}  // namespace detail

inline Board random_position(std::mt19937& rng, PositionKind kind) {
    using detail::uniform;
    Board b{};
    int player = CHECKERS_PER_SIDE;
    int opponent = CHECKERS_PER_SIDE;
    switch (kind) {
        case PositionKind::MidGame:
            player -= uniform(rng, 0, 3) == 0 ? uniform(rng, 1, 4) : 0;
            opponent -= uniform(rng, 0, 3) == 0 ? uniform(rng, 1, 4) : 0;
            if (uniform(rng, 0, 9) == 0) b[PLAYER_BAR] = 1;
            if (uniform(rng, 0, 9) == 0) b[OPPONENT_BAR] = 1;
            for (int i = b[PLAYER_BAR]; i < player; ++i) b[uniform(rng, 1, 24)] += 1;
            for (int i = b[OPPONENT_BAR]; i < opponent; ++i) detail::place_opponent(rng, b, 1, 24);
            break;
        case PositionKind::BearOff:
            player -= uniform(rng, 0, 14);
            opponent -= uniform(rng, 0, 6);
            for (int i = 0; i < player; ++i) b[uniform(rng, 1, 6)] += 1;
            // Mostly a pure race, sometimes with opponent checkers still back.
            for (int i = 0; i < opponent; ++i)
                detail::place_opponent(rng, b, uniform(rng, 0, 3) == 0 ? 1 : 7, 24);
            break;
        case PositionKind::Bar: {
            b[PLAYER_BAR] = uniform(rng, 1, 3);
            for (int i = b[PLAYER_BAR]; i < player; ++i) b[uniform(rng, 1, 24)] += 1;
            // The opponent makes a few points of its home board first.
            const int made = uniform(rng, 1, 6);
            for (int k = 0; k < made && opponent >= 2; ++k) {
                const int p = uniform(rng, 19, 24);
                if (b[p] > 0) continue;
                b[p] -= 2;
                opponent -= 2;
            }
            for (int i = 0; i < opponent; ++i) detail::place_opponent(rng, b, 1, 24);
            break;
        }
    }
    return b;
}

}  // namespace orvane::testing
