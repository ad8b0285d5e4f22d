#pragma once
// The Python face of the rollouts: the settings the factories build, the
// bodies of the RolloutStrategy methods and of cube_decision_rollout, and the
// registrations that live in other areas of the module.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "cube.h"
#include "registration.h"
#include "rollout.h"
#include "strategy.h"

namespace orvane {

// The sixteen trial arguments every rollout factory takes after its strategy
// arguments, in their registration order.
struct TrialArgs {
    int32_t n_trials;
    int32_t truncation_depth;
    int32_t decision_ply;
    int32_t filter_max_moves;
    float filter_threshold;
    int32_t n_threads;
    uint32_t seed;
    int32_t late_ply;
    int32_t late_threshold;
    bool enable_vr;
    bool parallelize_trials;
    TrialEvalConfig checker;
    TrialEvalConfig checker_late;
    TrialEvalConfig cube;
    TrialEvalConfig cube_late;
    int32_t ultra_late_threshold;
};

// Every field set explicitly; the five the trial arguments do not cover take
// the factories' fixed values.
RolloutConfig rollout_config(const TrialArgs& a);

// Defaults of the trial arguments that differ between the 5-NN factories
// (short rollouts) and the others (long rollouts).
struct TrialDefaults {
    int32_t n_trials;
    int32_t truncation_depth;
    int32_t n_threads;
    bool parallelize_trials;
};
inline constexpr TrialDefaults SHORT_TRIALS{36, 7, 0, false};
inline constexpr TrialDefaults LONG_TRIALS{1296, 0, 1, true};

// Wraps `build(strategy args..., RolloutConfig)` into a function of the
// strategy arguments followed by the sixteen trial arguments.
template <typename... S, typename Build>
auto rollout_factory(Build build) {
    return [build](S... s, int32_t n_trials, int32_t truncation_depth, int32_t decision_ply,
                   int32_t filter_max_moves, float filter_threshold, int32_t n_threads, uint32_t seed,
                   int32_t late_ply, int32_t late_threshold, bool enable_vr, bool parallelize_trials,
                   const TrialEvalConfig& checker, const TrialEvalConfig& checker_late, const TrialEvalConfig& cube,
                   const TrialEvalConfig& cube_late, int32_t ultra_late_threshold) {
        const TrialArgs a{n_trials,  truncation_depth, decision_ply, filter_max_moves, filter_threshold,
                          n_threads, seed,             late_ply,     late_threshold,   enable_vr,
                          parallelize_trials, checker, checker_late, cube, cube_late, ultra_late_threshold};
        return std::shared_ptr<RolloutStrategy>(build(s..., rollout_config(a)));
    };
}

// Registers a rollout factory: its strategy arguments, the sixteen trial
// arguments with the given defaults, then any further arguments.
template <typename Fn, typename... StrategyArgs, typename... ExtraArgs>
void def_rollout_factory(pybind11::module_& m, const char* name, Fn&& fn, const char* doc,
                         const TrialDefaults& d, std::tuple<StrategyArgs...> strategy_args, ExtraArgs&&... extra) {
    namespace py = pybind11;
    std::apply(
        [&](auto&&... s) {
            m.def(name, std::forward<Fn>(fn), s..., py::arg("n_trials") = d.n_trials,
                  py::arg("truncation_depth") = d.truncation_depth, py::arg("decision_ply") = 1,
                  py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,
                  py::arg("n_threads") = d.n_threads, py::arg("seed") = 42u, py::arg("late_ply") = -1,
                  py::arg("late_threshold") = 20, py::arg("enable_vr") = true,
                  py::arg("parallelize_trials") = d.parallelize_trials,
                  py::arg("checker").none(false) = TrialEvalConfig(),
                  py::arg("checker_late").none(false) = TrialEvalConfig(),
                  py::arg("cube").none(false) = TrialEvalConfig(),
                  py::arg("cube_late").none(false) = TrialEvalConfig(), py::arg("ultra_late_threshold") = 2,
                  std::forward<ExtraArgs>(extra)..., doc);
        },
        strategy_args);
}

// Called after Python wrote a field of a settings record or of its move
// filter: when the record is a rollout strategy's own (the view config()
// returns), the strategy takes the edited settings at once.
void note_settings_edit(const void* field);

// ---- Method bodies of the Python class RolloutStrategy ----

RolloutResult rollout_position_body(const RolloutStrategy& self, const std::vector<int32_t>& board);

// Keys "probs", "equity", "std_error", "prob_std_errors", "scalar_vr_equity",
// "scalar_vr_se".
pybind11::dict rollout_evaluate_board(RolloutStrategy& self, const std::vector<int32_t>& board,
                                      const pybind11::object& progress);

// The six keys above, then "cubeful_equity" and "cubeful_se".
pybind11::dict rollout_cubeful_evaluate_board(RolloutStrategy& self, const std::vector<int32_t>& board,
                                              const CubeInfo& cube, const pybind11::object& progress);

// The fourteen-key cube dictionary; the batched driver when the settings
// carry a standard-error target.
pybind11::dict rollout_cube_decision(RolloutStrategy& self, const std::vector<int32_t>& checkers,
                                     const CubeInfo& cube, const pybind11::object& progress);

// Keys "probs", "prob_std_errors", "cubeless_equity", "cubeless_se",
// "equity_nd", "equity_nd_se", "equity_dt", "equity_dt_se", "equity_dp",
// "should_double", "should_take", "optimal_equity", "is_beaver", "is_race".
pybind11::dict rollout_cube_verdict(const RolloutCubeDecision& d, const CubeInfo& cube, bool race);

}  // namespace orvane

// Registrations made by other areas, each at its place in their order.
void register_cube_decision_rollout(py::module_& m);
void register_rollout_set_bearoff_db(py::module_& m);
void register_create_rollout_pair(py::module_& m);
void register_create_rollout_stage9(py::module_& m);
void register_create_rollout(py::module_& m);
