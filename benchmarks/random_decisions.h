#pragma once
// Checker-play decisions met in seeded random games, for the benchmarks.

#include <random>
#include <vector>

#include "board.h"
#include "moves.h"
#include "play.h"

namespace orvane::bench {

struct Decision {
    Board pre;
    Boards candidates;
};

// Only decisions with a real choice are kept; a finished game starts again.
inline std::vector<Decision> random_decisions(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> die(1, 6);
    std::vector<Decision> out;
    Board board = STARTING_BOARD;
    while (int(out.size()) < count) {
        const int d1 = die(rng), d2 = die(rng);
        Boards candidates = possible_boards(board, d1, d2);
        if (candidates.size() > 1) out.push_back({board, candidates});
        const Board next = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
        board = check_game_over(next) != 0 ? STARTING_BOARD : flip(next);
    }
    return out;
}

}  // namespace orvane::bench
