#include "gameplan_pair_strategy.h"

#include <stdexcept>
#include <string>

#include "batch_scoring.h"

namespace orvane {

namespace {

Encoding slot_encoding(int slot) { return slot == 0 ? Encoding::TESAURO_196 : Encoding::EXTENDED_244; }

}  // namespace

int game_plan_pair_slot(GamePlan own, GamePlan opponent) {
    if (own == PURERACE) return 0;
    if (opponent == PURERACE) opponent = RACING;
    return 1 + game_plan_pair_index(own, opponent);
}

int game_plan_pair_slot(const Board& board) {
    const GamePlan own = classify_game_plan(board);
    if (own == PURERACE) return 0;
    return game_plan_pair_slot(own, classify_game_plan(flip(board)));
}

GamePlanPairStrategy::GamePlanPairStrategy(const Networks& networks) : nets_(networks) {
    for (int k = 0; k < N_NETWORKS; ++k) {
        const std::string what = std::string("GamePlanPairStrategy ") + game_plan_pair_name(k);
        require_network(nets_[size_t(k)], slot_encoding(k), what.c_str());
    }
    // Networks handed over by a trainer may be stale; building their copies now
    // keeps evaluations from waiting on a network's lock.
    for (const auto& nn : nets_) nn->ensure_transposed();
}

GamePlanPairStrategy::GamePlanPairStrategy(const std::vector<std::string>& weight_paths,
                                           const std::vector<int>& hidden_sizes) {
    if (weight_paths.size() != size_t(N_NETWORKS) || hidden_sizes.size() != size_t(N_NETWORKS))
        throw std::runtime_error("GamePlanPairStrategy requires exactly " + std::to_string(N_NETWORKS) +
                                 " weight paths and hidden sizes, got " + std::to_string(weight_paths.size()) +
                                 "/" + std::to_string(hidden_sizes.size()));
    for (int k = 0; k < N_NETWORKS; ++k) {
        auto nn = std::make_shared<NeuralNetwork>(hidden_sizes[size_t(k)], encoding_size(slot_encoding(k)), 0.1f, 42u);
        nets_[size_t(k)] = nn;
        if (!nn->load_weights(weight_paths[size_t(k)]))
            throw std::runtime_error(std::string("Failed to load weights for ") + game_plan_pair_name(k) + ": " +
                                     weight_paths[size_t(k)]);
    }
}

const NeuralNetwork& GamePlanPairStrategy::network(int slot) const {
    if (slot < 0 || slot >= N_NETWORKS)
        throw std::out_of_range("GamePlanPairStrategy has no network slot " + std::to_string(slot));
    return *nets_[size_t(slot)];
}

Probs GamePlanPairStrategy::probs_with_nn(const Board& board, int slot) const {
    return network_probs(network(slot), slot_encoding(slot), board);
}

double GamePlanPairStrategy::evaluate_with_nn(const Board& board, int slot) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, slot));
}

double GamePlanPairStrategy::evaluate(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return double(r);
    return evaluate_with_nn(board, select_nn_idx(board));
}

Probs GamePlanPairStrategy::evaluate_probs(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return probs_with_nn(board, select_nn_idx(board));
}

Probs GamePlanPairStrategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return probs_with_nn(board, select_nn_idx(pre_move_board));
}

int GamePlanPairStrategy::score_sequential(const Boards& candidates, int slot, double* out_equities) const {
    return score_candidates_sequential(candidates, network(slot), slot_encoding(slot), out_equities);
}

int GamePlanPairStrategy::best_move_index(const Boards& candidates, bool race) const {
    if (candidates.size() < 2) return 0;
    return score_sequential(candidates, race ? 0 : ATT_ATT_SLOT, nullptr);
}

int GamePlanPairStrategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    if (candidates.size() < 2) return 0;
    return score_sequential(candidates, select_nn_idx(pre_move_board), nullptr);
}

int GamePlanPairStrategy::evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                     double* out_equities) const {
    if (candidates.empty()) return -1;
    return score_sequential(candidates, select_nn_idx(pre_move_board), out_equities);
}

int GamePlanPairStrategy::score_batched(const Boards& candidates, const Board& pre_move_board,
                                        double* out_equities, Probs* out_probs, Probs* out_best_probs) const {
    if (candidates.empty()) return -1;
    const int slot = select_nn_idx(pre_move_board);
    return score_candidates_batched(candidates, network(slot), slot_encoding(slot), out_equities, out_probs,
                                    out_best_probs);
}

int GamePlanPairStrategy::batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                           double* out_equities) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, nullptr);
}

int GamePlanPairStrategy::batch_evaluate_candidates_equity_probs(const Boards& candidates,
                                                                 const Board& pre_move_board,
                                                                 double* out_equities, Probs* out_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, out_probs, nullptr);
}

int GamePlanPairStrategy::batch_evaluate_candidates_best_prob(const Boards& candidates,
                                                              const Board& pre_move_board, double* out_equities,
                                                              Probs* out_best_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, out_best_probs);
}

}  // namespace orvane
