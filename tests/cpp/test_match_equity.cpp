/*
 * Checks the match equity table and the functions built on it. MET_PRE[i][j] is the player's match
 * winning chance when the player needs i + 1 points and the opponent j + 1, and away values above
 * 25 use row or column 24. MET_POST_CRAWFORD[j] is the chance of the side j + 1 away against an
 * opponent needing one point. The tests pin table values, check its symmetry and ordering, and
 * trace lookups after a game, equity conversions, cubeless weighting of outcomes and the doubling
 * rules.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "cube.h"
#include "match_equity.h"

using namespace orvane;

namespace {

// Expected rows 0, 1 and 2 of MET_PRE, compared exactly so that any edit to the table fails.
const float ROW1[25] = {0.50000f, 0.67736f, 0.75076f, 0.81436f, 0.84179f, 0.88731f, 0.90724f, 0.93250f, 0.94402f,
                        0.95928f, 0.96644f, 0.97553f, 0.97984f, 0.98527f, 0.98789f, 0.99114f, 0.99273f,
                        0.99467f, 0.99563f, 0.99679f, 0.99737f, 0.99807f, 0.99842f, 0.99884f, 0.99905f};
const float ROW2[25] = {0.32264f, 0.50000f, 0.59947f, 0.66870f, 0.74359f, 0.79940f, 0.84225f, 0.87539f, 0.90197f,
                        0.92303f, 0.93931f, 0.95247f, 0.96250f, 0.97070f, 0.97689f, 0.98196f, 0.98580f,
                        0.98893f, 0.99129f, 0.99322f, 0.99466f, 0.99585f, 0.99675f, 0.99746f, 0.99802f};
const float ROW3[25] = {0.24924f, 0.40053f, 0.50000f, 0.57150f, 0.64795f, 0.71123f, 0.76209f, 0.80468f, 0.84017f,
                        0.87064f, 0.89442f, 0.91483f, 0.93070f, 0.94443f, 0.95493f, 0.96399f, 0.97093f,
                        0.97687f, 0.98139f, 0.98522f, 0.98814f, 0.99062f, 0.99248f, 0.99407f, 0.99527f};
// Expected MET_POST_CRAWFORD contents; the lookups below read entry j as the chance of the side j
// + 1 away.
const float POST_CRAWFORD[25] = {0.50000f, 0.48803f, 0.32264f, 0.31002f, 0.19012f, 0.18072f, 0.11559f,
                                 0.10906f, 0.06953f, 0.06516f, 0.04207f, 0.03906f, 0.02537f, 0.02343f,
                                 0.01530f, 0.01405f, 0.00924f, 0.00842f, 0.00556f, 0.00505f, 0.00336f,
                                 0.00303f, 0.00203f, 0.00182f, 0.00123f};

}  // namespace

TEST(MatchEquity, TableProperties) {
    for (int i = 0; i < MET_SIZE; ++i) {
        // Equal scores give exactly 0.5.
        EXPECT_EQ(MET_PRE[i][i], 0.5f) << i;
        for (int j = 0; j < MET_SIZE; ++j)
            EXPECT_NEAR(MET_PRE[i][j] + MET_PRE[j][i], 1.0f, 1e-5f) << i << "," << j;
        for (int j = 0; j + 1 < MET_SIZE; ++j) {
            // Moving right along a row, the opponent needs more points, so the player's chance
            // strictly rises; moving down a column, it strictly falls.
            EXPECT_LT(MET_PRE[i][j], MET_PRE[i][j + 1]) << "row " << i << " col " << j;
            EXPECT_GT(MET_PRE[j][i], MET_PRE[j + 1][i]) << "col " << i << " row " << j;
        }
    }
    // Five decimals each, and exactly complementary at five decimals.
    const auto units = [](float v) { return std::lround(double(v) * 1e5); };
    for (int i = 0; i < MET_SIZE; ++i)
        for (int j = 0; j < MET_SIZE; ++j) {
            // units rounds to whole 1e-5 steps; each entry must lie within a hundredth of a step
            // of its rounded value.
            EXPECT_NEAR(double(MET_PRE[i][j]) * 1e5, double(units(MET_PRE[i][j])), 1e-2) << i << "," << j;
            // The rounded mirrored pair sums to exactly 100000, so complements hold with no
            // rounding slack.
            EXPECT_EQ(units(MET_PRE[i][j]) + units(MET_PRE[j][i]), 100000) << i << "," << j;
        }
}

TEST(MatchEquity, FixedRowsUnchanged) {
    for (int j = 0; j < MET_SIZE; ++j) {
        EXPECT_EQ(MET_PRE[0][j], ROW1[j]) << j;
        EXPECT_EQ(MET_PRE[1][j], ROW2[j]) << j;
        EXPECT_EQ(MET_PRE[2][j], ROW3[j]) << j;
        EXPECT_EQ(MET_POST_CRAWFORD[j], POST_CRAWFORD[j]) << j;
    }
    // Pins three entries of the last row, which the fixed rows above do not cover.
    EXPECT_EQ(MET_PRE[24][0], 0.00095f);
    EXPECT_EQ(MET_PRE[24][23], 0.46914f);
    EXPECT_EQ(MET_PRE[24][24], 0.5f);
}

TEST(MatchEquity, LookupCases) {
    // When after is true, the case calls get_met_after(away1, away2, points, player_wins,
    // crawford).
    struct Case { int away1, away2, points; bool player_wins, crawford, after; float expected; };
    // after = false: get_met(away1, away2, crawford); points/player_wins unused.
    const Case cases[] = {
        {0, 5, 0, false, false, false, 1.0f},
        {5, 0, 0, false, false, false, 0.0f},
        {0, 0, 0, false, false, false, 1.0f},
        {30, 40, 0, false, false, false, 0.5f},
        {30, 3, 0, false, false, false, MET_PRE[24][2]},
        {1, 1, 0, false, true, false, 0.5f},
        {1, 2, 0, false, true, false, 1.0f - 0.48803f},
        {1, 2, 0, false, false, false, 0.67736f},
        {7, 1, 0, false, true, false, 0.11559f},
        {1, 40, 0, false, true, false, 1.0f - 0.00123f},
        {1, 3, 1, false, true, true, 1.0f - 0.48803f},  // Crawford game lost: post-Crawford table
        {2, 5, 4, true, false, true, 1.0f},               // win by more than needed ends the match
        {3, 5, 1, false, false, true, MET_PRE[2][3]},
        {1, 5, 2, false, false, true, 1.0f - MET_POST_CRAWFORD[2]},  // already post-Crawford
        {5, 5, INT_MAX, true, false, true, 1.0f},
        {5, 5, INT_MIN, true, false, true, MET_PRE[24][4]},
        {INT_MIN, INT_MAX, 2, false, false, true, 1.0f},
    };
    // Away values of 0 or below mean that side has already won, and the player is tested first, so
    // 0-0 gives 1. Values of 30 and 40 both use index 24, which gives 0.5. With crawford set, a
    // side 1 away reads the post-Crawford table: 7-1 gives POST_CRAWFORD[6]. Losing 1 point from
    // 3-5 leaves 3-4, which is MET_PRE[2][3]. A win of INT_MIN points leaves the player at row 24
    // against 5, and an away of INT_MIN counts as already won.
    for (const Case& c : cases) {
        const float got = c.after ? get_met_after(c.away1, c.away2, c.points, c.player_wins, c.crawford)
                                  : get_met(c.away1, c.away2, c.crawford);
        EXPECT_EQ(got, c.expected) << c.away1 << "-" << c.away2 << " pts " << c.points;
    }
}

TEST(MatchEquity, EquityConversionsRoundTrip) {
    const int scores[][2] = {{2, 2}, {3, 7}, {7, 3}, {11, 11}, {25, 1}, {1, 9}, {40, 17}};
    for (const auto& s : scores)
        for (int cube : {1, 2, 4})
            for (bool crawford : {false, true})
                for (float e : {-1.0f, -0.4f, 0.0f, 0.25f, 1.0f}) {
                    // The round trip covers scores above 25, three cube sizes and both Crawford
                    // settings, and must return each equity within 2e-6.
                    const float mwc = eq2mwc(e, s[0], s[1], cube, crawford);
                    EXPECT_NEAR(mwc2eq(mwc, s[0], s[1], cube, crawford), e, 2e-6f)
                        << s[0] << "-" << s[1] << " cube " << cube;
                }
    // W = L = 1 at money: no conversion.
    EXPECT_EQ(mwc2eq(0.7f, 0, 0, 1, false), 0.0f);
    // Equity +-1 is the MWC after winning or losing the cube's points.
    EXPECT_EQ(eq2mwc(1.0f, 4, 6, 2, false), MET_PRE[1][5]);
    // Losing the 2-cube at 4-6 moves the opponent to 4 away, so both need 4: MET_PRE[3][3].
    EXPECT_EQ(eq2mwc(-1.0f, 4, 6, 2, false), MET_PRE[3][3]);
}

TEST(MatchEquity, CubelessMwcWeighsOutcomes) {
    const int a1 = 9, a2 = 7, cube = 2;
    // At 9-7 with cube 2, a plain win leaves 7-7, a gammon 5-7 and a backgammon 3-7. The first
    // three probabilities are cumulative: gammon counts inside win.
    EXPECT_EQ(cubeless_mwc({1, 0, 0, 0, 0}, a1, a2, cube, false), MET_PRE[6][6]);
    EXPECT_EQ(cubeless_mwc({1, 1, 0, 0, 0}, a1, a2, cube, false), MET_PRE[4][6]);
    EXPECT_EQ(cubeless_mwc({1, 1, 1, 0, 0}, a1, a2, cube, false), MET_PRE[2][6]);
    // All zeros is a plain loss: the opponent goes from 7 to 5 away, giving MET_PRE[8][4]. Losing
    // a backgammon takes 6 points and leaves the opponent 1 away, giving MET_PRE[8][0].
    EXPECT_EQ(cubeless_mwc({0, 0, 0, 0, 0}, a1, a2, cube, false), MET_PRE[8][4]);
    EXPECT_EQ(cubeless_mwc({0, 0, 0, 1, 1}, a1, a2, cube, false), MET_PRE[8][0]);
    const float half = cubeless_mwc({0.5f, 0, 0, 0, 0}, a1, a2, cube, false);
    // Probabilities mix the outcome values linearly.
    EXPECT_FLOAT_EQ(half, 0.5f * MET_PRE[6][6] + 0.5f * MET_PRE[8][4]);
}

TEST(MatchEquity, CanDoubleAndDroppedDouble) {
    struct Case { int away1, away2, cube; CubeOwner owner; bool crawford, expected; };
    const Case cases[] = {
        {3, 5, 4, CubeOwner::CENTERED, false, false}, {3, 5, 3, CubeOwner::CENTERED, false, false},
        {1, 5, 1, CubeOwner::CENTERED, false, false}, {5, 5, 1, CubeOwner::OPPONENT, false, false},
        {5, 5, 1, CubeOwner::PLAYER, true, false},    {5, 5, 1, CubeOwner::PLAYER, false, true},
        {5, 1, 2, CubeOwner::CENTERED, false, true},  {3, 5, 2, CubeOwner::PLAYER, false, true},
    };
    // The cases show doubling refused when the player is 1 away with a centered cube, when the
    // opponent owns the cube, and when the crawford flag is set. It is allowed for a player who
    // owns the cube outside Crawford, and with a centered 2-cube when the opponent is 1 away.
    for (const Case& c : cases)
        EXPECT_EQ(can_double_match(c.away1, c.away2, c.cube, c.owner, c.crawford), c.expected)
            << c.away1 << "-" << c.away2 << " cube " << c.cube;
    // A dropped double scores the cube value 2 for the doubler: 5-4 becomes 3-4, which is
    // MET_PRE[2][3].
    EXPECT_EQ(dp_mwc(5, 4, 2, false), MET_PRE[2][3]);
}
