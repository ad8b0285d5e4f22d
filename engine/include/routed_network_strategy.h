#pragma once
// Neural strategies that send each position down one of several numbered
// routes, each route a network. A single position takes the route of its own
// board; a candidate list takes the route of the position before the move, and
// that one route scores every candidate, so the batched forms can run one full
// pass and incremental passes for the rest. Route 0 is the pure-race network
// and is fed the 196-input encoding; every other route the 244-input one.
//
// A route may also have no single network (a blend of two, say): its
// positions are then scored candidate by candidate through `composite_probs`,
// in list order, without the incremental pass.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch_scoring.h"
#include "board.h"
#include "network.h"
#include "strategy.h"

namespace orvane {

class RoutedNetworkStrategy : public Strategy {
public:
    // The route decides; the race flag of these two is not used.
    double evaluate(const Board& board, bool race) const final;
    Probs evaluate_probs(const Board& board, bool race) const final;
    Probs evaluate_probs(const Board& board, const Board& pre_move_board) const final;

    // Fewer than two candidates: 0, nothing evaluated.
    int best_move_index(const Boards& candidates, bool race) const final;
    int best_move_index(const Boards& candidates, const Board& pre_move_board) const final;
    // An empty list gives -1.
    int evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                   double* out_equities) const final;
    int batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                         double* out_equities) const final;
    int batch_evaluate_candidates_equity_probs(const Boards& candidates, const Board& pre_move_board,
                                               double* out_equities, Probs* out_probs) const final;
    int batch_evaluate_candidates_best_prob(const Boards& candidates, const Board& pre_move_board,
                                            double* out_equities, Probs* out_best_probs) const final;

    // evaluate_probs of a board known not to be finished, without checking
    // again: for searches that have checked it already.
    Probs unfinished_probs(const Board& board) const { return route_probs(board, route_of(board)); }

    // Route 0 is the pure-race network, fed the 196-input encoding; every
    // other network reads the 244-input one.
    static Encoding route_encoding(int route) { return route == 0 ? Encoding::TESAURO_196 : Encoding::EXTENDED_244; }

protected:
    RoutedNetworkStrategy() = default;
    RoutedNetworkStrategy(const RoutedNetworkStrategy&) = default;

    // The networks of routes 0, 1, ..., built as every file constructor
    // builds them and loaded from `paths`. Every file is checked before any
    // network is built, so a bad one costs no allocation; the first that does
    // not fit or load throws std::runtime_error(failure_message(route)).
    static std::vector<std::shared_ptr<NeuralNetwork>> load_route_networks(
        std::span<const std::string> paths, std::span<const int> hidden_sizes,
        const std::function<std::string(int)>& failure_message);

    // The route of a board seen by the side that has just moved (or is about to).
    virtual int route_of(const Board& board) const = 0;
    // The route of `best_move_index(candidates, race)`, which classifies nothing.
    virtual int race_route(bool race) const = 0;
    // The network of a route, or null for a route that has none of its own.
    virtual const NeuralNetwork* route_network(int route) const = 0;
    // Probabilities of an unfinished board on a route without a network.
    virtual Probs composite_probs(const Board& board, int route) const;

    // An unfinished board on `route`, whatever kind of route it is.
    Probs route_probs(const Board& board, int route) const;

private:
    int score_sequential(const Boards& candidates, int route, double* out_equities) const;
    int score_batched(const Boards& candidates, const Board& pre_move_board, double* out_equities,
                      Probs* out_probs, Probs* out_best_probs) const;
    int score_composite(const Boards& candidates, int route, double* out_equities, Probs* out_probs,
                        Probs* out_best_probs) const;
};

}  // namespace orvane
