/*
 * Pins the two network input encodings against hand-worked boards: the per-point units, the bar
 * and borne-off units, the forward anchor, and each hand-made feature with its scale. Random
 * boards from random_board check two symmetries. Side 1's extended block at 122 mirrors side 0's,
 * and flipping a board swaps the two blocks with point i renumbered 25 - i. A digest over the
 * seeded boards pins every bit of the extended encoding.
 */
#include <gtest/gtest.h>

#include <random>

#include "encoding.h"
#include "position_features.h"
#include "seeded_boards.h"

using namespace orvane;

namespace {

// A random position with 15 checkers a side: some borne off, some on the bar,
// the rest on points not held by the other side.
Board random_board(std::mt19937& rng) {
    Board b{};
    std::uniform_int_distribution<int> point(1, 24), off(0, 6), coin(0, 9);
    for (int side = 0; side < 2; ++side) {
        const int sign = side == 0 ? 1 : -1;
        const int bar = side == 0 ? PLAYER_BAR : OPPONENT_BAR;
        // Up to six checkers count as borne off because they are never placed, so 9 to 15 reach
        // the points or the bar.
        int left = CHECKERS_PER_SIDE - off(rng);
        while (left > 0) {
            // About one checker in ten goes to the bar, so boards with bar checkers come up often.
            if (coin(rng) == 0) {
                ++b[bar];
                --left;
                continue;
            }
            const int p = point(rng);
            // A point the other side holds is redrawn rather than shared. Side 0 is placed on an
            // empty board, so only side 1 ever redraws.
            if (b[p] * sign < 0) continue;
            b[p] += sign;
            --left;
        }
    }
    return b;
}

}  // namespace

TEST(Encoding, PointUnits) {
    // units are the four inputs expected for n checkers on one point: one each for the first three
    // checkers, then (n - 3) / 2 in the fourth, so 4 gives 0.5. The cases expect 15 and 20 both to
    // give 6.
    struct Case { int n; float units[4]; };
    const Case cases[] = {
        {0, {0, 0, 0, 0}},  {1, {1, 0, 0, 0}},    {2, {1, 1, 0, 0}},    {3, {1, 1, 1, 0}},
        {4, {1, 1, 1, 0.5f}}, {15, {1, 1, 1, 6.0f}}, {20, {1, 1, 1, 6.0f}},
    };
    for (const Case& c : cases) {
        Board b{};
        // Point 7 lands at index 4 * 6 of the player's block. The opponent's checkers on board
        // point 18 land at offset 4 * 17 of the opponent's block, which starts at 98 in the
        // Tesauro inputs and 122 in the extended ones. Both blocks are therefore indexed by the
        // player's point numbers.
        b[7] = c.n;
        b[18] = -c.n;
        const auto t = compute_tesauro_inputs(b);
        const auto e = compute_extended_contact_inputs(b);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(t[4 * 6 + k], c.units[k]) << c.n;
            EXPECT_EQ(t[98 + 4 * 17 + k], c.units[k]) << c.n;
            EXPECT_EQ(e[4 * 6 + k], c.units[k]) << c.n;
            EXPECT_EQ(e[122 + 4 * 17 + k], c.units[k]) << c.n;
            // Each side's units stay off the other side's points.
            EXPECT_EQ(t[4 * 17 + k], 0.0f);
            EXPECT_EQ(e[122 + 4 * 6 + k], 0.0f);
        }
    }
}

TEST(Encoding, BorneOffAndBarUnits) {
    struct Case { int off; float units[3]; };
    // Borne-off checkers fill three units in groups of five: 7 off gives 1, 2/5 and 0, and 12 off
    // gives 1, 1 and 2/5.
    const Case cases[] = {{0, {0, 0, 0}}, {7, {1, 0.4f, 0}}, {12, {1, 1, 0.4f}}, {15, {1, 1, 1}}};
    for (const Case& c : cases) {
        Board b{};
        b[3] = 15 - c.off;
        b[22] = -15;
        b[OPPONENT_BAR] = 0;
        const auto e = compute_extended_contact_inputs(b);
        // The flip hands the player's borne-off checkers to the opponent, whose units start at
        // 219. Unflipped, the opponent has all 15 on point 22 and so has none.
        const auto f = compute_extended_contact_inputs(flip(b));
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(e[97 + k], c.units[k]) << c.off;
            EXPECT_FLOAT_EQ(f[219 + k], c.units[k]) << c.off;
            EXPECT_EQ(e[219 + k], 0.0f);
        }
        // The Tesauro encoding keeps a single borne-off input, off / 15, so 7 off gives 7 *
        // 0.06666667.
        EXPECT_EQ(compute_tesauro_inputs(b)[97], float(c.off) * 0.06666667f);
    }
    Board bar{};
    bar[PLAYER_BAR] = 3;
    bar[OPPONENT_BAR] = 1;
    const auto t = compute_tesauro_inputs(bar);
    const auto e = compute_extended_contact_inputs(bar);
    // Bar checkers count half each: 3 on the player's bar give 1.5 and 1 on the opponent's bar
    // gives 0.5.
    EXPECT_EQ(t[96], 1.5f);
    EXPECT_EQ(t[194], 0.5f);
    EXPECT_EQ(e[96], 1.5f);
    EXPECT_EQ(e[218], 0.5f);
}

TEST(Encoding, ForwardAnchorUnit) {
    Board b{};
    b[10] = 2;
    b[15] = -2;
    const auto e = compute_extended_contact_inputs(b);
    // With pairs only on points 10 and 15, each side's anchor input is 12 * 1/6, the same value
    // the starting position gets.
    EXPECT_EQ(e[101], 2.0f);
    EXPECT_EQ(e[223], 2.0f);
    b[20] = 2;  // five points from the opponent's edge
    b[4] = -2;
    const auto a = compute_extended_contact_inputs(b);
    // Adding a pair on point 20 gives the player 5/6, and the opponent's pair on board point 4
    // gives the opponent 4/6.
    EXPECT_EQ(a[101], 5.0f * 0.16666667f);
    EXPECT_EQ(a[223], 4.0f * 0.16666667f);
}

// Every feature value lands at its index with its scale, for both sides.
TEST(Encoding, FeatureLayout) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const Board b = random_board(rng);
        const auto e = compute_extended_contact_inputs(b);
        for (int side = 0; side < 2; ++side) {
            const Board own = side == 0 ? b : flip(b);
            // v is the start of each side's 26 extra inputs. v[0] to v[3] and v[5] are the bar,
            // borne-off and anchor units checked above.
            const float* v = e.data() + (side == 0 ? 96 : 218);
            // The pair holds both sides' values computed from the unflipped board, so side 1 reads
            // .second instead of recomputing from own.
            const auto no_enter = prob_no_enter_from_bar(b);
            EXPECT_EQ(v[4], side == 0 ? no_enter.first : no_enter.second);
            EXPECT_EQ(v[6], float(hitting_shots(own)) * 0.027777778f);
            EXPECT_EQ(v[7], float(double_hitting_shots(own)) * 0.027777778f);
            EXPECT_EQ(v[8], float(back_escapes(own)) * 0.027777778f);
            EXPECT_EQ(v[9], float(max_point(own)) * 0.041666668f);
            EXPECT_EQ(v[10], float(max_anchor_point(own)) * 0.041666668f);
            EXPECT_EQ(v[11], float(break_contact(own)) * 0.005988024f);
            EXPECT_EQ(v[12], float(free_pip(own)) * 0.01f);
            EXPECT_EQ(v[13], float(compute_piploss(own)) * 0.0023148148f);
            EXPECT_EQ(v[14], acontainment(own));
            EXPECT_EQ(v[15], acontainment(own) * acontainment(own));
            EXPECT_EQ(v[16], containment(own));
            EXPECT_EQ(v[17], containment(own) * containment(own));
            EXPECT_EQ(v[18], float(mobility(own)) * 0.00027777778f);
            EXPECT_EQ(v[19], float(moment2(own)) * 0.0025f);
            EXPECT_EQ(v[20], float(enter_loss(own)) * 0.0034013605f);
            EXPECT_EQ(v[21], float(timing(own)) * 0.01f);
            EXPECT_EQ(v[22], backbone(own));
            EXPECT_EQ(v[23], backg(own));
            EXPECT_EQ(v[24], backg1(own));
            EXPECT_EQ(v[25], float(back_rescue_escapes(own)) * 0.027777778f);
        }
    }
}

TEST(Encoding, FlipSymmetry) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 500; ++trial) {
        const Board b = random_board(rng);
        const Board f = flip(b);
        const auto eb = compute_extended_contact_inputs(b);
        const auto ef = compute_extended_contact_inputs(f);
        // Each side's 26 extra inputs must equal the other side's after a flip, checked in both
        // directions.
        for (int k = 96; k < 122; ++k) {
            ASSERT_EQ(ef[k], eb[k + 122]) << "trial " << trial << " index " << k;
            ASSERT_EQ(eb[k], ef[k + 122]) << "trial " << trial << " index " << k;
        }
        for (int i = 1; i <= 24; ++i) {
            for (int k = 0; k < 4; ++k) {
                // Point i of one block pairs with point 25 - i of the other block, whose index is
                // 4 * (24 - i).
                ASSERT_EQ(ef[4 * (i - 1) + k], eb[122 + 4 * (24 - i) + k]);
                ASSERT_EQ(eb[4 * (i - 1) + k], ef[122 + 4 * (24 - i) + k]);
            }
        }
        const auto tb = compute_tesauro_inputs(b);
        const auto tf = compute_tesauro_inputs(f);
        for (int i = 1; i <= 24; ++i)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(tf[4 * (i - 1) + k], tb[98 + 4 * (24 - i) + k]);
        // The bar and borne-off inputs swap between indices 96/97 and 194/195.
        ASSERT_EQ(tf[96], tb[194]);
        ASSERT_EQ(tf[97], tb[195]);
    }
}

TEST(Encoding, StartingPosition) {
    const Board b{0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0};
    const auto e = compute_extended_contact_inputs(b);
    // Each side holds one point of the other's entry board, so only the double of that number
    // fails to enter: 1/36.
    EXPECT_EQ(e[100], 1.0f / 36.0f);
    EXPECT_EQ(e[101], 12.0f * 0.16666667f);
    EXPECT_EQ(e[104], 9.0f * 0.027777778f);  // 6-3, 6-4, 6-5, 5-4 and 3-3 from point 24
    // Point 24 is the highest point the player holds, and scaling by 1/24 gives 1.
    EXPECT_EQ(e[105], 24.0f * 0.041666668f);
    // Measured from point 19, the highest point holding an opponent checker.
    EXPECT_EQ(e[107], float(2 * 5) * 0.005988024f);
    // The player's checkers below point 19 are 5 on point 6, 3 on point 8 and 5 on point 13, 119
    // pips in all, scaled by 0.01.
    EXPECT_EQ(e[108], float(6 * 5 + 8 * 3 + 13 * 5) * 0.01f);
    for (int k = 96; k < 122; ++k) EXPECT_EQ(e[k], e[k + 122]) << k;  // symmetric position
}

// Every bit of the 244 values over a fixed set of realistic and absurd boards.
// Trained weights are bound to these values: a changed digest means a changed
// encoding, never an acceptable side effect of a rewrite.
TEST(Encoding, ExtendedInputsDigest) {
    orvane::testing::Digest digest;
    for (const Board& b : orvane::testing::seeded_boards())
        for (float v : compute_extended_contact_inputs(b)) digest.add(v);
    // Values are added in board order, then input order, so reordering the seeded boards or the
    // inputs also changes the digest. The hex value is printed when it fails.
    EXPECT_EQ(digest.value, 0x8d4ecd855eafff30ull) << std::hex << digest.value;
}
