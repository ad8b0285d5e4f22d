/*
 * Exposes the single-network NNStrategy and the contact/race MultiNNStrategy to Python, along with
 * module functions that build one of them from weight files and score benchmark scenarios. Both
 * classes' evaluate_board go through one template, which converts the two board lists and reduces
 * the pre-move board to is_race before evaluating. Neither class names Strategy as a base here, so
 * on the Python side these objects are not accepted where the Strategy class is expected.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "board_arg.h"
#include "nn_strategy.h"
#include "probs_dict.h"
#include "registration.h"

namespace {

using orvane::Board;
using orvane::MultiNNStrategy;
using orvane::NeuralNetwork;
using orvane::NNStrategy;

// Both strategies choose their network from the board itself; the pre-move
// board only supplies the race flag.
template <class S>
py::dict evaluate_with_race_flag(const S& s, const std::vector<int32_t>& board,
                                 const std::vector<int32_t>& pre_move_board) {
    const Board b = orvane::to_position(board, {"board"});
    const Board pre = orvane::to_position(pre_move_board, {"pre_move_board"});
    return orvane::probs_equity_dict(s.evaluate_probs(b, orvane::is_race(pre)));
}

}  // namespace

void register_nn_strategies(py::module_& m) {
    // No holder is named, so pybind11 uses its default unique_ptr holder, which is why the factory
    // below returns a unique_ptr.
    py::class_<NNStrategy>(m, "NNStrategy")
        .def(py::init([](std::shared_ptr<NeuralNetwork> nn) {
            // None loads into the shared_ptr as null on the converting pass, so this check turns
            // it into a TypeError before any strategy is constructed.
            if (!nn) throw py::type_error("NNStrategy() requires a NeuralNetwork, not None");
            return std::make_unique<NNStrategy>(std::move(nn));
        }))
        .def(py::init<const std::string&, int, int>(), py::arg("weights_path"), py::arg("n_hidden") = 120,
             py::arg("n_inputs") = 196)
        .def("evaluate_board", &evaluate_with_race_flag<NNStrategy>, py::arg("board"), py::arg("pre_move_board"),
             "Evaluate board, returns probs and equity");

    // There are three constructors: two weight files with one hidden size, three files with one
    // shared size, and three files with separate sizes and no defaults. pybind11 tries them in
    // this order, so a third positional string skips the first constructor, whose third parameter
    // is an int.
    py::class_<MultiNNStrategy>(m, "MultiNNStrategy")
        .def(py::init<const std::string&, const std::string&, int>(), py::arg("contact_weights"),
             py::arg("race_weights"), py::arg("n_hidden") = 120)
        .def(py::init<const std::string&, const std::string&, const std::string&, int>(),
             py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
             py::arg("n_hidden") = 120)
        .def(py::init<const std::string&, const std::string&, const std::string&, int, int, int>(),
             py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
             py::arg("n_hidden_contact"), py::arg("n_hidden_crashed"), py::arg("n_hidden_race"))
        .def("evaluate_board", &evaluate_with_race_flag<MultiNNStrategy>, py::arg("board"),
             py::arg("pre_move_board"));

    // Unlike the game functions, this one takes the input count as a parameter, defaulting to 196.
    m.def(
        "score_benchmarks_nn",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::string& weights_path, int n_hidden,
           int n_inputs, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            const NNStrategy strategy(weights_path, n_hidden, n_inputs);
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
        py::arg("n_threads") = 0, "Score benchmark scenarios using NN strategy");
    // Both overloads share one name, and pybind11 tries the ScenarioSet one first. A plain list of
    // BenchmarkScenario falls through to this one, where stl.h copies it into a new vector before
    // scoring.
    m.def(
        "score_benchmarks_nn",
        [](const std::vector<orvane::BenchmarkScenario>& scenarios, const std::string& weights_path, int n_hidden,
           int n_inputs, int n_threads) {
            const NNStrategy strategy(weights_path, n_hidden, n_inputs);
            return orvane::score_scenarios(strategy, scenarios, n_threads);
        },
        py::arg("scenarios"), py::arg("weights_path"), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
        py::arg("n_threads") = 0, "Score benchmark scenarios using NN strategy (list)");

    m.def(
        "score_benchmarks_multi_nn",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::string& contact_weights,
           const std::string& race_weights, int n_hidden, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            const MultiNNStrategy strategy(contact_weights, race_weights, n_hidden);
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("contact_weights"), py::arg("race_weights"), py::arg("n_hidden") = 120,
        py::arg("n_threads") = 0, "Score benchmarks using MultiNNStrategy (contact+race)");

    m.def(
        "score_benchmarks_3nn",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::string& contact_weights,
           const std::string& crashed_weights, const std::string& race_weights, int n_hidden_contact,
           int n_hidden_crashed, int n_hidden_race, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            // Hidden sizes default here to 120, 120 and 80, while the matching MultiNNStrategy
            // constructor bound above has no defaults.
            const MultiNNStrategy strategy(contact_weights, crashed_weights, race_weights, n_hidden_contact,
                                           n_hidden_crashed, n_hidden_race);
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("contact_weights"), py::arg("crashed_weights"), py::arg("race_weights"),
        py::arg("n_hidden_contact") = 120, py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80,
        py::arg("n_threads") = 0, "Score benchmarks using 3-NN MultiNNStrategy (separate hidden sizes)");
}
