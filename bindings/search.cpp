#include "benchmark_functions.h"
#include "move_filter.h"
#include "registration.h"

using namespace orvane;

void register_search(py::module_& m) {
    py::class_<MoveFilter>(m, "MoveFilter")
        .def(py::init<>())
        .def(py::init([](int max_moves, float threshold) { return MoveFilter{max_moves, threshold}; }),
             py::arg("max_moves"), py::arg("threshold"))
        .def_readwrite("max_moves", &MoveFilter::max_moves)
        .def_readwrite("threshold", &MoveFilter::threshold);

    // Independent copies: changing one from Python never touches the engine's presets.
    m.attr("MOVE_FILTER_TINY") = py::cast(MoveFilter(MOVE_FILTER_TINY));
    m.attr("MOVE_FILTER_NARROW") = py::cast(MoveFilter(MOVE_FILTER_NARROW));
    m.attr("MOVE_FILTER_NORMAL") = py::cast(MoveFilter(MOVE_FILTER_NORMAL));
    m.attr("MOVE_FILTER_LARGE") = py::cast(MoveFilter(MOVE_FILTER_LARGE));
    m.attr("MOVE_FILTER_HUGE") = py::cast(MoveFilter(MOVE_FILTER_HUGE));

    // score_benchmarks_multipy and play_games_multipy_vs_pubeval come first.
    register_gameplan_benchmarks_1ply(m);
    // score_benchmark_pr_nply follows.
}
