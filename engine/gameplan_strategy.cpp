#include "gameplan_strategy.h"

#include <stdexcept>

#include "batch_scoring.h"

namespace orvane {

namespace {

constexpr int PURERACE_PLAN = 0;
constexpr int ATTACKING_PLAN = 2;
const char* const PLAN_WORDS[GamePlanStrategy::N_PLANS] = {"purerace", "racing", "attacking", "priming",
                                                          "anchoring"};

Encoding plan_encoding(GamePlan plan) {
    return int(plan) == PURERACE_PLAN ? Encoding::TESAURO_196 : Encoding::EXTENDED_244;
}

}  // namespace

GamePlanStrategy::GamePlanStrategy(std::shared_ptr<NeuralNetwork> purerace, std::shared_ptr<NeuralNetwork> racing,
                                   std::shared_ptr<NeuralNetwork> attacking, std::shared_ptr<NeuralNetwork> priming,
                                   std::shared_ptr<NeuralNetwork> anchoring)
    : nets_{std::move(purerace), std::move(racing), std::move(attacking), std::move(priming), std::move(anchoring)} {
    for (int k = 0; k < N_PLANS; ++k) {
        const std::string what = std::string("GamePlanStrategy ") + PLAN_WORDS[k];
        require_network(nets_[size_t(k)], plan_encoding(static_cast<GamePlan>(k)), what.c_str());
    }
}

GamePlanStrategy::GamePlanStrategy(const std::string& purerace_weights, const std::string& racing_weights,
                                   const std::string& attacking_weights, const std::string& priming_weights,
                                   const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing,
                                   int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring) {
    load_all({purerace_weights, racing_weights, attacking_weights, priming_weights, anchoring_weights},
             {n_hidden_purerace, n_hidden_racing, n_hidden_attacking, n_hidden_priming, n_hidden_anchoring});
}

GamePlanStrategy::GamePlanStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes) {
    if (weight_paths.size() != N_PLANS || hidden_sizes.size() != N_PLANS)
        throw std::invalid_argument(
            "GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes");
    load_all({weight_paths[0], weight_paths[1], weight_paths[2], weight_paths[3], weight_paths[4]},
             {hidden_sizes[0], hidden_sizes[1], hidden_sizes[2], hidden_sizes[3], hidden_sizes[4]});
}

// Loading builds each network's evaluation copy, so evaluations never wait on
// a network's lock afterwards.
void GamePlanStrategy::load_all(const std::array<std::string, N_PLANS>& paths,
                                const std::array<int, N_PLANS>& hidden) {
    for (int k = 0; k < N_PLANS; ++k) {
        const int inputs = encoding_size(plan_encoding(static_cast<GamePlan>(k)));
        auto nn = std::make_shared<NeuralNetwork>(hidden[size_t(k)], inputs, 0.1f, 42u);
        nets_[size_t(k)] = nn;
        if (!nn->load_weights(paths[size_t(k)]))
            throw std::runtime_error(std::string("Failed to load ") + PLAN_WORDS[k] + " weights: " + paths[size_t(k)]);
    }
}

const NeuralNetwork* GamePlanStrategy::select_nn(GamePlan plan) const {
    const int k = int(plan);
    if (k < 0 || k >= N_PLANS) return nets_[ATTACKING_PLAN].get();
    return nets_[size_t(k)].get();
}

Probs GamePlanStrategy::probs_with_nn(const Board& board, GamePlan plan) const {
    return network_probs(*select_nn(plan), plan_encoding(plan), board);
}

double GamePlanStrategy::evaluate_with_nn(const Board& board, GamePlan plan) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, plan));
}

double GamePlanStrategy::evaluate(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return double(r);
    return evaluate_with_nn(board, classify_game_plan(board));
}

Probs GamePlanStrategy::evaluate_probs(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return probs_with_nn(board, classify_game_plan(board));
}

Probs GamePlanStrategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return probs_with_nn(board, classify_game_plan(pre_move_board));
}

int GamePlanStrategy::best_move_index(const Boards& candidates, bool race) const {
    if (candidates.size() < 2) return 0;
    const GamePlan plan = static_cast<GamePlan>(race ? PURERACE_PLAN : ATTACKING_PLAN);
    return score_candidates_sequential(candidates, *select_nn(plan), plan_encoding(plan), nullptr);
}

int GamePlanStrategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    if (candidates.size() < 2) return 0;
    const GamePlan plan = classify_game_plan(pre_move_board);
    return score_candidates_sequential(candidates, *select_nn(plan), plan_encoding(plan), nullptr);
}

int GamePlanStrategy::evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                 double* out_equities) const {
    if (candidates.empty()) return -1;
    const GamePlan plan = classify_game_plan(pre_move_board);
    return score_candidates_sequential(candidates, *select_nn(plan), plan_encoding(plan), out_equities);
}

int GamePlanStrategy::score_batched(const Boards& candidates, const Board& pre_move_board, double* out_equities,
                                    Probs* out_probs, Probs* out_best_probs) const {
    if (candidates.empty()) return -1;
    const GamePlan plan = classify_game_plan(pre_move_board);
    return score_candidates_batched(candidates, *select_nn(plan), plan_encoding(plan), out_equities, out_probs,
                                    out_best_probs);
}

int GamePlanStrategy::batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                       double* out_equities) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, nullptr);
}

int GamePlanStrategy::batch_evaluate_candidates_equity_probs(const Boards& candidates,
                                                             const Board& pre_move_board, double* out_equities,
                                                             Probs* out_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, out_probs, nullptr);
}

int GamePlanStrategy::batch_evaluate_candidates_best_prob(const Boards& candidates, const Board& pre_move_board,
                                                          double* out_equities, Probs* out_best_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, out_best_probs);
}

}  // namespace orvane
