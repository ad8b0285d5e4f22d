/*
 * Evaluates boards with one of five networks, one per game plan, indexed by the plan's integer
 * value in PLAN_WORDS order. The constructors either take ready networks and check each against
 * its route's encoding, or gather five weight paths and hidden sizes and load them through
 * load_all. Evaluation goes through route_probs with the plan as the route. race_route sends races
 * to the pure-race network and everything else to the attacking one.
 */
#include "gameplan_strategy.h"

#include <stdexcept>

namespace orvane {

namespace {

constexpr int PURERACE_PLAN = 0;
// This is the index of the attacking network, the fallback for an unknown plan and for non-race
// boards in race_route.
constexpr int ATTACKING_PLAN = 2;
const char* const PLAN_WORDS[GamePlanStrategy::N_PLANS] = {"purerace", "racing", "attacking", "priming",
                                                          "anchoring"};

}  // namespace

GamePlanStrategy::GamePlanStrategy(std::shared_ptr<NeuralNetwork> purerace, std::shared_ptr<NeuralNetwork> racing,
                                   std::shared_ptr<NeuralNetwork> attacking, std::shared_ptr<NeuralNetwork> priming,
                                   std::shared_ptr<NeuralNetwork> anchoring)
    : nets_{std::move(purerace), std::move(racing), std::move(attacking), std::move(priming), std::move(anchoring)} {
    for (int k = 0; k < N_PLANS; ++k) {
        const std::string what = std::string("GamePlanStrategy ") + PLAN_WORDS[k];
        require_network(nets_[size_t(k)], route_encoding(k), what.c_str());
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
    // The sizes are checked before anything is loaded, so a wrong count throws without touching
    // any file.
    if (weight_paths.size() != N_PLANS || hidden_sizes.size() != N_PLANS)
        throw std::invalid_argument(
            "GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes");
    load_all({weight_paths[0], weight_paths[1], weight_paths[2], weight_paths[3], weight_paths[4]},
             {hidden_sizes[0], hidden_sizes[1], hidden_sizes[2], hidden_sizes[3], hidden_sizes[4]});
}

// Every file is checked before any network is built, so a bad one costs no
// allocation. Loading builds each network's evaluation copy, so evaluations
// never wait on a network's lock afterwards.
void GamePlanStrategy::load_all(const std::array<std::string, N_PLANS>& paths,
                                const std::array<int, N_PLANS>& hidden) {
    // The lambda builds the error message for the k-th network, naming its plan and its path.
    const auto nets = load_route_networks(paths, hidden, [&](int k) {
        return std::string("Failed to load ") + PLAN_WORDS[k] + " weights: " + paths[size_t(k)];
    });
    std::copy(nets.begin(), nets.end(), nets_.begin());
}

const NeuralNetwork* GamePlanStrategy::select_nn(GamePlan plan) const {
    const int k = int(plan);
    // A plan value outside the table gets the attacking network rather than an out-of-range read.
    if (k < 0 || k >= N_PLANS) return nets_[ATTACKING_PLAN].get();
    return nets_[size_t(k)].get();
}

Probs GamePlanStrategy::probs_with_nn(const Board& board, GamePlan plan) const {
    return route_probs(board, int(plan));
}

double GamePlanStrategy::evaluate_with_nn(const Board& board, GamePlan plan) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, plan));
}

int GamePlanStrategy::race_route(bool race) const { return race ? PURERACE_PLAN : ATTACKING_PLAN; }

}  // namespace orvane
