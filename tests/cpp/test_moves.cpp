/*
 * Tests move generation: possible_boards (ascending and free of duplicates),
 * possible_boards_unsorted (generation order) and possible_boards_one_die. They are checked
 * against each other and against a slow reference written from the rules. The player moves from
 * high points to low. Index 25 is the player's bar, a hit opponent checker goes to index 0, and a
 * checker moved below point 1 is borne off and no longer stored. The tests cover random positions,
 * hand-built edge cases, exact output order, lists too long for the generator's duplicate filter,
 * and boards with impossible contents that must not crash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "moves.h"
#include "random_positions.h"

using namespace orvane;
using orvane::testing::PositionKind;
using orvane::testing::random_position;

namespace {

// Points 1..24 given as {point, count}; negative counts are the opponent's.
Board make_board(std::initializer_list<std::pair<int, int>> entries) {
    Board b{};
    // Entries left out stay zero; the cases also set index 0 and the bar at 25 this way.
    for (const auto& [point, count] : entries) b[point] = count;
    return b;
}

// Renders the board for trace messages, so a failing assertion shows its position.
std::string show(const Board& b) {
    std::string s;
    for (int v : b) s += std::to_string(v) + " ";
    return s;
}

std::vector<std::pair<int, int>> all_rolls() {
    std::vector<std::pair<int, int>> rolls;
    // Gives the 21 distinct rolls with d1 <= d2; callers try the reverse order themselves.
    for (int d1 = 1; d1 <= 6; ++d1)
        for (int d2 = d1; d2 <= 6; ++d2) rolls.emplace_back(d1, d2);
    return rolls;
}

// Sorts and removes duplicates, so lists can be compared as sets.
Boards sorted_set(Boards boards) {
    std::sort(boards.begin(), boards.end());
    boards.erase(std::unique(boards.begin(), boards.end()), boards.end());
    return boards;
}

// ---------------------------------------------------------------------------
// A deliberately naive reference: walk every sequence of single-checker moves
// for every order of the dice, then keep the plays that use the most dice
// (the larger die when only one can be used). Written from the rules of the
// game, independently of the generator's staging.

bool naive_has_checkers(const Board& b) {
    // A checker on the bar still has to move; borne-off checkers are not stored, so nothing on
    // 1..25 means every checker is off.
    if (b[25] > 0) return true;
    for (int i = 1; i <= 24; ++i)
        if (b[i] > 0) return true;
    return false;
}

bool naive_try_move(const Board& b, int from, int die, Board& result) {
    if (b[from] <= 0) return false;
    // While the bar is occupied, only the bar checker may move.
    if (b[25] > 0 && from != 25) return false;
    const int to = from - die;
    result = b;
    result[from] -= 1;
    if (to >= 1) {
        // Two or more opponent checkers block the point.
        if (b[to] <= -2) return false;
        // A single opponent checker is hit: it goes to index 0 and the point becomes the player's.
        if (b[to] == -1) {
            result[to] = 0;
            result[0] += 1;
        }
        result[to] += 1;
        return true;
    }
    // Bearing off needs every checker on 7..24 and the bar to be home.
    for (int i = 7; i <= 25; ++i)
        if (b[i] > 0) return false;  // not everyone is home yet
    if (to == 0) return true;
    // A die larger than needed bears off only from the highest occupied home point: with checkers
    // on 4 and 2, a 6 bears off the 4 but not the 2.
    for (int i = from + 1; i <= 6; ++i)
        if (b[i] > 0) return false;  // an overshoot only from the rearmost checker
    return true;
}

// used counts the dice played on this path; first_die records which die was played first, so the
// larger-die rule can be applied.
struct Leaf {
    Board board;
    int used;
    int first_die;
};

void naive_walk(const Board& b, const std::vector<int>& dice, std::size_t next, int first_die,
                std::vector<Leaf>& leaves) {
    // Bearing off the last checker counts as using every die, so a finish that leaves dice
    // unplayed is not ranked below longer plays.
    if (!naive_has_checkers(b)) {  // the last checker is off: the play is complete
        leaves.push_back({b, static_cast<int>(dice.size()), first_die});
        return;
    }
    if (next == dice.size()) {
        leaves.push_back({b, static_cast<int>(next), first_die});
        return;
    }
    bool moved = false;
    for (int from = 1; from <= 25; ++from) {
        Board after;
        if (!naive_try_move(b, from, dice[next], after)) continue;
        moved = true;
        naive_walk(after, dice, next + 1, first_die, leaves);
    }
    // A die no checker can play ends the path with the dice used so far; for non-doubles the other
    // walk tries the other die first.
    if (!moved) leaves.push_back({b, static_cast<int>(next), first_die});
}

// The legal results, first occurrences in the order of the walk.
Boards naive_moves(const Board& board, int d1, int d2) {
    std::vector<Leaf> leaves;
    // Doubles are four plays of one die; other rolls are walked in both orders.
    if (d1 == d2) {
        naive_walk(board, {d1, d1, d1, d1}, 0, d1, leaves);
    } else {
        naive_walk(board, {d1, d2}, 0, d1, leaves);
        naive_walk(board, {d2, d1}, 0, d2, leaves);
    }
    int most = 0;
    for (const Leaf& l : leaves) most = std::max(most, l.used);
    // When no die can be played, the only result is the unchanged board.
    if (most == 0) return {board};
    int only_die = 0;
    // When only one die can be played, the larger one wins if any single-die play starts with it.
    // Checker on 10 with opponents on 2, roll 2-6: either 10/8 or 10/4 leads to the blocked point
    // 2, so only 10/4 is kept.
    if (d1 != d2 && most == 1) {
        only_die = std::min(d1, d2);
        for (const Leaf& l : leaves)
            if (l.used == 1 && l.first_die == std::max(d1, d2)) only_die = l.first_die;
    }
    Boards result;
    std::set<Board> seen;
    for (const Leaf& l : leaves) {
        if (l.used != most || (only_die != 0 && l.first_die != only_die)) continue;
        if (seen.insert(l.board).second) result.push_back(l.board);
    }
    return result;
}

// Checks the generators against each other and against the reference.
void expect_consistent(const Board& board, int d1, int d2) {
    SCOPED_TRACE(show(board) + "roll " + std::to_string(d1) + "-" + std::to_string(d2));
    Boards sorted;
    Boards unsorted;
    possible_boards(board, d1, d2, sorted);
    possible_boards_unsorted(board, d1, d2, unsorted);
    ASSERT_FALSE(sorted.empty());
    // Strictly ascending means sorted has no duplicates.
    for (std::size_t i = 1; i < sorted.size(); ++i) ASSERT_LT(sorted[i - 1], sorted[i]);
    // The unsorted list must be free of duplicates too.
    ASSERT_EQ(sorted_set(unsorted).size(), unsorted.size()) << "duplicates in the unsorted list";
    ASSERT_EQ(sorted_set(unsorted), sorted);
    ASSERT_EQ(unsorted, naive_moves(board, d1, d2));
    // The overload that returns its list must match the one that fills an output vector.
    ASSERT_EQ(possible_boards(board, d1, d2), sorted);
}

}  // namespace

TEST(Moves, RandomPositionsMatchNaiveEnumeration) {
    std::mt19937 rng(20240611);
    const PositionKind kinds[] = {PositionKind::MidGame, PositionKind::BearOff, PositionKind::Bar};
    int many = 0;
    for (PositionKind kind : kinds) {
        for (int n = 0; n < 150; ++n) {
            const Board board = random_position(rng, kind);
            for (const auto& [d1, d2] : all_rolls()) {
                expect_consistent(board, d1, d2);
                // Each roll is also tried with its dice reversed.
                if (d1 != d2) expect_consistent(board, d2, d1);
                // Stops at the first fatal failure so one error doesn't repeat thousands of times.
                if (HasFatalFailure()) return;
                many += possible_boards(board, d1, d2).size() > 48;
            }
        }
    }
    EXPECT_GT(many, 0) << "the sort of long lists was never exercised";
}

TEST(Moves, EdgeCases) {
    struct Case {
        const char* name;
        Board board;
        int d1, d2;
        Boards expected;  // ascending
    };
    // The opponent holds 19 to 24, every entry point, so the bar checker and the checker on 10
    // cannot move.
    const Board closed = make_board({{25, 1}, {19, -2}, {20, -2}, {21, -2}, {22, -2}, {23, -2}, {24, -2}, {10, 3}});
    const Board two_on_bar = make_board({{25, 2}, {20, -2}, {21, -2}, {23, -2}, {24, -2}, {6, 5}});
    // With 3-3 the bar checker enters on 22, hitting the blot; it then cannot move on, because 19
    // is held.
    const Board blot_on_entry = make_board({{25, 1}, {22, -1}, {23, -2}, {21, -2}, {20, -2}, {24, -2}, {19, -2}});
    // With 6-5 the checker on 8 must come home first. 8/3 then lets the 6 bear off from 5, the
    // highest point; 8/2 then bears 5 off exactly.
    const Board outfield = make_board({{8, 1}, {5, 1}, {3, 1}, {24, -15}});
    // The 6 from 10 lands on the held 4; after 10/9 the 6 lands on the held 3, so only 10/9 is
    // legal.
    const Board only_small = make_board({{10, 1}, {4, -2}, {3, -2}});
    const Board either_not_both = make_board({{10, 1}, {2, -2}});
    // With 3-3 the checker on 10 goes to 7 and 4, but 1 is held, and 20 cannot reach the held 17,
    // so only two of the four moves are played.
    const Board two_of_four = make_board({{10, 1}, {20, 1}, {17, -2}, {1, -2}});
    const std::vector<Case> cases = {
        {"nothing left to move", make_board({{20, -3}}), 6, 5, {make_board({{20, -3}})}},
        {"nothing left, doubles", make_board({{20, -3}}), 2, 2, {make_board({{20, -3}})}},
        {"closed board", closed, 6, 5, {closed}},
        {"closed board, doubles", closed, 4, 4, {closed}},
        {"two on the bar, one entry point open", two_on_bar, 3, 5,
         {make_board({{25, 1}, {22, 1}, {20, -2}, {21, -2}, {23, -2}, {24, -2}, {6, 5}})}},
        {"blot on the entry point is hit", blot_on_entry, 3, 3,
         {make_board({{0, 1}, {22, 1}, {23, -2}, {21, -2}, {20, -2}, {24, -2}, {19, -2}})}},
        {"both borne off with larger dice", make_board({{1, 1}, {2, 1}, {20, -2}}), 6, 5,
         {make_board({{20, -2}})}},
        {"last checker off ends the doubles", make_board({{1, 1}, {20, -2}}), 3, 3, {make_board({{20, -2}})}},
        {"no bear-off while a checker is outside", outfield, 6, 5,
         {make_board({{3, 2}, {24, -15}}), make_board({{3, 1}, {2, 1}, {24, -15}})}},
        {"only the smaller die can be played", only_small, 6, 1, {make_board({{9, 1}, {4, -2}, {3, -2}})}},
        {"either die but not both: the larger", either_not_both, 2, 6, {make_board({{4, 1}, {2, -2}})}},
        {"doubles with two moves playable", two_of_four, 3, 3,
         {make_board({{4, 1}, {20, 1}, {17, -2}, {1, -2}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boards sorted;
        Boards unsorted;
        possible_boards(c.board, c.d1, c.d2, sorted);
        possible_boards_unsorted(c.board, c.d1, c.d2, unsorted);
        EXPECT_EQ(sorted, c.expected);
        EXPECT_EQ(sorted_set(unsorted), c.expected);
        // Reversing the dice must give the same list.
        EXPECT_EQ(possible_boards(c.board, c.d2, c.d1), c.expected) << "dice order must not matter";
    }
}

TEST(Moves, OneDieMoves) {
    struct Case {
        const char* name;
        Board board;
        int die;
        Boards expected;  // in the order of generation
    };
    const Board bar = make_board({{25, 2}, {22, -1}, {6, 3}});
    // Checkers on 4 and on 2 let a 4 bear off from 4 exactly but bar a 2 from bearing off by
    // overshoot.
    const Board bear_off = make_board({{4, 1}, {2, 2}, {12, -3}});
    const std::vector<Case> cases = {
        {"one checker enters per die, hitting", bar, 3, {make_board({{25, 1}, {22, 1}, {0, 1}, {6, 3}})}},
        {"entry point held", make_board({{25, 1}, {22, -2}, {6, 3}}), 3, {}},
        {"exact bear-off and overshoot only from the rearmost", bear_off, 4,
         {make_board({{2, 2}, {12, -3}})}},
        {"overshoot from the rearmost point", bear_off, 6, {make_board({{2, 2}, {12, -3}})}},
        {"ascending sources", bear_off, 1,
         {make_board({{4, 1}, {2, 1}, {1, 1}, {12, -3}}), make_board({{3, 1}, {2, 2}, {12, -3}})}},
        {"moving onto a held point is refused", make_board({{13, 2}, {8, -2}, {7, -1}}), 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts with an empty-board entry, so a generator that cleared the list would
        // fail.
        Boards out = {Board{}};  // appends, never clears
        possible_boards_one_die(c.board, c.die, out);
        Boards expected = {Board{}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(Moves, UnsortedOrderFollowsGeneration) {
    // The plays of die1 then die2 come first, grouped by the first move's
    // source point, then the new plays of die2 then die1.
    const Board b = make_board({{13, 1}, {8, 1}, {24, -2}});
    Boards out;
    possible_boards_unsorted(b, 1, 2, out);
    const Boards expected = {
        make_board({{5, 1}, {13, 1}, {24, -2}}),   // 8/7 7/5
        make_board({{7, 1}, {11, 1}, {24, -2}}),   // 8/7 13/11
        make_board({{6, 1}, {12, 1}, {24, -2}}),   // 13/12 8/6
        make_board({{8, 1}, {10, 1}, {24, -2}}),   // 13/12 12/10
    };
    EXPECT_EQ(out, expected);
}

TEST(Moves, OverfullFilterStillDeduplicates) {
    // Far more than 15 checkers: more distinct plays than the filter has slots.
    Board b{};
    // 48 player checkers with 1-1 yield more than 2048 distinct plays.
    for (int p = 1; p <= 24; ++p) b[p] = 2;
    Boards unsorted;
    possible_boards_unsorted(b, 1, 1, unsorted);
    ASSERT_GT(unsorted.size(), 2048u);
    EXPECT_EQ(unsorted, naive_moves(b, 1, 1));
    Boards sorted;
    possible_boards(b, 1, 1, sorted);
    // The sorted list must still equal the unique set of the unsorted plays.
    EXPECT_EQ(sorted, sorted_set(unsorted));
    // The table is usable again on the next call.
    expect_consistent(make_board({{6, 2}, {8, 3}, {13, 5}, {24, 2}, {1, -2}, {12, -5}}), 1, 1);
}

TEST(Moves, ImpossibleContentsNeverCrash) {
    constexpr int32_t lo = std::numeric_limits<int32_t>::min();
    constexpr int32_t hi = std::numeric_limits<int32_t>::max();
    // Covers counts beyond 15, negative bar values, extreme ints, and an empty board.
    std::vector<Board> boards = {
        make_board({{6, 30}, {19, -30}}),
        make_board({{25, -3}, {0, -4}, {8, 2}}),
        make_board({{25, hi}, {22, -1}, {0, hi}}),
        make_board({{25, lo}, {0, lo}, {3, hi}, {2, -1}, {4, lo}}),
        Board{},
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(lo, hi);
    std::uniform_int_distribution<int32_t> small(-40, 40);
    for (int n = 0; n < 30; ++n) {
        Board b;
        // Odd n draws from the full int range, even n from -40 to 40.
        for (int32_t& v : b) v = n % 2 ? any(rng) : small(rng);
        boards.push_back(b);
    }
    for (const Board& b : boards)
        for (const auto& [d1, d2] : all_rolls()) {
            SCOPED_TRACE(show(b) + "roll " + std::to_string(d1) + "-" + std::to_string(d2));
            Boards sorted;
            Boards unsorted;
            possible_boards(b, d1, d2, sorted);
            possible_boards_unsorted(b, d1, d2, unsorted);
            // Only checks that each call returns, the sorted list is not empty, and the unsorted
            // list is the same set with no duplicates.
            ASSERT_FALSE(sorted.empty());
            ASSERT_EQ(sorted_set(unsorted), sorted);
            ASSERT_EQ(sorted_set(unsorted).size(), unsorted.size());
        }
}
