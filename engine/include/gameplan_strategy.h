#pragma once
// One network per game plan (purerace, racing, attacking, priming, anchoring);
// a position is judged by the network of the mover's plan. Candidate lists are
// scored with one network chosen from the position before the move.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "game_plan.h"
#include "network.h"
#include "routed_network_strategy.h"

namespace orvane {

class GamePlanStrategy : public RoutedNetworkStrategy {
public:
    static constexpr int N_PLANS = 5;

    // Networks in plan order; purerace needs 196 inputs, the others 244
    // (std::invalid_argument for a missing or mismatched network).
    GamePlanStrategy(std::shared_ptr<NeuralNetwork> purerace, std::shared_ptr<NeuralNetwork> racing,
                     std::shared_ptr<NeuralNetwork> attacking, std::shared_ptr<NeuralNetwork> priming,
                     std::shared_ptr<NeuralNetwork> anchoring);
    GamePlanStrategy(const std::string& purerace_weights, const std::string& racing_weights,
                     const std::string& attacking_weights, const std::string& priming_weights,
                     const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing,
                     int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring);
    GamePlanStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes);

    const NeuralNetwork* select_nn(GamePlan plan) const;
    Probs probs_with_nn(const Board& board, GamePlan plan) const;
    double evaluate_with_nn(const Board& board, GamePlan plan) const;

private:
    // Routes are plan values; the race flag picks purerace or attacking.
    int route_of(const Board& board) const override { return int(classify_game_plan(board)); }
    int race_route(bool race) const override;
    const NeuralNetwork* route_network(int route) const override { return select_nn(static_cast<GamePlan>(route)); }

    void load_all(const std::array<std::string, N_PLANS>& paths, const std::array<int, N_PLANS>& hidden);

    std::array<std::shared_ptr<NeuralNetwork>, N_PLANS> nets_;
};

}  // namespace orvane
