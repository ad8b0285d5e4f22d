/*
 * Table tests of the back-game classifiers: categories from game plans, containment, snake,
 * massive and phase. Boards are built from point and count pairs, positive for the player and
 * negative for the opponent. Nearly every case is checked again on flip(board), so the classifiers
 * must give the same answer for the side seen from either end.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "backgame.h"

using namespace orvane;

namespace {

// Points not listed stay zero; a repeated index keeps its last value.
Board make_board(std::initializer_list<std::pair<int, int>> entries) {
    Board b{};
    for (auto [index, value] : entries) b[index] = value;
    return b;
}

// The player holds two checkers on each of `anchors` and the rest on point 6;
// the opponent has 15 checkers on `opponent_point`.
Board anchors_board(std::initializer_list<int> anchors, int opponent_point) {
    // With anchors {24, 23}, point 6 gets 15 - 4 = 11; more than seven anchors would drive point 6
    // negative.
    Board b{};
    int left = 15;
    for (int p : anchors) {
        b[p] = 2;
        left -= 2;
    }
    b[6] = left;
    b[opponent_point] = -15;
    return b;
}

}  // namespace

// The flipped board with the two plans swapped must give the same category. ATTACKING against
// RACING, and ANCHORING against ANCHORING, give BACKGAME_NONE for every board here.
TEST(Backgame, CategoryFromPlans) {
    struct Case { std::initializer_list<int> anchors; int opponent_point; int expected; };
    const Case cases[] = {
        {{24, 23}, 18, BACKGAME_DEEP},
        {{21, 20}, 18, BACKGAME_DOUBLE},
        {{22, 21}, 18, BACKGAME_DOUBLE},
        {{21, 20, 19}, 18, BACKGAME_MIDDLE},
        {{24, 20}, 18, BACKGAME_MIDDLE},
        {{24, 23, 22}, 18, BACKGAME_DEEP},
        {{24}, 18, BACKGAME_NONE},
        {{24, 23}, 2, BACKGAME_NONE},  // ahead in the race
    };
    for (const Case& c : cases) {
        const Board b = anchors_board(c.anchors, c.opponent_point);
        // Streams the first anchor so a failing case can be told apart.
        EXPECT_EQ(backgame_category_from_plans(b, ANCHORING, RACING), c.expected) << *c.anchors.begin();
        // The same position with the opponent holding the anchors.
        EXPECT_EQ(backgame_category_from_plans(flip(b), RACING, ANCHORING), c.expected) << *c.anchors.begin();
        EXPECT_EQ(backgame_category_from_plans(b, ATTACKING, RACING), BACKGAME_NONE);
        EXPECT_EQ(backgame_category_from_plans(b, ANCHORING, ANCHORING), BACKGAME_NONE);
    }
}

TEST(Backgame, CategoryClassifiesBothSides) {
    const Board b = anchors_board({24, 23}, 18);
    EXPECT_EQ(classify_game_plan(b), ANCHORING);
    // backgame_category classifies the plans itself and must agree with the ANCHORING against
    // RACING row of the table above.
    EXPECT_EQ(backgame_category(b), BACKGAME_DEEP);
    EXPECT_EQ(backgame_category(flip(b)), BACKGAME_DEEP);
    EXPECT_EQ(backgame_category(make_board({{5, 15}, {20, -15}})), BACKGAME_NONE);  // race
}

TEST(Backgame, Containment) {
    struct Case { const char* what; Board board; bool expected; };
    // The player holds 15 on point 10. Opponent checkers left on the board plus those off make 15:
    // one straggler and 11 on point 20 leave 3 off, while 12 on point 20 leaves only 2.
    const Case cases[] = {
        {"3 off, one straggler", make_board({{10, 15}, {5, -1}, {20, -11}}), true},
        {"straggler on the bar", make_board({{10, 15}, {0, 1}, {20, -11}}), true},
        {"four stragglers", make_board({{10, 15}, {5, -4}, {20, -8}}), false},
        {"only 2 off", make_board({{10, 15}, {5, -1}, {20, -12}}), false},
        {"straggler beyond the container", make_board({{10, 15}, {12, -1}, {20, -11}}), false},
        {"container without checkers", make_board({{5, -1}, {20, -11}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containment_category(c.board), c.expected) << c.what;
        EXPECT_EQ(containment_category(flip(c.board)), c.expected) << c.what;
    }
}

TEST(Backgame, Snake) {
    const Board snake = make_board({{14, 2}, {15, 2}, {16, 2}, {17, 2}, {6, 7}, {3, -1}, {20, -10}, {10, -4}});
    EXPECT_TRUE(snake_category(snake));
    EXPECT_TRUE(snake_category(flip(snake)));
    // One opponent checker moves from 20 to 10 here, and in no_straggler the checker on 3 is gone;
    // either change must end the snake.
    const Board nine_home = make_board({{14, 2}, {15, 2}, {16, 2}, {17, 2}, {6, 7}, {3, -1}, {20, -9}, {10, -5}});
    EXPECT_FALSE(snake_category(nine_home));
    const Board no_straggler = make_board({{14, 2}, {15, 2}, {16, 2}, {17, 2}, {6, 7}, {20, -10}, {10, -5}});
    EXPECT_FALSE(snake_category(no_straggler));
}

TEST(Backgame, Massive) {
    // Three anchors and behind, but a containment game: never massive.
    const Board contained = make_board({{24, 2}, {23, 2}, {22, 2}, {6, 9}, {5, -1}, {20, -11}});
    ASSERT_TRUE(containment_category(contained));
    EXPECT_FALSE(massive_category(contained));
    // Differs from contained only by a twelfth checker on 20, which leaves the opponent 2 off
    // instead of 3.
    const Board massive = make_board({{24, 2}, {23, 2}, {22, 2}, {6, 9}, {5, -1}, {20, -12}});
    EXPECT_TRUE(massive_category(massive));
    EXPECT_TRUE(massive_category(flip(massive)));

    EXPECT_TRUE(massive_category(make_board({{24, 4}, {23, 3}, {6, 8}, {18, -15}})));   // 2 anchors, 7 back
    EXPECT_FALSE(massive_category(make_board({{24, 3}, {23, 3}, {6, 9}, {18, -15}})));  // only 6 back
    EXPECT_FALSE(massive_category(make_board({{24, 2}, {23, 2}, {22, 2}, {6, 9}, {2, -15}})));  // ahead
}

TEST(Backgame, Phase) {
    struct Case { const char* what; Board board; int expected; };
    // The first two cases differ by one checker on 20, moving the count off from 2 to 3 and the
    // phase from early to late containment.
    const Case cases[] = {
        {"straggler back, 2 off", make_board({{24, 2}, {23, 2}, {6, 11}, {5, -1}, {20, -12}}),
         PHASE_EARLY_CONTAINMENT},
        {"straggler back, 3 off", make_board({{24, 2}, {23, 2}, {6, 11}, {5, -1}, {20, -11}}),
         PHASE_LATE_CONTAINMENT},
        {"straggler on the bar", make_board({{24, 2}, {23, 2}, {6, 11}, {0, 1}, {20, -14}}),
         PHASE_EARLY_CONTAINMENT},
        {"waiting", make_board({{24, 2}, {23, 2}, {6, 11}, {15, -15}}), PHASE_WAITING},
        {"bearing in", make_board({{24, 2}, {23, 2}, {6, 11}, {20, -10}, {15, -5}}), PHASE_BEAR_IN},
        {"no holder", make_board({{24, 2}, {6, 13}, {1, -2}, {15, -13}}), PHASE_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backgame_phase(c.board), c.expected) << c.what;
        EXPECT_EQ(backgame_phase(flip(c.board)), c.expected) << c.what;
    }
}
