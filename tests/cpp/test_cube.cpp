#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>

#include "cube.h"
#include "match_equity.h"

using namespace orvane;

namespace {

CubeInfo money(CubeOwner owner = CubeOwner::CENTERED) {
    CubeInfo s;
    s.owner = owner;
    return s;
}

CubeInfo match(int away1, int away2, CubeOwner owner = CubeOwner::CENTERED, int cube = 1) {
    CubeInfo s;
    s.cube_value = cube;
    s.owner = owner;
    s.away1 = away1;
    s.away2 = away2;
    return s;
}

// With x = 0 every money value is the dead cube's: ND is the cubeless equity E
// and DT is 2E, which makes exact ties easy to build: E = 2p0 - 1 without gammons.
Probs plain(float p0) { return {p0, 0, 0, 0, 0}; }

}  // namespace

TEST(Cube, WinLossValuesStayFiniteAtCertainOutcomes) {
    const Probs cases[] = {{0, 0, 0, 0.4f, 0.1f}, {1, 0.4f, 0.1f, 0, 0}, {1e-8f, 0, 0, 0.3f, 0},
                           {0.99999994f, 0.2f, 0, 0.1f, 0.1f}, {0.99999988f, 0.2f, 0, 0.1f, 0}};
    for (const Probs& p : cases) {
        float W = 0, L = 0;
        compute_WL(p, W, L);
        EXPECT_TRUE(std::isfinite(W) && std::isfinite(L)) << p[0];
        EXPECT_GE(W, 1.0f);
        EXPECT_GE(L, 1.0f);
        for (CubeOwner o : {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT})
            EXPECT_TRUE(std::isfinite(cl2cf_money(p, o, 0.68f, false))) << p[0];
        EXPECT_TRUE(std::isfinite(cl2cf(p, match(5, 3), 0.68f))) << p[0];
    }
    float W = 0, L = 0;
    compute_WL({0, 0, 0, 0.4f, 0.1f}, W, L);
    EXPECT_EQ(W, 1.0f);
    EXPECT_FLOAT_EQ(L, 1.5f);
    compute_WL({1, 0.4f, 0.1f, 0, 0}, W, L);
    EXPECT_FLOAT_EQ(W, 1.5f);
    EXPECT_EQ(L, 1.0f);
}

TEST(Cube, MoneyLiveBands) {
    const float WL[][2] = {{1.0f, 1.0f}, {1.3f, 1.2f}, {1.9f, 1.05f}, {1.1f, 2.4f}};
    for (const auto& wl : WL) {
        const float W = wl[0], L = wl[1];
        const float TP = (L - 0.5f) / (W + L + 0.5f);
        const float CP = (L + 1.0f) / (W + L + 0.5f);
        EXPECT_EQ(money_live(W, L, TP, CubeOwner::CENTERED, false), -1.0f);
        EXPECT_EQ(money_live(W, L, CP, CubeOwner::CENTERED, false), 1.0f);
        // Jacoby: flat below the take point and from the cash point up.
        for (float p : {0.0f, TP * 0.5f, std::nextafter(TP, 0.0f)})
            EXPECT_EQ(money_live(W, L, p, CubeOwner::CENTERED, true), -1.0f) << p;
        for (float p : {CP, (CP + 1.0f) * 0.5f, 1.0f})
            EXPECT_EQ(money_live(W, L, p, CubeOwner::CENTERED, true), 1.0f) << p;
        // Owned cubes reach the extremes of a lost and a won game.
        EXPECT_FLOAT_EQ(money_live(W, L, 0.0f, CubeOwner::PLAYER, false), -L);
        EXPECT_FLOAT_EQ(money_live(W, L, 1.0f, CubeOwner::OPPONENT, false), W);
    }
}

TEST(Cube, CubeLifeBlendsDeadAndLive) {
    const Probs p{0.62f, 0.18f, 0.02f, 0.09f, 0.01f};
    float W, L;
    compute_WL(p, W, L);
    const float cubeless = 2.0f * p[0] - 1.0f + p[1] - p[3] + p[2] - p[4];
    EXPECT_EQ(cl2cf_money(p, CubeOwner::CENTERED, 0.0f), cubeless);
    EXPECT_EQ(cl2cf_money(p, CubeOwner::CENTERED, 0.0f, true), 2.0f * p[0] - 1.0f);
    EXPECT_EQ(cl2cf_money(p, CubeOwner::PLAYER, 1.0f), money_live(W, L, p[0], CubeOwner::PLAYER, false));
    // Jacoby only applies to a centred cube.
    CubeInfo owned = money(CubeOwner::PLAYER);
    owned.jacoby = true;
    EXPECT_EQ(cl2cf(p, owned, 0.68f), cl2cf_money(p, CubeOwner::PLAYER, 0.68f, false));
}

TEST(Cube, CubeEfficiency) {
    struct Case { bool race; int pips1, pips2; float expected; };
    const Case cases[] = {{true, 40, 40, 0.6f},  {true, 40, 41, 0.600625f}, {true, 120, 120, 0.7f},
                          {true, 200, 190, 0.7f}, {true, 80, 80, 0.65f},    {false, 10, 10, 0.68f},
                          {false, 150, 160, 0.68f}, {true, INT_MAX, INT_MAX, 0.7f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(cube_efficiency({}, c.race, c.pips1, c.pips2), c.expected) << c.pips1 << "+" << c.pips2;
}

TEST(Cube, MoneyDecisions) {
    struct Case {
        const char* name;
        Probs probs;
        CubeOwner owner;
        bool beaver;
        int max_cube;
        bool should_double, should_take, is_beaver;
    };
    const Case cases[] = {
        {"tie ND = DT: no double", plain(0.5f), CubeOwner::CENTERED, false, 0, false, true, false},
        {"DT = 1: take", plain(0.75f), CubeOwner::CENTERED, false, 0, true, true, false},
        {"pass", plain(0.9f), CubeOwner::PLAYER, false, 0, true, false, false},
        {"opponent owns", plain(0.9f), CubeOwner::OPPONENT, false, 0, false, true, false},
        {"beaver", plain(0.425f), CubeOwner::CENTERED, true, 0, false, true, true},
        {"beaver with opponent owning", plain(0.425f), CubeOwner::OPPONENT, true, 0, false, true, true},
        {"positive DT never beavered", plain(0.6f), CubeOwner::CENTERED, true, 0, true, true, false},
        {"cube at its limit", plain(0.9f), CubeOwner::CENTERED, true, 4, false, true, false},
    };
    for (const Case& c : cases) {
        CubeInfo s = money(c.owner);
        s.beaver = c.beaver;
        s.max_cube_value = c.max_cube;
        s.cube_value = c.max_cube > 0 ? c.max_cube : 1;
        const CubeDecision d = cube_decision_1ply(c.probs, s, 0.0f);
        const float E = 2.0f * c.probs[0] - 1.0f;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.should_double, c.should_double);
        EXPECT_EQ(d.should_take, c.should_take);
        EXPECT_EQ(d.is_beaver, c.is_beaver);
        EXPECT_EQ(d.equity_dp, 1.0f);
        EXPECT_EQ(d.equity_nd, E);
        if (c.max_cube > 0) {
            EXPECT_EQ(d.equity_dt, E);
            EXPECT_EQ(d.optimal_equity, E);
            continue;
        }
        EXPECT_EQ(d.equity_dt, (c.is_beaver ? 4.0f : 2.0f) * E);  // filled even when the player may not double
        const bool may_double = c.owner != CubeOwner::OPPONENT;
        EXPECT_EQ(d.optimal_equity, may_double ? std::max(E, std::min(d.equity_dt, 1.0f)) : E);
    }
    // A beavered double/take: -0.3 becomes -0.6.
    CubeInfo s = money();
    s.beaver = true;
    EXPECT_FLOAT_EQ(cube_decision_1ply(plain(0.425f), s, 0.0f).equity_dt, -0.6f);
}

TEST(Cube, MatchDecisions) {
    const Probs poor{0.25f, 0.05f, 0.0f, 0.10f, 0.01f};
    const Probs strong{0.80f, 0.30f, 0.02f, 0.05f, 0.0f};

    // After the Crawford game the trailer doubles whatever its chances.
    const CubeDecision post = cube_decision_1ply(poor, match(5, 1), 0.68f);
    EXPECT_TRUE(post.should_double);
    EXPECT_EQ(post.optimal_equity, std::min(post.equity_dt, post.equity_dp));
    EXPECT_FALSE(post.is_beaver);

    // Crawford game: dead cube, never a double.
    CubeInfo crawford = match(1, 4);
    crawford.is_crawford = true;
    EXPECT_EQ(cl2cf_match(strong, crawford, 0.68f), cubeless_mwc(strong, 1, 4, 1, true));
    CubeInfo crawford_trailer = match(4, 1);
    crawford_trailer.is_crawford = true;
    const CubeDecision cd = cube_decision_1ply(strong, crawford_trailer, 0.68f);
    EXPECT_FALSE(cd.should_double);
    EXPECT_TRUE(cd.should_take);
    EXPECT_EQ(cd.optimal_equity, cd.equity_nd);

    // Cube at its limit: every value is the dead cube's.
    CubeInfo limited = match(7, 7, CubeOwner::CENTERED, 2);
    limited.max_cube_value = 2;
    const CubeDecision ld = cube_decision_1ply(strong, limited, 0.68f);
    const float dead = mwc2eq(cubeless_mwc(strong, 7, 7, 2, false), 7, 7, 2, false);
    EXPECT_EQ(ld.equity_nd, dead);
    EXPECT_EQ(ld.equity_dt, dead);
    EXPECT_EQ(ld.optimal_equity, dead);
    EXPECT_EQ(ld.equity_dp, mwc2eq(dp_mwc(7, 7, 2, false), 7, 7, 2, false));
    EXPECT_FALSE(ld.should_double);
    EXPECT_TRUE(ld.should_take);

    // The opponent's cube: no double, a take, but double/take is still valued.
    const CubeDecision od = cube_decision_1ply(strong, match(7, 7, CubeOwner::OPPONENT, 2), 0.68f);
    EXPECT_FALSE(od.should_double);
    EXPECT_TRUE(od.should_take);
    EXPECT_EQ(od.optimal_equity, od.equity_nd);
    EXPECT_NE(od.equity_dt, od.equity_nd);

    // At an even score: no double, double/take, double/pass, too good to double.
    struct Case { Probs probs; bool should_double, should_take; };
    const Case even[] = {{{0.65f, 0.1f, 0, 0.05f, 0}, false, true},
                         {{0.72f, 0.12f, 0, 0.04f, 0}, true, true},
                         {{0.90f, 0, 0, 0, 0}, true, false},
                         {{0.95f, 0.1f, 0, 0, 0}, false, false}};
    for (const Case& c : even) {
        const CubeDecision d = cube_decision_1ply(c.probs, match(7, 7), 0.68f);
        EXPECT_EQ(d.should_double, c.should_double) << c.probs[0];
        EXPECT_EQ(d.should_take, c.should_take) << c.probs[0];
        EXPECT_EQ(d.optimal_equity, d.should_double ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd);
    }
}

TEST(Cube, MatchCashPointsTwoLevels) {
    // 3-away 3-away, cube 1: level 2 is dead (4 > 2), level 1 live and uses the
    // other side's cash point at cube 2, which is 3-away's MWC at 1-away.
    float cp0 = 0, cp1 = 0;
    get_match_points(3, 3, 1, false, 0, 0, 0, 0, cp0, cp1);
    const float top = MET_PRE[0][2];
    const float expected = 1.0f - top * (MET_PRE[1][2] - top) / (MET_PRE[2][0] - top);
    EXPECT_EQ(cp0, expected);
    EXPECT_EQ(cp1, expected);
    // Symmetric without gammons; the player's gammon rates move the cash points.
    float g0 = 0, g1 = 0;
    get_match_points(7, 7, 1, false, 0.25f, 0.02f, 0.0f, 0.0f, g0, g1);
    float n0 = 0, n1 = 0;
    get_match_points(7, 7, 1, false, 0, 0, 0, 0, n0, n1);
    EXPECT_EQ(n0, n1);
    EXPECT_NE(g0, n0);
}

TEST(Cube, MatchCashPointsRejectUnusableCubeStates) {
    float cp0 = -1, cp1 = -1;
    // Largest margin that fits 16 levels for each cube: min(away) - 1 < cube * 2^16.
    get_match_points(65536, 70000, 1, false, 0, 0, 0, 0, cp0, cp1);
    EXPECT_TRUE(cp0 >= 0.0f && cp0 <= 1.0f);
    get_match_points(INT_MAX, INT_MAX, 1 << 16, false, 0, 0, 0, 0, cp0, cp1);
    EXPECT_TRUE(cp1 >= 0.0f && cp1 <= 1.0f);
    const int bad[][3] = {{5, 5, 0}, {5, 5, -4}, {65537, 65537, 1}, {INT_MAX, INT_MAX, 1}, {INT_MAX, 200000, 2}};
    for (const auto& b : bad)
        EXPECT_THROW(get_match_points(b[0], b[1], b[2], false, 0, 0, 0, 0, cp0, cp1), std::invalid_argument)
            << b[0] << " " << b[1] << " " << b[2];
    // Every caller that needs the cash points passes the refusal on.
    EXPECT_THROW(cl2cf({0.6f, 0.1f, 0, 0.1f, 0}, match(5, 5, CubeOwner::CENTERED, 0), 0.68f),
                 std::invalid_argument);
    EXPECT_THROW(cube_decision_1ply({0.6f, 0.1f, 0, 0.1f, 0}, match(100000, 100000), 0.68f),
                 std::invalid_argument);
}

TEST(Cube, DecisionFromBoardPicksCubeLife) {
    Board race{};
    race[1] = 5;  // 5 pips for the player
    race[24] = -5;  // 5 pips for the opponent
    const Probs p{0.7f, 0.1f, 0, 0.05f, 0};
    CubeInfo s = money();
    const CubeDecision computed = cube_decision_1ply(p, s, race, true);
    const CubeDecision at_06 = cube_decision_1ply(p, s, 0.6f);
    EXPECT_EQ(computed.equity_nd, at_06.equity_nd);
    s.cube_x = 0.0f;
    EXPECT_EQ(cube_decision_1ply(p, s, race, true).equity_nd, cube_decision_1ply(p, s, 0.0f).equity_nd);
}
