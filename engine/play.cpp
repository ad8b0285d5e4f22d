/*
 * Plays backgammon games between two strategies and tallies the outcomes. play_one drives a single
 * game from the opening roll, flipping the board each turn so the side to move sees it from its
 * own view, and reports the result from the first strategy's side. Each public entry first wraps
 * both strategies in CallPlayers, so one call's games all use the settings fixed at its start.
 * play_games_parallel splits the games into shares with their own seeds, runs them through
 * run_call_threads, then merges the stats in share order, rethrowing the lowest-numbered share's
 * error.
 */
#include "play.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "call_threads.h"
#include "cancellation.h"
#include "moves.h"
#include "multiply_strategy.h"

namespace orvane {

namespace {

// Share i seeds its generator with seed + i * SHARE_SEED_STRIDE, wrapping modulo 2^32, so the
// shares roll different dice while the run still depends only on seed and share count.
constexpr uint32_t SHARE_SEED_STRIDE = 1000003u;
constexpr int HALVE_THREADS_ABOVE = 16;

}  // namespace

// Any other result, such as 0, still counts as a game but adds to no tally.
void GameStats::record(GameResult result) {
    ++n_games;
    switch (result) {
        case 1: ++p1_wins; break;
        case 2: ++p1_gammons; break;
        case 3: ++p1_backgammons; break;
        case -1: ++p2_wins; break;
        case -2: ++p2_gammons; break;
        case -3: ++p2_backgammons; break;
        default: break;
    }
}

void GameStats::merge(const GameStats& other) {
    n_games += other.n_games;
    p1_wins += other.p1_wins;
    p1_gammons += other.p1_gammons;
    p1_backgammons += other.p1_backgammons;
    p2_wins += other.p2_wins;
    p2_gammons += other.p2_gammons;
    p2_backgammons += other.p2_backgammons;
}

// Points per game from the first player's side: 10 games with 5 wins, 1 gammon and 4 losses give
// (5 + 2 - 4) / 10 = 0.3.
double GameStats::avg_ppg() const {
    if (n_games == 0) return 0.0;
    const int64_t points = int64_t{p1_wins} + 2 * int64_t{p1_gammons} + 3 * int64_t{p1_backgammons} -
                           int64_t{p2_wins} - 2 * int64_t{p2_gammons} - 3 * int64_t{p2_backgammons};
    return double(points) / double(n_games);
}

// The candidate buffer is reused per thread; a single legal board is returned without consulting
// the strategy.
Board choose_move(const Board& board, const Strategy& strategy, int die1, int die2) {
    thread_local Boards candidates;
    possible_boards(board, die1, die2, candidates);
    if (candidates.size() == 1) return candidates[0];
    return candidates[size_t(strategy.best_move_index(candidates, board))];
}

namespace {

// Equal opening dice are rerolled, and the higher roller moves first using both opening dice.
GameResult play_one(const Strategy& s1, const Strategy& s2, std::mt19937& rng) {
    int a = roll_die(rng);
    int b = roll_die(rng);
    while (a == b) {
        a = roll_die(rng);
        b = roll_die(rng);
    }
    bool s1_moved = a > b;
    Board board = s1_moved ? choose_move(STARTING_BOARD, s1, a, b) : choose_move(flip(STARTING_BOARD), s2, a, b);
    for (;;) {
        const GameResult r = check_game_over(board);
        // The board is from the view of the side that just moved, so the sign is turned to the
        // first strategy's side.
        if (r != 0) return s1_moved ? r : -r;
        board = flip(board);
        s1_moved = !s1_moved;
        const int d1 = roll_die(rng);
        const int d2 = roll_die(rng);
        board = choose_move(board, s1_moved ? s1 : s2, d1, d2);
    }
}

GameStats play_in_sequence(const Strategy& s1, const Strategy& s2, int n_games, uint32_t seed) {
    std::mt19937 rng(seed);
    GameStats stats;
    for (int g = 0; g < n_games; ++g) {
        throw_if_cancelled();
        stats.record(play_one(s1, s2, rng));
    }
    return stats;
}

// The strategies of one call, each pinned (see CallEvaluator): settings
// changed on another thread meanwhile never mix into the call's games.
struct CallPlayers {
    CallPlayers(const Strategy& s1, const Strategy& s2) : first(s1), second(s2) {}
    CallEvaluator first;
    CallEvaluator second;
};

}  // namespace

GameResult play_game(const Strategy& s1, const Strategy& s2, std::mt19937& rng) {
    const CallPlayers players(s1, s2);
    return play_one(*players.first, *players.second, rng);
}

GameStats play_games(const Strategy& s1, const Strategy& s2, int n_games, uint32_t seed) {
    const CallPlayers players(s1, s2);
    return play_in_sequence(*players.first, *players.second, n_games, seed);
}

// A positive request is used as given; otherwise the hardware count is used, halved above 16 (32
// gives 16, 12 stays 12). An unknown count of 0 gives 0, which the caller plays sequentially.
int game_thread_count(int n_threads, int hardware_threads) {
    if (n_threads >= 1) return n_threads;
    if (hardware_threads <= 0) return 0;
    return hardware_threads <= HALVE_THREADS_ABOVE ? hardware_threads : hardware_threads / 2;
}

GameStats play_games_parallel(const Strategy& s1, const Strategy& s2, int n_games, uint32_t seed,
                              int n_threads) {
    // Capped at n_games, so zero or negative game counts and single-thread results all take the
    // sequential path.
    const int n_shares = std::min(game_thread_count(n_threads, int(std::thread::hardware_concurrency())), n_games);
    const CallPlayers players(s1, s2);
    if (n_shares <= 1) return play_in_sequence(*players.first, *players.second, n_games, seed);

    struct Share {
        GameStats stats;
        std::exception_ptr error;
    };
    std::vector<Share> shares(static_cast<size_t>(n_shares));
    // Ten games over four shares give base 2 and extra 2, so the shares play 3, 3, 2 and 2.
    const int base = n_games / n_shares;
    const int extra = n_games % n_shares;
    // Shares, not threads, fix the games: past the thread cap fewer threads
    // play them all, so the result never depends on the machine.
    run_call_threads(n_shares, [&](int i) {
        Share& share = shares[size_t(i)];
        // Each failure is caught and stored so that every share finishes before anything is
        // rethrown on the calling thread.
        try {
            share.stats = play_in_sequence(*players.first, *players.second, base + (i < extra ? 1 : 0),
                                           seed + uint32_t(i) * SHARE_SEED_STRIDE);
        } catch (...) {
            share.error = std::current_exception();
        }
    });

    GameStats total;
    for (const Share& share : shares) {
        if (share.error) std::rethrow_exception(share.error);
        total.merge(share.stats);
    }
    return total;
}

}  // namespace orvane
