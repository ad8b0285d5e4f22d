#pragma once
// Cubeless games between two strategies, and their tally.
//
// Games start from the standard position, open with a roll of two different
// dice and run until one side has borne off. Results are counted from the
// side of the first strategy (p1). The dice of a series come from one
// MT19937 generator; a series with the same seed replays the same games.

#include <cstdint>
#include <random>

#include "board.h"
#include "strategy.h"

namespace orvane {

// The standard starting position; it is its own flip.
inline constexpr Board STARTING_BOARD = {0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5,
                                         5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0};

// One die, 1..6, by Lemire's multiply-and-reject: seeded games replay only
// with exactly this draw.
inline int roll_die(std::mt19937& rng) {
    for (;;) {
        const uint64_t product = uint64_t(rng()) * 6u;
        if (uint32_t(product) >= 4u) return 1 + int(product >> 32);  // 4 = 2^32 mod 6
    }
}

// Exclusive outcome counters: a gammon win counts in p1_gammons only.
struct GameStats {
    int32_t n_games = 0;
    int32_t p1_wins = 0;
    int32_t p1_gammons = 0;
    int32_t p1_backgammons = 0;
    int32_t p2_wins = 0;
    int32_t p2_gammons = 0;
    int32_t p2_backgammons = 0;

    void record(GameResult result);
    void merge(const GameStats& other);
    double avg_ppg() const;
};

// The board the strategy plays with the roll; a forced play (including no
// legal move) is taken without asking the strategy.
Board choose_move(const Board& board, const Strategy& strategy, int die1, int die2);

// One game; the result is from s1's view (-3..3, never 0).
GameResult play_game(const Strategy& s1, const Strategy& s2, std::mt19937& rng);

// n_games games in sequence on one generator seeded with `seed`.
GameStats play_games(const Strategy& s1, const Strategy& s2, int n_games, uint32_t seed);

// The thread count play_games_parallel uses (before the cap by n_games):
// n_threads when positive, else the hardware count, halved above 16; 0 when
// the hardware count is unknown.
int game_thread_count(int n_threads, int hardware_threads);

// Games cut into game_thread_count(...) shares (at most one per game), share
// i seeded with seed + i * 1000003 and played on fresh threads, at most
// capped_thread_count(shares) of them. The result depends on the seed and on
// the number of shares (fixed by a positive n_threads), not on how many
// threads run them. Both strategies must allow
// concurrent use; they may be the same object.
GameStats play_games_parallel(const Strategy& s1, const Strategy& s2, int n_games, uint32_t seed,
                              int n_threads);

}  // namespace orvane
