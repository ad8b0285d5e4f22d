/*
 * Converts Python data into benchmark scenarios and registers ScenarioSet, BenchmarkScenario and
 * BenchmarkResult along with make_scenario. A ScenarioSet is filled one scenario at a time through
 * add, with each scenario built by make_benchmark_scenario. Scoring functions read the set back
 * through scenarios_of.
 */
#include "benchmark_records.h"

#include <pybind11/stl.h>

#include <stdexcept>

#include "board_arg.h"
#include "board_sequences.h"
#include "registration.h"

namespace orvane {

BenchmarkScenario make_benchmark_scenario(const std::vector<int32_t>& start_board, int die1, int die2,
                                          const BoardRows& ranked_boards,
                                          const std::vector<double>& ranked_errors) {
    BenchmarkScenario s;
    s.start_board = to_board(start_board);
    s.die1 = die1;
    s.die2 = die2;
    s.ranked_boards.reserve(ranked_boards.size());
    // Each ranked board is length-checked by to_board. The first bad row throws, and the partly
    // built scenario is discarded.
    for (const auto& b : ranked_boards) s.ranked_boards.push_back(to_board(b));
    s.ranked_errors = ranked_errors;
    return s;
}

const std::vector<BenchmarkScenario>& scenarios_of(const std::shared_ptr<ScenarioSet>& set) {
    // The shared_ptr holder cast lets None through as a null pointer, so it has to be refused
    // here.
    if (!set) throw py::type_error("scenarios must be a ScenarioSet, not None");
    return set->scenarios;
}

}  // namespace orvane

void register_benchmark_records(py::module_& m) {
    using orvane::BenchmarkResult;
    using orvane::BenchmarkScenario;

    // `size` and `__len__` are one function.
    const auto size = [](const ScenarioSet& s) { return s.scenarios.size(); };
    py::class_<ScenarioSet, std::shared_ptr<ScenarioSet>>(m, "ScenarioSet")
        .def(py::init<>())
        .def("reserve",
             [](ScenarioSet& s, int n) {
                 // The check comes before the cast to size_t, where -1 would become an enormous
                 // count.
                 if (n < 0) throw std::invalid_argument("reserve count must not be negative");
                 s.scenarios.reserve(size_t(n));
             })
        .def("size", size)
        .def("add",
             [](ScenarioSet& s, const std::vector<int32_t>& start_board, int die1, int die2,
                const orvane::BoardRows& ranked_boards, const std::vector<double>& ranked_errors) {
                 // Built completely before it is appended: a bad board leaves the set as it was.
                 s.scenarios.push_back(
                     orvane::make_benchmark_scenario(start_board, die1, die2, ranked_boards, ranked_errors));
             },
             py::arg("start_board"), py::arg("die1"), py::arg("die2"), py::arg("ranked_boards"),
             py::arg("ranked_errors"))
        .def("__len__", size);

    // Only the dice are exposed as attributes. Boards and errors are filled by make_scenario or
    // ScenarioSet.add.
    py::class_<BenchmarkScenario>(m, "BenchmarkScenario")
        .def(py::init<>())
        .def_readwrite("die1", &BenchmarkScenario::die1)
        .def_readwrite("die2", &BenchmarkScenario::die2);

    m.def("make_scenario", &orvane::make_benchmark_scenario, "Create a BenchmarkScenario from Python data");

    // Fields are read-only; score is computed by BenchmarkResult itself.
    py::class_<BenchmarkResult>(m, "BenchmarkResult")
        .def(py::init<>())
        .def_readonly("total_error", &BenchmarkResult::total_error)
        .def_readonly("count", &BenchmarkResult::count)
        .def("score", &BenchmarkResult::score);
}
