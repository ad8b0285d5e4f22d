/*
 * Registers the PubEval weight enum and class, benchmark scoring with PubEval, and games between
 * two PubEval players. Weight choices arrive as pointers to the enum and are resolved through
 * weight_source, along with the name of the argument they came from. score_benchmarks_pubeval is
 * defined twice. pybind11 tries overloads in the order they were registered, so a ScenarioSet is
 * matched by the first definition and a plain list of scenarios falls through to the second.
 */
#include "pubeval.h"

#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "checked_enum.h"
#include "game_functions.h"
#include "registration.h"

void register_pubeval(py::module_& m) {
    using orvane::BenchmarkScenario;
    using orvane::PubEval;
    py::enum_<PubEval::WeightSource> weights(m, "PubEvalWeights");
    weights.value("TESAURO", PubEval::TESAURO).value("LISTNET", PubEval::LISTNET);
    // The list passed here names the same two values that were registered just above.
    accept_named_values_only(weights, {PubEval::TESAURO, PubEval::LISTNET});

    py::class_<PubEval>(m, "PubEval")
        .def(py::init<PubEval::WeightSource>(), py::arg("weights") = PubEval::TESAURO);

    m.def(
        "score_benchmarks_pubeval",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const PubEval::WeightSource* weights, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            // The strategy is built for this call only, after the weight argument has been
            // resolved.
            const PubEval strategy(orvane::weight_source(weights, "weights"));
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("weights") = PubEval::TESAURO, py::arg("n_threads") = 0,
        "Score benchmark scenarios using PubEval strategy");
    // This second overload takes scenarios as a converted list, so they are copied into a vector
    // before scoring.
    m.def(
        "score_benchmarks_pubeval",
        [](const std::vector<BenchmarkScenario>& scenarios, const PubEval::WeightSource* weights, int n_threads) {
            const PubEval strategy(orvane::weight_source(weights, "weights"));
            return orvane::score_scenarios(strategy, scenarios, n_threads);
        },
        py::arg("scenarios"), py::arg("weights") = PubEval::TESAURO, py::arg("n_threads") = 0,
        "Score benchmark scenarios using PubEval strategy (list)");

    register_game_stats(m);

    m.def(
        "play_games_pubeval",
        [](int n_games, uint32_t seed, const PubEval::WeightSource* weights1, const PubEval::WeightSource* weights2,
           int n_threads) {
            // Each player resolves its own weight argument, so the two sides can use different
            // weight sets.
            const PubEval p1(orvane::weight_source(weights1, "weights1"));
            const PubEval p2(orvane::weight_source(weights2, "weights2"));
            return orvane::play_series(p1, p2, n_games, seed, n_threads);
        },
        py::arg("n_games"), py::arg("seed") = 42u, py::arg("weights1") = PubEval::TESAURO,
        py::arg("weights2") = PubEval::TESAURO, py::arg("n_threads") = 0, "Play games between two PubEval strategies");
}
