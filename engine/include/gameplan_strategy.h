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
#include "strategy.h"

namespace orvane {

class GamePlanStrategy : public Strategy {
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

    double evaluate(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, const Board& pre_move_board) const override;
    int best_move_index(const Boards& candidates, bool race) const override;
    int best_move_index(const Boards& candidates, const Board& pre_move_board) const override;
    int evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                   double* out_equities) const override;
    int batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                         double* out_equities) const override;
    int batch_evaluate_candidates_equity_probs(const Boards& candidates, const Board& pre_move_board,
                                               double* out_equities, Probs* out_probs) const override;
    int batch_evaluate_candidates_best_prob(const Boards& candidates, const Board& pre_move_board,
                                            double* out_equities, Probs* out_best_probs) const override;

private:
    void load_all(const std::array<std::string, N_PLANS>& paths, const std::array<int, N_PLANS>& hidden);
    int score_batched(const Boards& candidates, const Board& pre_move_board, double* out_equities,
                      Probs* out_probs, Probs* out_best_probs) const;

    std::array<std::shared_ptr<NeuralNetwork>, N_PLANS> nets_;
};

}  // namespace orvane
