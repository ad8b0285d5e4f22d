// Games of the single-network and position-class strategies against PubEval.

#include <pybind11/stl.h>

#include <string>

#include "game_functions.h"
#include "games.h"
#include "nn_strategy.h"

// Each function builds its player from weight files on every call and hands it to play_vs_pubeval,
// which seats PubEval with pe_weights as player 2. pe_weights defaults to the TESAURO source, and
// None is refused there with an error.
void register_training_games(py::module_& m) {
    using orvane::MultiNNStrategy;
    using orvane::NNStrategy;
    using orvane::PubEval;

    m.def(
        "play_games_nn_vs_pubeval",
        [](const std::string& weights_path, int n_hidden, int n_games, uint32_t seed,
           const PubEval::WeightSource* pe_weights, int n_threads) {
            // The input count is fixed at 196 here, unlike in score_benchmarks_nn, so this
            // function only suits networks that have that many inputs.
            const NNStrategy p1(weights_path, n_hidden, 196);
            return orvane::play_vs_pubeval(p1, pe_weights, n_games, seed, n_threads);
        },
        py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("pe_weights") = PubEval::TESAURO, py::arg("n_threads") = 0, "Play games: NN (p1) vs PubEval (p2)");

    m.def(
        "play_games_multi_nn_vs_pubeval",
        [](const std::string& contact_weights, const std::string& race_weights, int n_hidden, int n_games,
           uint32_t seed, const PubEval::WeightSource* pe_weights, int n_threads) {
            // This two-network MultiNNStrategy constructor takes a single hidden size that serves
            // both networks.
            const MultiNNStrategy p1(contact_weights, race_weights, n_hidden);
            return orvane::play_vs_pubeval(p1, pe_weights, n_games, seed, n_threads);
        },
        py::arg("contact_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120, py::arg("n_games") = 1000,
        py::arg("seed") = 42u, py::arg("pe_weights") = PubEval::TESAURO, py::arg("n_threads") = 0,
        "Play games: MultiNN (p1) vs PubEval (p2)");

    m.def(
        "play_games_3nn_vs_pubeval",
        [](const std::string& contact_weights, const std::string& crashed_weights, const std::string& race_weights,
           int n_hidden_contact, int n_hidden_crashed, int n_hidden_race, int n_games, uint32_t seed,
           const PubEval::WeightSource* pe_weights, int n_threads) {
            // This three-network constructor takes separate sizes. The Python defaults give the
            // race network 80 hidden units and the other two 120 each.
            const MultiNNStrategy p1(contact_weights, crashed_weights, race_weights, n_hidden_contact,
                                     n_hidden_crashed, n_hidden_race);
            return orvane::play_vs_pubeval(p1, pe_weights, n_games, seed, n_threads);
        },
        py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
        py::arg("n_hidden_contact") = 120, py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80,
        py::arg("n_games") = 1000, py::arg("seed") = 42u, py::arg("pe_weights") = PubEval::TESAURO,
        py::arg("n_threads") = 0, "Play games: 3-NN (p1) vs PubEval (p2), separate hidden sizes");
}
