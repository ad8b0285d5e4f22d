/*
 * Maps a board to a network slot by its pair of game plans and evaluates it with that slot's
 * network. The first constructor checks each supplied network against its route's encoding. The
 * second loads the networks from weight files. probs_with_nn and evaluate_with_nn pass the slot to
 * route_probs as the route.
 */
#include "gameplan_pair_strategy.h"

#include <stdexcept>
#include <string>

namespace orvane {

// Slot 0 is pure race whatever the opponent's plan. An opponent in pure race counts as racing, so
// the pair index sees only non-race plans.
int game_plan_pair_slot(GamePlan own, GamePlan opponent) {
    if (own == PURERACE) return 0;
    if (opponent == PURERACE) opponent = RACING;
    return 1 + game_plan_pair_index(own, opponent);
}

int game_plan_pair_slot(const Board& board) {
    const GamePlan own = classify_game_plan(board);
    if (own == PURERACE) return 0;
    // The opponent's plan comes from the flipped board and is classified only when the player is
    // not in a pure race.
    return game_plan_pair_slot(own, classify_game_plan(flip(board)));
}

GamePlanPairStrategy::GamePlanPairStrategy(const Networks& networks) : nets_(networks) {
    for (int k = 0; k < N_NETWORKS; ++k) {
        const std::string what = std::string("GamePlanPairStrategy ") + game_plan_pair_name(k);
        require_network(nets_[size_t(k)], route_encoding(k), what.c_str());
    }
    // Networks handed over by a trainer may be stale; building their copies now
    // keeps evaluations from waiting on a network's lock.
    for (const auto& nn : nets_) nn->ensure_transposed();
}

GamePlanPairStrategy::GamePlanPairStrategy(const std::vector<std::string>& weight_paths,
                                           const std::vector<int>& hidden_sizes) {
    // The counts are checked before any file is read.
    if (weight_paths.size() != size_t(N_NETWORKS) || hidden_sizes.size() != size_t(N_NETWORKS))
        throw std::runtime_error("GamePlanPairStrategy requires exactly " + std::to_string(N_NETWORKS) +
                                 " weight paths and hidden sizes, got " + std::to_string(weight_paths.size()) +
                                 "/" + std::to_string(hidden_sizes.size()));
    const auto nets = load_route_networks(weight_paths, hidden_sizes, [&](int k) {
        return std::string("Failed to load weights for ") + game_plan_pair_name(k) + ": " + weight_paths[size_t(k)];
    });
    std::copy(nets.begin(), nets.end(), nets_.begin());
}

const NeuralNetwork& GamePlanPairStrategy::network(int slot) const {
    if (slot < 0 || slot >= N_NETWORKS)
        throw std::out_of_range("GamePlanPairStrategy has no network slot " + std::to_string(slot));
    return *nets_[size_t(slot)];
}

Probs GamePlanPairStrategy::probs_with_nn(const Board& board, int slot) const { return route_probs(board, slot); }

double GamePlanPairStrategy::evaluate_with_nn(const Board& board, int slot) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, slot));
}

}  // namespace orvane
