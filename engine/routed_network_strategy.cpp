/*
 * Evaluates backgammon boards by sending each position to a route and using that route's neural
 * network with its own input encoding. A route with no network falls back to composite_probs, and
 * finished games skip the networks altogether. Move scoring picks the route once, from the
 * pre-move board or the race flag, and scores every candidate with it. That scoring goes through
 * sequential or batched helpers, or through score_composite when the route has no network.
 */
#include "routed_network_strategy.h"

#include <stdexcept>
#include <string>

namespace orvane {

std::vector<std::shared_ptr<NeuralNetwork>> RoutedNetworkStrategy::load_route_networks(
    std::span<const std::string> paths, std::span<const int> hidden_sizes,
    const std::function<std::string(int)>& failure_message) {
    // Every weight file is checked against its hidden size and its route's input size before any
    // network is built, so a mismatch throws before loading starts. A failed load throws with
    // failure_message(k).
    const int n = int(paths.size());
    for (int k = 0; k < n; ++k) {
        const int n_hidden = hidden_sizes[size_t(k)];
        const int n_inputs = encoding_size(route_encoding(k));
        if (!NeuralNetwork::weight_file_fits(paths[size_t(k)], n_hidden, n_inputs))
            throw std::runtime_error(failure_message(k) + weight_file_note(paths[size_t(k)], n_hidden, n_inputs));
    }
    std::vector<std::shared_ptr<NeuralNetwork>> nets(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        nets[size_t(k)] = std::make_shared<NeuralNetwork>(hidden_sizes[size_t(k)], encoding_size(route_encoding(k)),
                                                          0.1f, 42u);
        if (!nets[size_t(k)]->load_weights(paths[size_t(k)])) throw std::runtime_error(failure_message(k));
    }
    return nets;
}

namespace {

constexpr double NO_SCORE = -1e30;

}  // namespace

Probs RoutedNetworkStrategy::composite_probs(const Board&, int route) const {
    // Here any route without a network throws logic_error naming the route.
    throw std::logic_error("route " + std::to_string(route) + " has no network");
}

Probs RoutedNetworkStrategy::route_probs(const Board& board, int route) const {
    // The route's network, if it has one, reads the board in that route's encoding.
    if (const NeuralNetwork* nn = route_network(route)) return network_probs(*nn, route_encoding(route), board);
    return composite_probs(board, route);
}

double RoutedNetworkStrategy::evaluate(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    // A finished game's result serves as its equity.
    if (r != 0) return double(r);
    return NeuralNetwork::compute_equity(route_probs(board, route_of(board)));
}

Probs RoutedNetworkStrategy::evaluate_probs(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return route_probs(board, route_of(board));
}

Probs RoutedNetworkStrategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    // The moved board is evaluated on the route of the board before the move, so all candidates of
    // one move share a network.
    return route_probs(board, route_of(pre_move_board));
}

int RoutedNetworkStrategy::best_move_index(const Boards& candidates, bool race) const {
    // Fewer than two candidates, including an empty list, return 0 without evaluation.
    if (candidates.size() < 2) return 0;
    return score_sequential(candidates, race_route(race), nullptr);
}

int RoutedNetworkStrategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    if (candidates.size() < 2) return 0;
    return score_sequential(candidates, route_of(pre_move_board), nullptr);
}

int RoutedNetworkStrategy::evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                      double* out_equities) const {
    // Unlike best_move_index, an empty list gives -1.
    if (candidates.empty()) return -1;
    return score_sequential(candidates, route_of(pre_move_board), out_equities);
}

int RoutedNetworkStrategy::batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                            double* out_equities) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, nullptr);
}

int RoutedNetworkStrategy::batch_evaluate_candidates_equity_probs(const Boards& candidates,
                                                                  const Board& pre_move_board,
                                                                  double* out_equities, Probs* out_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, out_probs, nullptr);
}

int RoutedNetworkStrategy::batch_evaluate_candidates_best_prob(const Boards& candidates,
                                                               const Board& pre_move_board, double* out_equities,
                                                               Probs* out_best_probs) const {
    return score_batched(candidates, pre_move_board, out_equities, nullptr, out_best_probs);
}

int RoutedNetworkStrategy::score_sequential(const Boards& candidates, int route, double* out_equities) const {
    const NeuralNetwork* nn = route_network(route);
    // Without a network for the route, scoring falls back to score_composite with no probability
    // outputs.
    if (!nn) return score_composite(candidates, route, out_equities, nullptr, nullptr);
    return score_candidates_sequential(candidates, *nn, route_encoding(route), out_equities);
}

int RoutedNetworkStrategy::score_batched(const Boards& candidates, const Board& pre_move_board,
                                         double* out_equities, Probs* out_probs, Probs* out_best_probs) const {
    if (candidates.empty()) return -1;
    const int route = route_of(pre_move_board);
    const NeuralNetwork* nn = route_network(route);
    if (!nn) return score_composite(candidates, route, out_equities, out_probs, out_best_probs);
    return score_candidates_batched(candidates, *nn, route_encoding(route), out_equities, out_probs,
                                    out_best_probs);
}

// Without one network there is no incremental pass, so finished candidates
// take their turn in list order and the earliest of equal equities wins.
// Callers hand over non-empty lists only.
int RoutedNetworkStrategy::score_composite(const Boards& candidates, int route, double* out_equities,
                                           Probs* out_probs, Probs* out_best_probs) const {
    // NO_SCORE lies below any finite equity, so the first candidate with a finite equity replaces
    // it; index starts at 0 for the case where none does.
    double best = NO_SCORE;
    int index = 0;
    Probs best_probs{};
    for (size_t i = 0; i < candidates.size(); ++i) {
        const GameResult r = check_game_over(candidates[i]);
        // Finished candidates use their result as equity; the rest use composite_probs on this
        // route.
        const Probs p = r != 0 ? finished_game_probs(r) : composite_probs(candidates[i], route);
        const double equity = r != 0 ? double(r) : NeuralNetwork::compute_equity(p);
        if (out_equities) out_equities[i] = equity;
        if (out_probs) out_probs[i] = p;
        if (equity > best) {
            best = equity;
            index = int(i);
            best_probs = p;
        }
    }
    // out_best_probs gets the winner's probabilities, or zeros if no candidate beat NO_SCORE.
    if (out_best_probs) *out_best_probs = best_probs;
    return index;
}

}  // namespace orvane
