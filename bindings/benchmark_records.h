#pragma once
// The Python-side collection of benchmark scenarios and the conversion of
// Python data into scenarios.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "benchmark.h"
#include "board_sequences.h"

// Held by shared pointer: functions that take a set share it with the caller.
class ScenarioSet {
public:
    std::vector<orvane::BenchmarkScenario> scenarios;
};

namespace orvane {

// Boards are checked for 26 entries (std::runtime_error); nothing else is
// checked here: dice and list lengths are checked when a scenario is scored.
BenchmarkScenario make_benchmark_scenario(const std::vector<int32_t>& start_board, int die1, int die2,
                                          const BoardRows& ranked_boards,
                                          const std::vector<double>& ranked_errors);

// The scenarios of a set passed from Python; a TypeError for None.
const std::vector<BenchmarkScenario>& scenarios_of(const std::shared_ptr<ScenarioSet>& set);

}  // namespace orvane
