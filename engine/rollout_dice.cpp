/*
 * Produces the dice for a batch of rollout trials and caps the moves per trial. The first moves of
 * each trial are stratified. PerArray::init builds shuffled orders of the 36 ordered dice outcomes
 * for each level and move. These orders are chained by the base-36 digits of the trial number, so
 * each aligned block of 36 trials sees every outcome once at each stratified move. Later moves
 * come from a per-trial Mersenne Twister.
 */
#include <memory>
#include <random>

#include "rollout.h"

namespace orvane {

namespace {

// Unbiased 1..6 from 32-bit draws: multiply by 6 and reject the few low
// remainders that would favour some faces.
int32_t draw_die(std::mt19937& rng) {
    for (;;) {
        const uint64_t p = uint64_t(uint32_t(rng())) * 6u;
        // 2^32 leaves remainder 4 on division by 6, so rejecting low words below 4 gives every
        // face the same number of accepted draws.
        if (uint32_t(p) < 4u) continue;
        return 1 + int32_t(p >> 32);
    }
}

constexpr uint32_t LEVEL_SPAN[6] = {1u, 36u, 1296u, 46656u, 1679616u, 60466176u};

}  // namespace

void RolloutStrategy::PerArray::init(uint32_t seed) {
    if (seeded && seeded_with == seed) return;
    std::mt19937 rng(seed);
    for (int k = 0; k < LEVELS; ++k) {
        for (int l = 0; l < POSITIONS; ++l) {
            uint8_t* p = perm[k][l];
            for (int i = 0; i < 36; ++i) p[i] = uint8_t(i);
            for (uint32_t i = 0; i < 35; ++i) {
                const uint32_t r = uint32_t(rng()) % (36u - i);
                std::swap(p[i], p[i + r]);
            }
        }
    }
    seeded = true;
    seeded_with = seed;
}

void RolloutStrategy::generate_stratified_dice(int n_trials, int max_moves, uint32_t seed,
                                               std::vector<DiceSequence>& out) {
    out.resize(n_trials > 0 ? size_t(n_trials) : 0);
    if (n_trials <= 0) return;
    if (max_moves < 1) max_moves = 1;
    // 27 KB: kept off the stack.
    auto per = std::make_unique<PerArray>();
    per->init(seed);
    const int stratified = max_moves < PerArray::POSITIONS ? max_moves : PerArray::POSITIONS;
    for (int j = 0; j < n_trials; ++j) {
        DiceSequence& dice = out[size_t(j)];
        dice.resize(size_t(max_moves));
        const uint32_t trial = uint32_t(j);
        std::mt19937 rng(seed + 7u + 1000003u * trial);
        for (int l = 0; l < stratified; ++l) {
            uint32_t d = per->perm[0][l][trial % 36u];
            const int levels = l < 5 ? l : 5;
            // Trial 37: level 0 reads index 1, then level 1 adds 37/36 = 1 to that result before
            // its own lookup.
            for (int k = 1; k <= levels; ++k) d = per->perm[k][l][(trial / LEVEL_SPAN[k] + d) % 36u];
            // Outcome 14 becomes 3-3.
            dice[size_t(l)] = {int32_t(d / 6 + 1), int32_t(d % 6 + 1)};
        }
        for (int l = stratified; l < max_moves; ++l) {
            const int32_t d1 = draw_die(rng);
            const int32_t d2 = draw_die(rng);
            dice[size_t(l)] = {d1, d2};
        }
    }
}

int RolloutStrategy::max_trial_moves(int truncation_depth) {
    // A non-positive depth means no cut, and the trial gets 200 moves.
    if (truncation_depth <= 0) return 200;
    // Saturates instead of overflowing for absurd depths.
    return truncation_depth > INT32_MAX - 10 ? INT32_MAX : truncation_depth + 10;
}

}  // namespace orvane
