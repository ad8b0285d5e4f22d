/*
 * Checks the game-playing layer: the starting board, die rolls, game statistics, move choice,
 * single game series and series split over threads. Small Strategy subclasses serve as probes.
 * FirstMove and Recording always play candidate 0; FirstMove counts its calls and Recording stores
 * what it was shown. ThreadNoting passes through to a PubEval while noting the calling threads,
 * and Throwing fails on evaluate. The parallel tests rebuild each expected total by running every
 * share serially with seed + i * 1000003 and merging the results, so play_games_parallel must
 * split games and seeds exactly that way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "board.h"
#include "moves.h"
#include "play.h"
#include "pubeval.h"
#include "thread_cap.h"

using namespace orvane;

namespace {

// Takes the first candidate and counts how often it was asked.
class FirstMove : public Strategy {
public:
    // The score is never consulted, because best_move_index below always answers 0.
    double evaluate(const Board&, bool) const override { return 0.0; }
    int best_move_index(const Boards&, const Board&) const override {
        // `asked` is mutable so this const override can count, and atomic so the count stays exact
        // if several threads ask.
        ++asked;
        return 0;
    }
    using Strategy::best_move_index;
    mutable std::atomic<int> asked{0};
};

// Keeps every (pre-move board, candidates) it is asked about; plays the first.
class Recording : public Strategy {
public:
    double evaluate(const Board&, bool) const override { return 0.0; }
    int best_move_index(const Boards& candidates, const Board& pre) const override {
        // Stores copies of the pre-move board and the candidate list, so a test can later compare
        // the first call against the starting board and its generated moves.
        calls.emplace_back(pre, candidates);
        return 0;
    }
    using Strategy::best_move_index;
    mutable std::vector<std::pair<Board, Boards>> calls;
};

// PubEval's choices, noting every thread that asked for one.
class ThreadNoting : public Strategy {
public:
    // Scores exactly as the wrapped PubEval does, so game outcomes match a series played with
    // `inner` alone.
    double evaluate(const Board& board, bool race) const override { return inner.evaluate(board, race); }
    int best_move_index(const Boards& candidates, const Board& pre) const override {
        {
            // Workers of play_games_parallel call in concurrently, and std::set may not be
            // modified from two threads at once, so the insert is locked.
            const std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        return inner.best_move_index(candidates, pre);
    }
    using Strategy::best_move_index;
    PubEval inner;
    mutable std::mutex mutex;
    mutable std::set<std::thread::id> threads;
};

// Only evaluate is overridden, so any path that scores a board through evaluate throws. The
// worker-failure test relies on this to make a game fail inside a thread.
class Throwing : public Strategy {
public:
    double evaluate(const Board&, bool) const override { throw std::runtime_error("evaluator failed"); }
};

// Each real game result lands in exactly one of these six counters, so for a played series the sum
// equals n_games. Out-of-range results counted by record add to n_games but to none of these.
int outcomes(const GameStats& s) {
    return s.p1_wins + s.p1_gammons + s.p1_backgammons + s.p2_wins + s.p2_gammons + s.p2_backgammons;
}

// Compares field by field, so that a failure names the counter that differs.
void expect_same(const GameStats& a, const GameStats& b) {
    EXPECT_EQ(a.n_games, b.n_games);
    EXPECT_EQ(a.p1_wins, b.p1_wins);
    EXPECT_EQ(a.p1_gammons, b.p1_gammons);
    EXPECT_EQ(a.p1_backgammons, b.p1_backgammons);
    EXPECT_EQ(a.p2_wins, b.p2_wins);
    EXPECT_EQ(a.p2_gammons, b.p2_gammons);
    EXPECT_EQ(a.p2_backgammons, b.p2_backgammons);
}

}  // namespace

// Pip count worked out: 2*24 + 5*13 + 3*8 + 5*6 = 48 + 65 + 24 + 30 = 167 for each side. flip maps
// the layout onto itself.
TEST(Play, StartingBoardIsStandardAndSymmetric) {
    EXPECT_EQ(flip(STARTING_BOARD), STARTING_BOARD);
    EXPECT_EQ(STARTING_BOARD[24], 2);
    EXPECT_EQ(STARTING_BOARD[13], 5);
    EXPECT_EQ(STARTING_BOARD[8], 3);
    EXPECT_EQ(STARTING_BOARD[6], 5);
    EXPECT_EQ(pip_counts(STARTING_BOARD), std::make_pair(167, 167));
}

// roll_die must draw from the generator exactly like this reference. It multiplies a 32-bit draw
// by 6, rejects products whose low 32 bits are below 4 (which is 2^32 mod 6), and returns 1 plus
// the high 32 bits.
TEST(Play, DieIsLemireMultiplyAndReject) {
    std::mt19937 rng(7), ref(7);
    std::array<int, 7> seen{};
    for (int i = 0; i < 60000; ++i) {
        uint64_t p;
        do p = uint64_t(ref()) * 6u; while (uint32_t(p) < 4u);
        const int d = roll_die(rng);
        // ASSERT stops at the first mismatch, because every later draw would be out of step.
        ASSERT_EQ(d, 1 + int(p >> 32));
        ++seen[size_t(d)];
    }
    // 60000 rolls give 10000 expected per face. The standard deviation is about 91, so a tolerance
    // of 400 is roughly 4.4 sigma.
    for (int d = 1; d <= 6; ++d) EXPECT_NEAR(seen[size_t(d)], 10000, 400) << d;
}

TEST(Play, GameStatsRecordMergeAndPoints) {
    GameStats s;
    // Only 1..3 and -1..-3 reach an outcome counter. 0, 7 and -9 raise n_games and add no points,
    // giving 9 games, 6 outcomes and 1+2+3-1-2-3 = 0 points.
    for (int r : {1, 2, 3, -1, -2, -3, 0, 7, -9}) s.record(r);
    EXPECT_EQ(s.n_games, 9);
    EXPECT_EQ(outcomes(s), 6);
    EXPECT_DOUBLE_EQ(s.avg_ppg(), 0.0);

    GameStats loss;
    loss.record(-3);
    EXPECT_DOUBLE_EQ(loss.avg_ppg(), -3.0);
    // A series with no games averages 0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(GameStats{}.avg_ppg(), 0.0);

    GameStats merged = s;
    merged.merge(loss);
    EXPECT_EQ(merged.n_games, 10);
    EXPECT_EQ(merged.p2_backgammons, 2);
    // Merging adds the counters: 3 - 3... that is, 0 points plus one loss of 3 gives -3 over 10
    // games, so -0.3.
    EXPECT_DOUBLE_EQ(merged.avg_ppg(), -0.3);
}

// choose_move must settle forced plays itself: with no legal move, or with a single resulting
// board, the strategy is never called.
TEST(Play, ForcedPlaysNeverAskTheStrategy) {
    FirstMove s;
    // On the bar against a closed board: no legal move, the board stays.
    Board closed{};
    // Opponent checkers are negative. Two on each of 19..24 close the board against the player's
    // checker on the bar, so 6-5 cannot enter. Both sides still total 15 checkers.
    for (int p = 19; p <= 24; ++p) closed[p] = -2;
    closed[PLAYER_BAR] = 1;
    closed[6] = 14;
    closed[1] = -3;
    EXPECT_EQ(choose_move(closed, s, 6, 5), closed);
    // One checker left on the one point: every roll bears it off.
    Board last{};
    // Fourteen of the player's checkers are already off, so bearing this last one off leaves 15
    // off and ends the game.
    last[1] = 1;
    last[20] = -15;
    const Board off = choose_move(last, s, 4, 2);
    EXPECT_EQ(player_borne_off(off), 15);
    EXPECT_EQ(s.asked.load(), 0);

    // A real choice asks once, with the candidates in generation order.
    const Board chosen = choose_move(STARTING_BOARD, s, 3, 1);
    EXPECT_EQ(s.asked.load(), 1);
    // With a real choice, FirstMove's answer of 0 must select the first board in possible_boards
    // order.
    EXPECT_EQ(chosen, possible_boards(STARTING_BOARD, 3, 1)[0]);
}

// The same seed must reproduce a series exactly. A single-thread parallel run must equal
// play_games, because share 0 is seeded with seed + 0 * 1000003 = seed.
TEST(Play, SeriesAreConsistentAndReproducible) {
    PubEval a(PubEval::TESAURO), b(PubEval::LISTNET);
    const GameStats first = play_games(a, b, 40, 1234u);
    EXPECT_EQ(first.n_games, 40);
    EXPECT_EQ(outcomes(first), 40);
    expect_same(first, play_games(a, b, 40, 1234u));
    // Self-play with one object, and one thread through the parallel entry.
    const GameStats self = play_games_parallel(a, a, 30, 99u, 1);
    expect_same(self, play_games(a, a, 30, 99u));
    EXPECT_EQ(outcomes(self), 30);

    // Zero and negative game counts yield empty statistics, even when four threads are requested.
    for (int n : {0, -5}) {
        const GameStats none = play_games_parallel(a, b, n, 1u, 4);
        expect_same(none, GameStats{});
        EXPECT_DOUBLE_EQ(none.avg_ppg(), 0.0);
    }
}

TEST(Play, OpeningRollDecidesTheFirstMoverAndItsDice) {
    // Replays the opening draw on a twin generator: redraw equal dice, A
    // belongs to s1, the higher die moves first with the dice as drawn.
    int s1_first = 0, s2_first = 0;
    // The twin generator replays the draws play_game must make first: pairs of dice, with doubles
    // redrawn. Die a belongs to s1, and the higher die moves with both dice as drawn.
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        Recording s1, s2;
        std::mt19937 rng(seed), twin(seed);
        int a, b;
        do {
            a = roll_die(twin);
            b = roll_die(twin);
        } while (a == b);
        const GameResult r = play_game(s1, s2, rng);
        // A finished game scores ±1, ±2 or ±3 and is never 0.
        ASSERT_TRUE(r != 0 && r >= -3 && r <= 3) << r;
        const Recording& mover = a > b ? s1 : s2;
        const Recording& other = a > b ? s2 : s1;
        ASSERT_FALSE(mover.calls.empty());
        EXPECT_EQ(mover.calls[0].first, STARTING_BOARD);
        EXPECT_EQ(mover.calls[0].second, possible_boards(STARTING_BOARD, a, b));
        // Any first call to the other side comes after the opening move, so its pre-move board
        // cannot be the starting layout.
        if (!other.calls.empty()) {
            EXPECT_NE(other.calls[0].first, STARTING_BOARD);
        }
        (a > b ? s1_first : s2_first) += 1;
    }
    // Over 30 seeds each side must open at least once, which shows the first mover is not fixed.
    EXPECT_GT(s1_first, 0);
    EXPECT_GT(s2_first, 0);
}

TEST(Play, ThreadCountRule) {
    struct Case { int requested, hardware, expected; };
    // A requested count of 0 or below means automatic. The cases fit this pattern: 16, 4 and 1
    // hardware threads are used as they are, 32 gives 16, 17 gives 8 (its integer half), and 0
    // gives 0. An explicit request of 6 is kept.
    for (const Case c : {Case{0, 32, 16}, Case{0, 17, 8}, Case{0, 16, 16}, Case{-3, 4, 4}, Case{0, 0, 0},
                         Case{0, 1, 1}, Case{6, 32, 6}})
        EXPECT_EQ(game_thread_count(c.requested, c.hardware), c.expected) << c.requested << " " << c.hardware;
}

TEST(Play, ParallelSharesAndSeeds) {
    PubEval s;
    // 10 games on 4 threads: shares 3, 3, 2, 2 seeded seed + i * 1000003.
    // 3 games on 8 threads: 3 threads of one game. A seed near 2^32 wraps.
    struct Case { int games, threads; uint32_t seed; std::vector<int> shares; };
    for (const Case& c : {Case{10, 4, 77u, {3, 3, 2, 2}}, Case{3, 8, 5u, {1, 1, 1}},
                          Case{4, 2, 0xFFFFFFFFu, {2, 2}}}) {
        // The expected totals merge serial runs of each share. The uint32_t arithmetic wraps, so
        // 0xFFFFFFFF + 1000003 becomes 1000002.
        GameStats expected;
        for (size_t i = 0; i < c.shares.size(); ++i)
            expected.merge(play_games(s, s, c.shares[i], c.seed + uint32_t(i) * 1000003u));
        const GameStats got = play_games_parallel(s, s, c.games, c.seed, c.threads);
        expect_same(got, expected);
        EXPECT_EQ(got.n_games, c.games);
        EXPECT_EQ(outcomes(got), c.games);
    }
}

// capped_thread_count(INT_MAX) yields the ceiling on worker threads. Requesting three times that
// many still makes one share per request, one game each, but no more than `cap` distinct threads
// may call the strategy.
TEST(Play, ThreadsAreCappedWhileSharesStillDecideTheGames) {
    const int cap = capped_thread_count(std::numeric_limits<int>::max());
    const int shares = 3 * cap;
    ThreadNoting s;
    const GameStats got = play_games_parallel(s, s, shares, 11u, shares);
    EXPECT_LE(int(s.threads.size()), cap);
    GameStats expected;
    // Share i is one game seeded 11 + i * 1000003. Matching these totals shows the requested
    // count, not the capped one, decides the split.
    for (int i = 0; i < shares; ++i) expected.merge(play_games(s.inner, s.inner, 1, 11u + uint32_t(i) * 1000003u));
    expect_same(got, expected);
}

// An exception inside a worker must be rethrown to the caller, both on several threads and on one,
// and whichever player fails.
TEST(Play, WorkerFailureReachesTheCaller) {
    Throwing bad;
    PubEval good;
    EXPECT_THROW(play_games_parallel(bad, good, 8, 1u, 4), std::runtime_error);
    EXPECT_THROW(play_games_parallel(good, bad, 8, 1u, 1), std::runtime_error);
}
