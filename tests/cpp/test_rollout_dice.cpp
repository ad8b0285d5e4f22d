/*
 * Checks the stratified dice generator. Trials come in blocks of 36 in which every roll position
 * sees each of the 36 ordered rolls once, and the leading two or three rolls cover every
 * combination over enough trials. Output depends only on the seed and the trial index, and rolls
 * past the stratified part come from a per-trial Mersenne Twister. The permutation table behind it
 * is refilled only when the seed changes. make hides the out-parameter call, and roll_code turns a
 * roll into one number so sets can count distinct rolls.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "rollout.h"

using namespace orvane;

namespace {

using Dice = std::vector<RolloutStrategy::DiceSequence>;

// Starts from an empty vector, so the result holds only what the generator wrote, and tests can
// compare whole results with ==.
Dice make(int n, int moves, uint32_t seed) {
    Dice d;
    RolloutStrategy::generate_stratified_dice(n, moves, seed, d);
    return d;
}

// Maps an ordered roll to 0..35 with the first die major: (3,5) gives 2*6+4 = 14 and (5,3) gives
// 26, so 36 distinct codes mean every ordered roll appeared.
int roll_code(const RolloutStrategy::DicePair& r) { return (r.first - 1) * 6 + (r.second - 1); }

}  // namespace

TEST(StratifiedDice, EveryBlockOf36TrialsMeetsEachRollOnceAtEveryPosition) {
    const Dice d = make(72, 17, 5);
    ASSERT_EQ(d.size(), 72u);
    // The 72 trials form two full blocks, and each is checked on its own at all 17 positions.
    for (int block = 0; block < 2; ++block) {
        for (int l = 0; l < 17; ++l) {
            std::set<int> seen;
            int doubles = 0;
            for (int j = block * 36; j < block * 36 + 36; ++j) {
                const auto& r = d[size_t(j)][size_t(l)];
                ASSERT_GE(r.first, 1);
                ASSERT_LE(r.second, 6);
                seen.insert(roll_code(r));
                doubles += r.first == r.second;
            }
            EXPECT_EQ(seen.size(), 36u) << "block " << block << " roll " << l;
            // Six of the 36 ordered rolls are doubles, so a complete block holds exactly six.
            EXPECT_EQ(doubles, 6);
        }
    }
}

TEST(StratifiedDice, LeadingRollsRunThroughAllCombinations) {
    const Dice two = make(1296, 17, 42);
    std::set<int> pairs;
    // Two positions give 36*36 = 1296 codes, so 1296 trials yield 1296 distinct pairs only if each
    // pair of leading rolls occurs exactly once.
    for (const auto& t : two) pairs.insert(roll_code(t[0]) * 36 + roll_code(t[1]));
    EXPECT_EQ(pairs.size(), 1296u);

    const Dice three = make(46656, 11, 9);
    // 46656 = 36^3 trials, one byte flag per triple index (first*36 + second)*36 + third.
    std::vector<char> seen(46656, 0);
    for (const auto& t : three) seen[size_t((roll_code(t[0]) * 36 + roll_code(t[1])) * 36 + roll_code(t[2]))] = 1;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 46656);
}

TEST(StratifiedDice, ReproducibleAndIndependentOfTrialCount) {
    const Dice a = make(100, 200, 7);
    EXPECT_EQ(a, make(100, 200, 7));
    EXPECT_NE(a, make(100, 200, 8));
    // Trial j must not depend on how many trials were asked for: the 40-trial run must equal the
    // first 40 trials of the 100-trial run.
    const Dice fewer = make(40, 200, 7);
    for (size_t j = 0; j < fewer.size(); ++j) EXPECT_EQ(fewer[j], a[j]);
    // Zero or negative counts give an empty list rather than an error.
    EXPECT_TRUE(make(0, 17, 7).empty());
    EXPECT_TRUE(make(-3, 17, 7).empty());
}

TEST(StratifiedDice, RollsBeyond128ComeFromEachTrialsOwnGenerator) {
    const uint32_t seed = 4000000000u;
    const Dice d = make(3, 200, seed);
    for (uint32_t j = 0; j < 3; ++j) {
        ASSERT_EQ(d[j].size(), 200u);
        // Rebuilds trial j's generator from seed + 7 + 1000003*j in unsigned 32-bit arithmetic,
        // with a seed near the top of that range.
        std::mt19937 rng(seed + 7u + 1000003u * j);
        auto die = [&] {
            for (;;) {
                // Multiplies a 32-bit draw by 6 and takes the high 32 bits (0..5). Draws whose low
                // 32 bits fall below 4 are rejected; since 2^32 mod 6 = 4, this leaves each face
                // equally likely.
                const uint64_t p = uint64_t(uint32_t(rng())) * 6u;
                if (uint32_t(p) >= 4u) return int(1 + (p >> 32));
            }
        };
        // From position 128 on, each roll must equal two plain draws in order, first die then
        // second.
        for (size_t l = 128; l < 200; ++l) {
            const int d1 = die();
            const int d2 = die();
            EXPECT_EQ(d[j][l], RolloutStrategy::DicePair(d1, d2)) << "trial " << j << " roll " << l;
        }
    }
}

TEST(StratifiedDice, PermutationTableIsFilledOncePerSeed) {
    auto per = std::make_unique<RolloutStrategy::PerArray>();
    per->init(3);
    for (int k = 0; k < 6; ++k) {
        // For each of the six k, row 77 must hold 36 distinct entries.
        std::set<int> values(per->perm[k][77], per->perm[k][77] + 36);
        EXPECT_EQ(values.size(), 36u);
    }
    const uint8_t first = per->perm[0][0][0];
    per->perm[0][0][0] = 200;  // a second init with the same seed leaves the table alone
    per->init(3);
    EXPECT_EQ(per->perm[0][0][0], 200);
    // Switching to seed 4 and back forces a refill, which restores the value the seed-3 fill
    // wrote.
    per->init(4);
    per->init(3);
    EXPECT_EQ(per->perm[0][0][0], first);
}
