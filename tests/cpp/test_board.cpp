/*
 * Checks the free functions on a 26-entry Board: game-over results, race and crashed tests, flip,
 * pip and checker counts, and is_playable. Positive entries are the player's checkers and negative
 * entries the opponent's. The later tests push entries to the int32 limits and compare pip_counts
 * with a 64-bit saturating reference, so these functions must give defined results there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <utility>

#include "board.h"

using namespace orvane;

namespace {

Board empty_board() { return Board{}; }

// Each side has 15 checkers, and both bar slots are zero.
const Board STARTING = {0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0};

}  // namespace

TEST(Board, EmptyBoard) {
    const Board b = empty_board();
    EXPECT_EQ(check_game_over(b), 0);
    EXPECT_TRUE(is_race(b));
    EXPECT_FALSE(is_crashed(b));
    EXPECT_EQ(pip_counts(b), std::make_pair(0, 0));
}

TEST(Board, GameOverResults) {
    struct Case { int opponent_point; int opponent_on_board; int expected; };
    // Player has borne everything off; the opponent's rearmost checker decides.
    const Case cases[] = {{3, 15, 3}, {7, 15, 2}, {3, 14, 1}};
    for (const Case& c : cases) {
        Board b = empty_board();
        b[c.opponent_point] = -1;
        // With opponent_on_board at 15 nothing is borne off, and with 14 one checker is.
        b[20] = -(c.opponent_on_board - 1);
        EXPECT_EQ(check_game_over(b), c.expected) << c.opponent_point << " " << c.opponent_on_board;
        // Flipping swaps the sides, so the result changes sign.
        EXPECT_EQ(check_game_over(flip(b)), -c.expected);
    }
}

TEST(Board, BackgammonLossLooksAtPlayerBar) {
    Board b = empty_board();
    b[PLAYER_BAR] = 1;
    b[3] = 14;
    // The opponent has no checkers left while a player checker is still on the bar, so the loss
    // counts 3.
    EXPECT_EQ(check_game_over(b), -3);
}

TEST(Board, RaceAndContact) {
    Board b = empty_board();
    b[10] = 2;
    b[11] = -2;
    // The opponent's checkers are all above the player's, so no contact remains.
    EXPECT_TRUE(is_race(b));
    b[11] = 0;
    b[9] = -2;
    // An opponent checker below the player's ends the race.
    EXPECT_FALSE(is_race(b));
    Board bar = empty_board();
    bar[3] = 2;
    bar[20] = -2;
    EXPECT_TRUE(is_race(bar));
    // A checker on either bar ends the race even when the points alone would not.
    bar[PLAYER_BAR] = 1;
    EXPECT_FALSE(is_race(bar));
    bar[PLAYER_BAR] = 0;
    bar[OPPONENT_BAR] = 1;
    EXPECT_FALSE(is_race(bar));
}

TEST(Board, Crashed) {
    Board b = empty_board();
    b[20] = 1;
    b[3] = 14;
    b[22] = -15;
    // Fourteen checkers stacked on point 3 with one far back counts as crashed; moving one of them
    // to 6, or the back one to 12, does not.
    EXPECT_TRUE(is_crashed(b));
    b[3] = 13;
    b[6] = 1;
    EXPECT_FALSE(is_crashed(b));
    b[6] = 0;
    b[12] = 1;
    EXPECT_FALSE(is_crashed(b));
}

TEST(Board, FlipIsAnInvolutionAndSwapsPips) {
    Board b = {0, 2, 0, 0, 0, -1, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, -1, 1};
    EXPECT_EQ(flip(flip(b)), b);
    const auto [p, o] = pip_counts(b);
    EXPECT_EQ(pip_counts(flip(b)), std::make_pair(o, p));
    EXPECT_EQ(player_checkers_on_board(b), 16);
    // With 16 player checkers counted, borne-off comes out as -1; it is not clamped at zero.
    EXPECT_EQ(player_borne_off(b), -1);
    EXPECT_EQ(opponent_borne_off(b), 0);
}

TEST(Board, PlayableMeansEachSideHoldsOneToFifteen) {
    Board one_each{};
    one_each[1] = 1;
    one_each[24] = -1;
    Board bars_only{};
    bars_only[PLAYER_BAR] = 15;
    bars_only[OPPONENT_BAR] = 15;
    Board too_many = STARTING;
    too_many[6] += 1;
    Board negative_bar = STARTING;
    negative_bar[PLAYER_BAR] = -1;
    negative_bar[6] += 1;
    Board opponent_off = STARTING;
    for (int i = 1; i <= 24; ++i) opponent_off[i] = std::max(opponent_off[i], 0);
    Board huge{};
    // The two maximal entries would overflow a 32-bit sum, yet is_playable must still return
    // false.
    huge[1] = std::numeric_limits<int32_t>::max();
    huge[2] = std::numeric_limits<int32_t>::max();
    huge[24] = -1;

    struct Case { const char* what; Board board; bool playable; };
    const Case cases[] = {
        {"start", STARTING, true},        {"one each", one_each, true},
        {"bars only", bars_only, true},    {"16 checkers", too_many, false},
        {"negative bar", negative_bar, false}, {"no opponent", opponent_off, false},
        {"empty", Board{}, false},         {"sum past 2^31", huge, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_playable(c.board), c.playable) << c.what;
}

TEST(Board, ExtremeValuesStayDefined) {
    Board b{};
    b.fill(std::numeric_limits<int32_t>::max());
    b[7] = std::numeric_limits<int32_t>::min();
    EXPECT_EQ(flip(flip(b)), b);
    // The pip sum saturates at INT32_MAX, and player_borne_off saturates at INT32_MIN.
    EXPECT_EQ(pip_counts(b).first, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(player_borne_off(b), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(check_game_over(b), 0);
}

namespace orvane {
namespace {

// The definition, in 64 bits and saturated.
std::pair<int, int> reference_pips(const Board& b) {
    // A bar checker counts 25 pips, and an opponent checker on point i counts 25 - i.
    int64_t mine = 25 * int64_t(b[PLAYER_BAR]), theirs = 25 * int64_t(b[OPPONENT_BAR]);
    for (int i = 1; i <= 24; ++i) {
        if (b[i] > 0) mine += i * int64_t(b[i]);
        if (b[i] < 0) theirs += (25 - i) * -int64_t(b[i]);
    }
    // Both totals are clamped to int32 to match the saturating behaviour pip_counts is expected to
    // have.
    auto sat = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    return {sat(mine), sat(theirs)};
}

TEST(Board, PipCountsMatchTheirDefinitionOnEveryKindOfEntry) {
    std::mt19937 rng(3);
    const int32_t extremes[] = {4095, 4096, -4095, -4096, 100000, -100000, INT32_MAX, INT32_MIN, -1, 0, 1, 15, -15};
    std::uniform_int_distribution<int> small(-15, 15), where(0, 25), pick(0, int(std::size(extremes)) - 1);
    for (int trial = 0; trial < 2000; ++trial) {
        Board b{};
        for (int32_t& v : b) v = small(rng);
        // On odd trials one random slot, bars included, is overwritten with an extreme.
        if (trial % 2) b[size_t(where(rng))] = extremes[pick(rng)];
        ASSERT_EQ(pip_counts(b), reference_pips(b)) << "trial " << trial;
    }
}

}  // namespace
}  // namespace orvane
