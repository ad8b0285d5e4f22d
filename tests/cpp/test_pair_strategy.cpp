/*
 * Checks the strategy that holds seventeen networks indexed by a slot derived from both sides'
 * game plans. Slot 0 takes the Tesauro encoding and every other slot the extended one. The tests
 * rebuild expected probabilities by calling the slot's network directly with that encoding. A
 * pre-move board fixes one slot for a whole candidate batch, single-board calls use each board's
 * own plan, and best_move_index uses a race flag to choose slot 0 or the att-att slot.
 * Construction from an array or from files, preparation of shared networks, and exact error
 * messages are covered too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "encoding.h"
#include "gameplan_pair_strategy.h"
#include "nn_fixtures.h"

using namespace orvane;
using namespace orvane::testing_fixtures;

namespace {

// Matches the strategy's per-slot input size: slot 0 on Tesauro inputs, every other slot on
// extended contact inputs.
int slot_inputs(int slot) { return slot == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS; }

// Seventeen distinct random networks, one per slot.
GamePlanPairStrategy::Networks distinct_networks() {
    GamePlanPairStrategy::Networks nets;
    for (int k = 0; k < GamePlanPairStrategy::N_NETWORKS; ++k)
        nets[size_t(k)] = random_network(3, slot_inputs(k), 100u + unsigned(k));
    return nets;
}

struct PairFiles {
    std::vector<std::string> paths;
    std::vector<int> sizes;
};

// Saves the distinct networks as pair0 through pair16 weight files, each with hidden size 3,
// returning paths and sizes in slot order for the file constructor.
PairFiles write_pair_files(const TempDir& dir) {
    PairFiles f;
    const auto nets = distinct_networks();
    for (int k = 0; k < GamePlanPairStrategy::N_NETWORKS; ++k) {
        f.paths.push_back(save(dir, "pair" + std::to_string(k) + ".weights", *nets[size_t(k)]));
        f.sizes.push_back(3);
    }
    return f;
}

// The player holds points 22 and 20 against an opponent racing home from 18.
Board anchoring_board() {
    Board b{};
    // Both sides keep fifteen checkers; the tests expect select_nn_idx to give this board slot 13,
    // anch_race.
    b[22] = 2; b[20] = 2; b[6] = 11;
    b[18] = -15;
    return b;
}

// The encoding depends only on the slot number, so passing slot 1 with any extended-input network
// gives the contact reference.
Probs slot_probs(const NeuralNetwork& nn, int slot, const Board& board) {
    if (slot == 0) return nn.forward(compute_tesauro_inputs(board).data());
    return nn.forward(compute_extended_contact_inputs(board).data());
}

// Returns the thrown message, or an empty string when make returns normally, so a missing error
// fails the string comparison.
std::string error_of(auto&& make) {
    try {
        make();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(GamePlanPairStrategy, SlotTable) {
    struct Case { GamePlan own, opponent; int slot; const char* name; };
    const Case cases[] = {
        {PURERACE, PURERACE, 0, "purerace"},   {PURERACE, ANCHORING, 0, "purerace"},
        {RACING, RACING, 1, "race_race"},      {RACING, PURERACE, 1, "race_race"},
        {RACING, ATTACKING, 2, "race_att"},    {ATTACKING, RACING, 5, "att_race"},
        {ATTACKING, ATTACKING, 6, "att_att"},  {PRIMING, ANCHORING, 12, "prim_anch"},
        {ANCHORING, PURERACE, 13, "anch_race"}, {ANCHORING, PRIMING, 15, "anch_prim"},
        {ANCHORING, ANCHORING, 16, "anch_anch"},
    };
    for (const Case& c : cases) {
        // A purerace plan for the player gives slot 0 whatever the opponent has, and RACING
        // against PURERACE shares race_race; game_plan_pair_name maps each slot back to its label.
        EXPECT_EQ(game_plan_pair_slot(c.own, c.opponent), c.slot) << c.name;
        EXPECT_STREQ(game_plan_pair_name(c.slot), c.name);
    }
}

TEST(GamePlanPairStrategy, PreMoveBoardPicksTheSlotForEveryCandidate) {
    const auto nets = distinct_networks();
    const GamePlanPairStrategy s(nets);
    const Board pre = anchoring_board();
    // The pre-move board's plan pair picks slot 13, and every candidate is then scored by that
    // network even if its own plan differs.
    ASSERT_EQ(s.select_nn_idx(pre), 13);
    EXPECT_EQ(s.select_nn_idx(race_board()), 0);

    const Boards candidates = shifted_candidates(pre, 6);
    ASSERT_GE(candidates.size(), 3u);
    std::vector<double> eq(candidates.size());
    // The batch call fills eq with one equity per candidate, each equal to compute_equity of the
    // slot-13 probabilities.
    s.evaluate_candidates_equity(candidates, pre, eq.data());
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Probs expected = slot_probs(*nets[13], 13, candidates[i]);
        EXPECT_EQ(s.evaluate_probs(candidates[i], pre), expected);
        EXPECT_EQ(eq[i], NeuralNetwork::compute_equity(expected));
    }
    // The post-move board's own plan decides for the single-board forms.
    EXPECT_EQ(s.evaluate_probs(race_board(), false), slot_probs(*nets[0], 0, race_board()));
}

TEST(GamePlanPairStrategy, RaceFlagChoosesPureraceOrAttAtt) {
    const auto nets = distinct_networks();
    const GamePlanPairStrategy s(nets);
    const Boards candidates = shifted_candidates(anchoring_board(), 8);
    for (bool race : {false, true}) {
        // best_move_index gets no pre-move board, so the race flag alone picks slot 0 or
        // ATT_ATT_SLOT. The reference keeps the first maximum on ties.
        const int slot = race ? 0 : GamePlanPairStrategy::ATT_ATT_SLOT;
        int best = 0;
        double best_eq = -1e30;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const double e = NeuralNetwork::compute_equity(slot_probs(*nets[size_t(slot)], slot, candidates[i]));
            if (e > best_eq) { best_eq = e; best = int(i); }
        }
        EXPECT_EQ(s.best_move_index(candidates, race), best) << race;
    }
}

TEST(GamePlanPairStrategy, OneNetworkInEverySlot) {
    const auto contact = random_network(3, EXTENDED_INPUTS, 7u);
    GamePlanPairStrategy::Networks nets;
    // Every extended slot shares one network and slot 0 keeps a Tesauro-sized one, so any non-zero
    // slot must yield the contact output.
    nets.fill(contact);
    nets[0] = random_network(3, TESAURO_INPUTS, 8u);
    const GamePlanPairStrategy s(nets);
    const Board b = anchoring_board();
    EXPECT_EQ(s.evaluate_probs(b, b), slot_probs(*contact, 1, b));
}

TEST(GamePlanPairStrategy, ArrayConstructorPreparesEveryNetwork) {
    auto nets = distinct_networks();
    nets[4] = nets[3];  // a network filling two slots
    // No network starts with its transposed state valid, so the constructor is what sets it,
    // including for the network placed in two slots.
    for (const auto& nn : nets) ASSERT_FALSE(nn->transposed_valid());
    const GamePlanPairStrategy s(nets);
    for (int k = 0; k < GamePlanPairStrategy::N_NETWORKS; ++k)
        EXPECT_TRUE(nets[size_t(k)]->transposed_valid()) << game_plan_pair_name(k);
    // A prepared copy evaluates exactly like one built by the first pass.
    const Board b = anchoring_board();
    // Seed 113 rebuilds slot 13 without preparation, so prepared evaluation must match the plain
    // forward pass exactly.
    EXPECT_EQ(s.probs_with_nn(b, 13), slot_probs(*random_network(3, EXTENDED_INPUTS, 113u), 13, b));
}

TEST(GamePlanPairStrategy, RefusesEmptyOrMismatchedSlots) {
    auto nets = distinct_networks();
    // An emptied slot, or a slot-0 network with extended inputs, makes the array constructor throw
    // invalid_argument.
    nets[9].reset();
    EXPECT_THROW(GamePlanPairStrategy{nets}, std::invalid_argument);
    nets = distinct_networks();
    nets[0] = random_network(3, EXTENDED_INPUTS, 1u);
    EXPECT_THROW(GamePlanPairStrategy{nets}, std::invalid_argument);

    const GamePlanPairStrategy s(distinct_networks());
    // probs_with_nn rejects slot indices outside 0 through 16 with out_of_range.
    EXPECT_THROW(s.probs_with_nn(start_board(), 17), std::out_of_range);
    EXPECT_THROW(s.probs_with_nn(start_board(), -1), std::out_of_range);
}

TEST(GamePlanPairStrategy, CountAndLoadErrors) {
    const TempDir dir;
    PairFiles f = write_pair_files(dir);

    std::vector<std::string> missing(17, dir.file("absent"));
    // The counts are checked before any file is opened, so the absent paths never appear in this
    // message.
    EXPECT_EQ(error_of([&] { GamePlanPairStrategy(missing, std::vector<int>(16, 3)); }),
              "GamePlanPairStrategy requires exactly 17 weight paths and hidden sizes, got 17/16");

    const GamePlanPairStrategy loaded(f.paths, f.sizes);
    const Board b = anchoring_board();
    // Loading from files reproduces the in-memory networks, since the files were saved from the
    // same seeds.
    EXPECT_EQ(loaded.evaluate_probs(b, b), slot_probs(*distinct_networks()[13], 13, b));

    // Load errors name the failing slot by its label; slot 5 is att_race.
    f.paths[5] = dir.file("absent");
    EXPECT_EQ(error_of([&] { GamePlanPairStrategy(f.paths, f.sizes); }),
              "Failed to load weights for att_race: " + f.paths[5]);
    // Slot 5 gets a loadable file again and slot 3's expected size changes, so the message names
    // race_prim and the header mismatch.
    f.paths[5] = f.paths[6];
    f.sizes[3] = 4;  // header no longer matches
    EXPECT_EQ(error_of([&] { GamePlanPairStrategy(f.paths, f.sizes); }),
              "Failed to load weights for race_prim: " + f.paths[3] + " (the file has 3 hidden units, 4 given)");
}
