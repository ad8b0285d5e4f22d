#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "game_plan.h"

using namespace orvane;

namespace {

// Entries as (index, value) pairs: positive values are the player's checkers.
Board make_board(std::initializer_list<std::pair<int, int>> entries) {
    Board b{};
    for (auto [index, value] : entries) b[index] = value;
    return b;
}

struct PlanCase {
    const char* what;
    Board board;
    GamePlan expected;
};

}  // namespace

TEST(GamePlan, Rules) {
    const PlanCase cases[] = {
        {"race beats every other rule", make_board({{6, 10}, {5, 5}, {20, -15}}), PURERACE},
        {"race while far behind", make_board({{12, 15}, {24, -15}}), PURERACE},
        // No opponent checker back, none on 1..13: opponent has 10 off and 5 on point 18.
        {"fewer off than the opponent", make_board({{20, 1}, {6, 5}, {18, -5}}), ATTACKING},
        {"as many off as the opponent", make_board({{20, 1}, {6, 4}, {18, -5}}), RACING},
        {"two checkers back", make_board({{20, 2}, {6, 4}, {18, -5}}), ANCHORING},
        // Ahead in the race against one opponent point in the home board.
        {"ahead with a home-board point against it: attacking before any priming test",
         make_board({{20, 2}, {6, 13}, {3, -2}, {13, -13}}), ATTACKING},
        {"prime 7-8-9 in front of point 5",
         make_board({{7, 2}, {8, 2}, {9, 2}, {12, 9}, {5, -2}, {14, -13}}), PRIMING},
        {"7-8-10 is no prime", make_board({{7, 2}, {8, 2}, {10, 2}, {12, 9}, {5, -2}, {14, -13}}), RACING},
        // Not ahead: x = 2 * 10 / 200 is exactly 0.1 and still counts as close.
        {"x of exactly 0.1 is close",
         make_board({{2, 2}, {1, 1}, {24, 2}, {13, 4}, {4, -1}, {12, -2}, {14, -4}, {21, -1}}), ATTACKING},
        {"x just above 0.1", make_board({{2, 3}, {24, 2}, {13, 4}, {4, -1}, {12, -2}, {14, -4}, {21, -1}}),
         ANCHORING},
        // Opponent holds point 5.
        {"opponent anchor, two back",
         make_board({{24, 2}, {13, 5}, {8, 3}, {6, 5}, {5, -2}, {12, -5}, {20, -3}, {19, -5}}), ANCHORING},
        {"opponent anchor, no target",
         make_board({{18, 2}, {13, 5}, {8, 3}, {6, 5}, {5, -2}, {12, -5}, {20, -3}, {19, -5}}), RACING},
        {"opponent anchor, blot to hit in a close race",
         make_board({{18, 2}, {13, 5}, {8, 3}, {6, 5}, {5, -2}, {12, -4}, {11, -1}, {20, -3}, {19, -5}}),
         ATTACKING},
        // Opponent holds point 3.
        {"deep opponent anchor, two back",
         make_board({{24, 2}, {13, 5}, {8, 3}, {6, 5}, {3, -2}, {12, -5}, {20, -3}, {19, -5}}), ANCHORING},
        {"deep opponent anchor, nothing else applies",
         make_board({{18, 2}, {13, 5}, {8, 3}, {6, 5}, {3, -2}, {12, -5}, {20, -3}, {19, -5}}), PRIMING},
        // Not ahead, holding a low home point: the low-point test is passed over only
        // when each of points 4, 5 and 6 has a player checker.
        {"point 2 held, checkers on 4 and 5 only",
         make_board({{2, 2}, {4, 1}, {5, 1}, {13, 11}, {3, -1}, {14, -5}, {19, -5}, {20, -4}}), RACING},
        {"point 2 held, checkers on 4, 5 and 6",
         make_board({{2, 2}, {4, 1}, {5, 1}, {6, 1}, {13, 10}, {3, -1}, {14, -5}, {19, -5}, {20, -4}}), PRIMING},
        // Not ahead: a blot to hit means attacking only in a close race.
        {"opponent anchor, blot to hit, race not close",
         make_board({{18, 7}, {8, 3}, {6, 5}, {5, -2}, {12, -4}, {11, -1}, {20, -3}, {19, -5}}), RACING},
        {"deep opponent anchor, blot to hit, race not close",
         make_board({{24, 2}, {18, 5}, {8, 3}, {6, 5}, {3, -2}, {11, -1}, {14, -4}, {20, -3}, {19, -5}}),
         ANCHORING},
    };
    for (const PlanCase& c : cases) EXPECT_EQ(classify_game_plan(c.board), c.expected) << c.what;
}

TEST(GamePlan, Names) {
    const char* expected[] = {"purerace", "racing", "attacking", "priming", "anchoring"};
    for (int p = 0; p < 5; ++p) EXPECT_STREQ(game_plan_name(GamePlan(p)), expected[p]);
    EXPECT_STREQ(game_plan_name(GamePlan(5)), "unknown");
    EXPECT_STREQ(game_plan_name(GamePlan(-1)), "unknown");

    EXPECT_STREQ(game_plan_pair_name(0), "purerace");
    EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(RACING, RACING)), "race_race");
    EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(ATTACKING, PRIMING)), "att_prim");
    EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(PRIMING, ANCHORING)), "prim_anch");
    EXPECT_STREQ(game_plan_pair_name(1 + game_plan_pair_index(ANCHORING, ANCHORING)), "anch_anch");
    EXPECT_STREQ(game_plan_pair_name(17), "unknown");
    EXPECT_STREQ(game_plan_pair_name(-1), "unknown");
    const auto& names = game_plan_pair_names();
    ASSERT_EQ(names.size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_STREQ(names[i], game_plan_pair_name(i));
}
