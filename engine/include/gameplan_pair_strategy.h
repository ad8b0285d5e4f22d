#pragma once
// Seventeen networks: one for pure races and one for each pair of contact game
// plans (the mover's, then the opponent's). A candidate list is scored by the
// one network that the position before the move selects.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "game_plan.h"
#include "network.h"
#include "routed_network_strategy.h"

namespace orvane {

// Slot 0 for a purerace `own` plan; otherwise 1 + game_plan_pair_index with a
// purerace opponent counted as racing (1 "race_race" .. 16 "anch_anch").
int game_plan_pair_slot(GamePlan own, GamePlan opponent);
// The slot of the board's player, the opponent classified on the flipped board.
int game_plan_pair_slot(const Board& board);

class GamePlanPairStrategy : public RoutedNetworkStrategy {
public:
    static constexpr int N_NETWORKS = GAME_PLAN_PAIR_COUNT;
    static constexpr int ATT_ATT_SLOT = 6;
    using Networks = std::array<std::shared_ptr<NeuralNetwork>, N_NETWORKS>;

    // One network may fill several slots. Every slot must hold a network of the
    // slot's input size (196 for slot 0, 244 otherwise): std::invalid_argument.
    explicit GamePlanPairStrategy(const Networks& networks);
    // Exactly 17 paths and 17 hidden sizes in slot order (std::runtime_error
    // otherwise, before any file is read); std::runtime_error naming the pair
    // and the path for a file that does not load.
    GamePlanPairStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);

    int select_nn_idx(const Board& board) const { return game_plan_pair_slot(board); }
    // std::out_of_range for a slot outside 0..16.
    Probs probs_with_nn(const Board& board, int slot) const;
    double evaluate_with_nn(const Board& board, int slot) const;
    const NeuralNetwork& network(int slot) const;

private:
    // Routes are slots; the race flag picks purerace or att_att.
    int route_of(const Board& board) const override { return select_nn_idx(board); }
    int race_route(bool race) const override { return race ? 0 : ATT_ATT_SLOT; }
    const NeuralNetwork* route_network(int route) const override { return &network(route); }

    Networks nets_;
};

}  // namespace orvane
