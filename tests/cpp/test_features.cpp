#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "position_features.h"
#include "seeded_boards.h"
#include "play.h"

using namespace orvane;

namespace {

// A view whose made points give the escape mask `mask` when looked up with n = 12.
SideView view_with_mask(int mask) {
    SideView v{};
    for (int i = 0; i < 12; ++i)
        if ((mask >> i) & 1) v[12 + i] = 2;
    return v;
}

}  // namespace

TEST(EscapeTables, WorkedEntries) {
    EXPECT_EQ(escapes(view_with_mask(0), 12), 36);
    EXPECT_EQ(escapes(view_with_mask(0x1), 12), 35);
    EXPECT_EQ(escapes(view_with_mask(0x20), 12), 30);  // 5-1, 4-2, 3-3 land on it; 6-6 cannot pass
    EXPECT_EQ(escapes(view_with_mask(0x3f), 12), 0);
    EXPECT_EQ(escapes1(view_with_mask(0), 12), 0);
    EXPECT_EQ(escapes1(view_with_mask(0x20), 12), 20);
    EXPECT_EQ(escapes1(view_with_mask(0x3f), 12), 0);
}

TEST(EscapeTables, ArgumentsOutsideTheBoard) {
    SideView full{};
    full.fill(15);
    for (int n : {INT_MIN, -5, 0, 36, 37, INT_MAX}) {
        EXPECT_EQ(escapes(full, n), 36) << n;
        EXPECT_EQ(escapes1(full, n), 0) << n;
    }
    // Made points one to six steps in front of a checker on the owner's point 24 - n.
    SideView prime{};
    for (int k = 9; k < 15; ++k) prime[k] = 3;  // the owner's points 10..15
    EXPECT_EQ(escapes(prime, 15), 0);   // a checker on point 9 faces the whole prime
    EXPECT_EQ(escapes(prime, 5), 36);   // a checker on point 19 has left it behind
}

TEST(EscapeTables, ConcurrentFirstUse) {
    constexpr int THREADS = 8;
    std::atomic<int> ready{0};
    std::vector<int> seen(THREADS, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            init_escape_tables();
            seen[t] = escapes(view_with_mask(0x1), 12) * 100 + escapes1(view_with_mask(0x20), 12);
        });
    }
    for (auto& th : threads) th.join();
    for (int v : seen) EXPECT_EQ(v, 35 * 100 + 20);
}

TEST(Features, LoneBlotShotsByDistance) {
    // Distance -> rolls out of 36 that hit a blot with nothing in between.
    const int expected[24] = {11, 12, 14, 15, 15, 17, 6, 6, 5, 3, 2, 3, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0};
    for (int d = 1; d <= 23; ++d) {
        Board b{};
        b[1] = -1;
        b[1 + d] = 1;
        EXPECT_EQ(hitting_shots(b), expected[d - 1]) << "distance " << d;
    }
}

TEST(Features, HittingShotsBlockedDouble) {
    Board b{};
    b[4] = -1;
    b[10] = 1;
    b[7] = -2;  // 3-3 would have to stop on it
    EXPECT_EQ(hitting_shots(b), 16);
}

TEST(Features, NoBlotsMeansNoShots) {
    const Board b = STARTING_BOARD;
    EXPECT_EQ(hitting_shots(b), 0);
    EXPECT_EQ(double_hitting_shots(b), 0);
    EXPECT_EQ(compute_piploss(b), 0);
}

TEST(Features, DoubleHittingShots) {
    Board b{};
    b[3] = -1;
    b[10] = -1;
    b[5] = 1;   // 2 away from the blot on 3
    b[14] = 1;  // 4 away from the blot on 10
    // 4-2 either way hits both, and 2-2 hits both with one movement each.
    EXPECT_EQ(double_hitting_shots(b), 3);
    b[12] = -2;  // 2-2 from 14 now cannot pass point 12
    EXPECT_EQ(double_hitting_shots(b), 2);
}

TEST(Features, BackEscapes) {
    Board b{};
    b[24] = 1;
    b[5] = -2;  // below the escape line: irrelevant
    EXPECT_EQ(back_escapes(b), 12);
    Board none{};
    none[PLAYER_BAR] = 2;
    none[10] = 3;
    EXPECT_EQ(back_escapes(none), 36);
}

TEST(Features, RearmostOpponentIsTheHighestOpponentPoint) {
    Board b{};
    b[3] = -1;
    b[10] = -2;
    b[13] = 2;
    b[24] = 1;
    b[6] = 3;
    b[PLAYER_BAR] = 1;
    EXPECT_EQ(opponent_highest_point(b), 10);
    EXPECT_EQ(break_contact(b), 2 * 3 + 14 + 15);
    EXPECT_EQ(free_pip(b), 6 * 3);
    EXPECT_EQ(back_rescue_escapes(b), escapes1(player_view(b), 14));

    Board no_opponent{};
    no_opponent[10] = 3;
    no_opponent[OPPONENT_BAR] = 2;  // only checkers on the points count
    EXPECT_EQ(break_contact(no_opponent), 0);
    EXPECT_EQ(free_pip(no_opponent), 0);
    EXPECT_EQ(back_rescue_escapes(no_opponent), 36);
}

TEST(Features, Timing) {
    Board b{};
    b[6] = 15;
    EXPECT_EQ(timing(b), 45);
    Board pairs{};
    pairs[20] = 2;  // above the opponent's checker: nothing spare
    pairs[15] = -1;
    pairs[4] = 2;   // home board pair: nothing spare either
    EXPECT_EQ(timing(pairs), 0);
    Board deficit{};
    deficit[1] = 15;
    EXPECT_EQ(timing(deficit), 0);
}

TEST(Features, Backbone) {
    Board b{};
    b[20] = 2;
    b[10] = 2;
    EXPECT_FLOAT_EQ(backbone(b), 1.0f - 6.0f / 22.0f);
    Board one{};
    one[20] = 2;
    one[1] = 4;  // point 1 never joins
    EXPECT_EQ(backbone(one), 0.0f);
}

TEST(Features, BackGameStrength) {
    Board two{};
    two[24] = 2;
    two[20] = 2;
    EXPECT_EQ(backg(two), 0.25f);
    EXPECT_EQ(backg1(two), 0.0f);
    Board one{};
    one[22] = 3;
    one[PLAYER_BAR] = 1;
    EXPECT_EQ(backg1(one), 0.5f);
    EXPECT_EQ(backg(one), 0.0f);
}

TEST(Features, EnterLoss) {
    Board b{};
    b[24] = -2;
    b[23] = -3;
    EXPECT_EQ(enter_loss(b), 0);
    b[PLAYER_BAR] = 1;
    EXPECT_EQ(enter_loss(b), 18);
    b[PLAYER_BAR] = 2;
    EXPECT_EQ(enter_loss(b), 42);
    Board open{};
    open[PLAYER_BAR] = 1;
    EXPECT_EQ(enter_loss(open), 0);
}

TEST(Features, Containment) {
    Board b{};
    for (int p = 2; p <= 7; ++p) b[p] = 2;  // a full prime in front of point 1
    b[1] = -1;
    EXPECT_EQ(containment(b), 1.0f);
    EXPECT_EQ(acontainment(b), 1.0f);  // rearmost on point 1: the range reaches n = 23
    b[10] = -1;                         // highest opponent point 10: nothing left to measure
    EXPECT_EQ(acontainment(b), 0.0f);
    EXPECT_EQ(containment(Board{}), 0.0f);
}

TEST(Features, Moment2AndMobility) {
    Board b{};
    b[1] = 1;
    b[5] = 1;
    EXPECT_EQ(moment2(b), 4);
    Board stacked{};
    stacked[8] = 15;
    EXPECT_EQ(moment2(stacked), 0);
    Board runner{};
    runner[10] = 1;
    EXPECT_EQ(mobility(runner), 4 * 36);
    runner[PLAYER_BAR] = 1;
    EXPECT_EQ(mobility(runner), 4 * 36 + 19 * 36);
}

TEST(Features, PairValuedFeaturesOnTheStartingPosition) {
    const Board b = STARTING_BOARD;
    EXPECT_EQ(prob_no_enter_from_bar(b), std::make_pair(1.0f / 36.0f, 1.0f / 36.0f));
    EXPECT_EQ(forward_anchor_points(b), std::make_pair(12, 12));
    EXPECT_EQ(max_point(b), 24);
    EXPECT_EQ(max_anchor_point(b), 24);
    Board closed{};
    for (int p = 19; p <= 24; ++p) closed[p] = -2;
    EXPECT_EQ(prob_no_enter_from_bar(closed), std::make_pair(1.0f, 0.0f));
}

TEST(Features, PipLoss) {
    Board b{};
    b[10] = -1;
    b[16] = 1;  // 17 hitting outcomes, each costing the opponent 10 pips
    EXPECT_EQ(compute_piploss(b), 170);

    Board from_bar{};
    from_bar[10] = -1;
    from_bar[PLAYER_BAR] = 1;  // only 5-5 reaches it: 25 - 15
    EXPECT_EQ(compute_piploss(from_bar), 10);
    from_bar[15] = -2;
    EXPECT_EQ(compute_piploss(from_bar), 0);

    Board deep{};
    deep[2] = -1;  // with fewer than three home points, blots on 1 and 2 are ignored
    deep[5] = 1;
    EXPECT_EQ(compute_piploss(deep), 0);
}

TEST(Features, AnyBoardContentIsSafe) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> small(-40, 40);
    for (int trial = 0; trial < 2000; ++trial) {
        Board b;
        for (auto& v : b) v = trial % 2 ? any(rng) : small(rng);
        if (trial == 0) b.fill(INT32_MIN);
        (void)hitting_shots(b);
        (void)double_hitting_shots(b);
        (void)back_escapes(b);
        (void)compute_piploss(b);
        (void)moment2(b);
        (void)backbone(b);
        (void)containment(b);
        (void)acontainment(b);
        (void)back_rescue_escapes(b);
        EXPECT_GE(hitting_shots(b), 0);
        EXPECT_LE(hitting_shots(b), 36);
    }
}

// Every feature of every board of a fixed set, realistic and absurd, seen from
// both sides: the values networks were trained on, pinned bit for bit.
TEST(Features, ValuesDigest) {
    orvane::testing::Digest digest;
    for (const Board& board : orvane::testing::seeded_boards()) {
        for (const Board& b : {board, flip(board)}) {
            const auto no_enter = prob_no_enter_from_bar(b);
            const auto anchors = forward_anchor_points(b);
            digest.add(no_enter.first);
            digest.add(no_enter.second);
            digest.add(anchors.first);
            digest.add(anchors.second);
            for (int v : {hitting_shots(b), double_hitting_shots(b), back_escapes(b), max_point(b),
                          max_anchor_point(b), break_contact(b), free_pip(b), timing(b), enter_loss(b),
                          mobility(b), moment2(b), back_rescue_escapes(b), compute_piploss(b),
                          opponent_highest_point(b)})
                digest.add(v);
            for (float v : {backbone(b), backg(b), backg1(b), containment(b), acontainment(b)}) digest.add(v);
        }
    }
    EXPECT_EQ(digest.value, 0x78900f9771ca4030ull) << std::hex << digest.value;
}
