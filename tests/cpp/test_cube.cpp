/*
 * Checks the cube code: average win and loss sizes, cubeless-to-cubeful conversion for money and
 * match play, cube efficiency, the one-ply double and take decision, and match cash points.
 * Helpers build CubeInfo for money play, where only the owner changes, and for match play from
 * away scores, owner and cube value. Probabilities have five entries with the win chance first,
 * combined as in the cubeless formula of CubeLifeBlendsDeadAndLive. Pinned tests fix exact float
 * results, so any change to rounding or the order of arithmetic shows up. get_match_points must
 * throw std::invalid_argument for cube states it cannot handle, and its callers must pass that on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>

#include "cube.h"
#include "match_equity.h"

using namespace orvane;

namespace {

// Only the owner is set; every other field keeps its default, which the tests use as money play.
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
    // The win chances are 0, 1, near zero, or within a float step or two of 1, where dividing by
    // the win or loss share could blow up; W and L must stay finite and at least 1.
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
    // With no wins there is nothing to average, so W must be exactly 1 while L takes in the loss
    // shares 0.4 and 0.1 to reach 1.5; the mirror case swaps the two.
    compute_WL({0, 0, 0, 0.4f, 0.1f}, W, L);
    EXPECT_EQ(W, 1.0f);
    EXPECT_FLOAT_EQ(L, 1.5f);
    compute_WL({1, 0.4f, 0.1f, 0, 0}, W, L);
    EXPECT_FLOAT_EQ(W, 1.5f);
    EXPECT_EQ(L, 1.0f);
}

TEST(Cube, MoneyLiveBands) {
    // Each pair is an average win size W and loss size L. TP and CP are the take and cash points;
    // W = L = 1 gives TP = 0.5 / 2.5 = 0.2 and CP = 2 / 2.5 = 0.8.
    const float WL[][2] = {{1.0f, 1.0f}, {1.3f, 1.2f}, {1.9f, 1.05f}, {1.1f, 2.4f}};
    for (const auto& wl : WL) {
        const float W = wl[0], L = wl[1];
        const float TP = (L - 0.5f) / (W + L + 0.5f);
        const float CP = (L + 1.0f) / (W + L + 0.5f);
        // At the take point a centred cube is worth -1, and at the cash point +1.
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
    // This is the cubeless equity: 2p0 - 1 plus the player's gammon and backgammon shares, minus
    // the opponent's.
    const float cubeless = 2.0f * p[0] - 1.0f + p[1] - p[3] + p[2] - p[4];
    EXPECT_EQ(cl2cf_money(p, CubeOwner::CENTERED, 0.0f), cubeless);
    // The trailing true is the Jacoby flag; with a dead centred cube it drops the gammon terms and
    // leaves 2p0 - 1.
    EXPECT_EQ(cl2cf_money(p, CubeOwner::CENTERED, 0.0f, true), 2.0f * p[0] - 1.0f);
    // At cube life 1 the value is the live value alone.
    EXPECT_EQ(cl2cf_money(p, CubeOwner::PLAYER, 1.0f), money_live(W, L, p[0], CubeOwner::PLAYER, false));
    // Jacoby only applies to a centred cube.
    CubeInfo owned = money(CubeOwner::PLAYER);
    owned.jacoby = true;
    EXPECT_EQ(cl2cf(p, owned, 0.68f), cl2cf_money(p, CubeOwner::PLAYER, 0.68f, false));
}

TEST(Cube, CubeEfficiency) {
    struct Case { bool race; int pips1, pips2; float expected; };
    // In a race the expected values follow 0.6 + (total pips - 80) * 0.000625, held between 0.6
    // and 0.7. For example, 40 + 41 = 81 gives 0.600625, and 80 + 80 gives 0.65. Outside a race
    // the value is 0.68 whatever the pips, and INT_MAX + INT_MAX must saturate to 0.7 without
    // overflowing.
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
    // With x = 0, ND = E, DT = 2E and DP = 1. At 0.5, E = 0 and the tie means no double. At 0.75,
    // DT = 1 = DP, so the opponent takes. At 0.9, DT = 1.6 exceeds DP, so the opponent passes. At
    // 0.425, E = -0.15 and the beaver doubles DT to 4E.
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
        // The cube is placed at its own limit, so no double is possible, and DT and optimal
        // collapse to E.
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
        // When the player may double, optimal is max(ND, min(DT, DP)), because the opponent picks
        // the cheaper of take and pass.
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
    // After a double the opponent picks the smaller of DT and DP.
    EXPECT_EQ(post.optimal_equity, std::min(post.equity_dt, post.equity_dp));
    EXPECT_FALSE(post.is_beaver);

    // Crawford game: dead cube, never a double.
    CubeInfo crawford = match(1, 4);
    crawford.is_crawford = true;
    // In the Crawford game the cubeful value must equal the cubeless match winning chances.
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
    // The dead value is the cubeless MWC at cube 2, converted back to equity at the same score.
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
    // DT is still valued even though the player may not double.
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
    // This expected value is a fixed formula in MET_PRE entries, and both sides must get exactly
    // it.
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
    // A cube of zero or below is rejected, as is a margin with min(away) - 1 not below cube *
    // 2^16; for example, 65537-65537 at cube 1 gives 65536, which is not below 65536.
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
    // Five pips each is a race of 10 total pips, below 80, so the computed cube life is 0.6.
    EXPECT_EQ(computed.equity_nd, at_06.equity_nd);
    // Once cube_x is set in CubeInfo, the board-based call uses it instead of the race-derived
    // value.
    s.cube_x = 0.0f;
    EXPECT_EQ(cube_decision_1ply(p, s, race, true).equity_nd, cube_decision_1ply(p, s, 0.0f).equity_nd);
}

// Exact single-precision results, worked out independently from the formulas
// with every product and sum rounded on its own, left to right (only the
// cube-life index is one fused multiply-add). Each row is there because some
// regrouping or reordering of the arithmetic changes its last bit.
TEST(Cube, PinnedMoneyValues) {
    struct Case { Probs probs; CubeOwner owner; bool jacoby; float expected; };
    const Case cases[] = {
        {{0.42f, 0.18f, 0.14f, 0.04f, 0.04f}, CubeOwner::OPPONENT, false, -0.11720007f},
        {{0.69f, 0.12f, 0.08f, 0.06f, 0.0f}, CubeOwner::PLAYER, false, 0.7545998f},
        {{0.4f, 0.09f, 0.05f, 0.02f, 0.0f}, CubeOwner::CENTERED, true, -0.18186668f},
        {{0.84f, 0.35f, 0.15f, 0.03f, 0.0f}, CubeOwner::PLAYER, true, 1.1082522f},
        {{0.15f, 0.06f, 0.0f, 0.14f, 0.0f}, CubeOwner::OPPONENT, false, -0.9641416f},
        {{0.28f, 0.03f, 0.01f, 0.35f, 0.04f}, CubeOwner::CENTERED, false, -0.98584f},
        {{0.88f, 0.27f, 0.22f, 0.0f, 0.0f}, CubeOwner::CENTERED, false, 1.3272128f},
    };
    // EXPECT_EQ instead of a tolerance, so a one-bit rounding change fails.
    for (const Case& c : cases)
        EXPECT_EQ(cl2cf_money(c.probs, c.owner, 0.68f, c.jacoby), c.expected)
            << c.probs[0] << " owner " << int(c.owner) << " jacoby " << c.jacoby;
    // These totals round differently without the fused multiply-add.
    struct Life { int pips; float expected; };
    const Life lives[] = {{81, 0.600625038f}, {100, 0.612500012f}, {123, 0.626874983f},
                          {160, 0.650000036f}, {239, 0.699375033f}, {240, 0.699999988f}};
    // The opponent's pips are 0, so the totals here are the player's pips alone.
    for (const Life& l : lives) EXPECT_EQ(cube_efficiency({}, true, l.pips, 0), l.expected) << l.pips;
}

TEST(Cube, PinnedMatchCashPoints) {
    // rates: the player's gammon and backgammon shares, then the opponent's.
    struct Case { int away1, away2, cube; bool crawford; float rates[4]; float cp0, cp1; };
    const Case cases[] = {
        {3, 3, 1, false, {0.2f, 0.01f, 0.15f, 0.005f}, 0.72397816f, 0.7360263f},
        {9, 9, 1, false, {0.09f, 0.05f, 0.1f, 0.02f}, 0.75450844f, 0.7695958f},
        {9, 9, 2, false, {0.22f, 0.015f, 0.2f, 0.012f}, 0.74514633f, 0.75073063f},
        {4, 25, 1, false, {0.26f, 0.03f, 0.19f, 0.03f}, 0.86058754f, 0.66483974f},
        {2, 8, 1, false, {0.3f, 0.02f, 0.1f, 0.0f}, 0.83047444f, 0.738288f},
        {17, 2, 1, false, {0.27f, 0.03f, 0.0f, 0.04f}, 0.6414746f, 0.8796567f},
        {6, 1, 1, true, {0.28f, 0.01f, 0.12f, 0.004f}, 0.5183734f, 1.0f},
    };
    for (const Case& c : cases) {
        float cp0 = -1, cp1 = -1;
        get_match_points(c.away1, c.away2, c.cube, c.crawford, c.rates[0], c.rates[1], c.rates[2], c.rates[3], cp0,
                         cp1);
        EXPECT_EQ(cp0, c.cp0) << c.away1 << "-" << c.away2 << " cube " << c.cube;
        EXPECT_EQ(cp1, c.cp1) << c.away1 << "-" << c.away2 << " cube " << c.cube;
    }
}

TEST(Cube, PinnedMatchDecisions) {
    struct Case {
        Probs probs;
        int away1, away2, cube;
        CubeOwner owner;
        bool crawford;
        float nd, dt, dp;  // no double is also the cubeful equity
        bool should_double, should_take;
        float optimal;
    };
    // In the last two rows the same strong position is too good to double at 7-5, but at 5-1 the
    // player doubles and the opponent passes, so optimal is DP.
    const Case cases[] = {
        {{0.56f, 0.06f, 0.03f, 0.05f, 0.0f}, 7, 5, 2, CubeOwner::CENTERED, false,
         0.34215555f, 0.27633414f, 0.9999999f, false, true, 0.34215555f},
        {{0.18f, 0.02f, 0.0f, 0.16f, 0.13f}, 13, 13, 1, CubeOwner::PLAYER, false,
         -0.8560447f, -2.142943f, 1.0f, false, true, -0.8560447f},
        {{0.55f, 0.27f, 0.09f, 0.16f, 0.08f}, 2, 5, 2, CubeOwner::OPPONENT, false,
         -0.6102913f, -1.0975161f, 1.0f, false, true, -0.6102913f},
        {{0.5f, 0.01f, 0.0f, 0.2f, 0.0f}, 7, 5, 2, CubeOwner::CENTERED, false,
         -0.0046264157f, -0.1569006f, 0.9999999f, false, true, -0.0046264157f},
        {{0.24f, 0.01f, 0.0f, 0.26f, 0.03f}, 3, 3, 2, CubeOwner::OPPONENT, false,
         -0.9344869f, -1.0368478f, 1.0f, false, true, -0.9344869f},
        {{0.91f, 0.36f, 0.34f, 0.01f, 0.0f}, 3, 3, 1, CubeOwner::CENTERED, false,
         2.130062f, 2.838636f, 1.0000001f, false, false, 2.130062f},
        {{0.3f, 0.04f, 0.004f, 0.16f, 0.02f}, 5, 1, 1, CubeOwner::CENTERED, false,
         -0.34108827f, -0.31690595f, 1.0f, true, true, -0.31690595f},
        {{0.62f, 0.18f, 0.02f, 0.09f, 0.01f}, 4, 1, 1, CubeOwner::CENTERED, true,
         0.42602533f, 1.4468957f, 1.0f, false, true, 0.42602533f},
        {{0.86f, 0.31f, 0.04f, 0.03f, 0.001f}, 7, 5, 1, CubeOwner::CENTERED, false,
         1.1743829f, 2.1257062f, 1.0f, false, false, 1.1743829f},
        {{0.86f, 0.31f, 0.04f, 0.03f, 0.001f}, 5, 1, 1, CubeOwner::CENTERED, false,
         0.9549639f, 1.2737372f, 1.0f, true, false, 1.0f},
    };
    for (const Case& c : cases) {
        CubeInfo s = match(c.away1, c.away2, c.owner, c.cube);
        s.is_crawford = c.crawford;
        SCOPED_TRACE(::testing::Message() << c.probs[0] << " at " << c.away1 << "-" << c.away2 << " cube " << c.cube
                                          << " owner " << int(c.owner));
        // cl2cf must return the same value the decision reports as no double.
        EXPECT_EQ(cl2cf(c.probs, s, 0.68f), c.nd);
        const CubeDecision d = cube_decision_1ply(c.probs, s, 0.68f);
        EXPECT_EQ(d.equity_nd, c.nd);
        EXPECT_EQ(d.equity_dt, c.dt);
        EXPECT_EQ(d.equity_dp, c.dp);
        EXPECT_EQ(d.should_double, c.should_double);
        EXPECT_EQ(d.should_take, c.should_take);
        EXPECT_EQ(d.optimal_equity, c.optimal);
    }
}
