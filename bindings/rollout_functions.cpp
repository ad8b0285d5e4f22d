/*
 * Implements the Python-facing rollout calls and rollout factories. Each call turns a board list
 * into a position, runs a RolloutStrategy rollout with the interpreter lock released, and lets an
 * optional progress callable stop it. The results are packed into dicts. rollout_cube_verdict
 * turns the no-double and double-take values of a cube rollout into decisions and equities,
 * reading them directly for money play and converting match winning chances with mwc2eq in a
 * match. rollout_config maps the flat TrialArgs onto a RolloutConfig; the one-shot
 * cube_decision_rollout and the factories build on it or on a caller's RolloutConfig.
 */
#include "rollout_functions.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "backgame_pair_strategy.h"
#include "bearoff.h"
#include "board_arg.h"
#include "cube_analysis.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"
#include "interruptible.h"
#include "match_equity.h"
#include "progress_bridge.h"
#include "strategy_by_type.h"

namespace py = pybind11;

namespace orvane {

namespace {

py::list float_list(const std::array<float, 5>& values) {
    py::list out;
    for (float v : values) out.append(double(v));
    return out;
}

// Runs `run(progress function)` with the interpreter lock released. A
// cancellation caused by the callable is swallowed; the callable's exception
// is raised instead, after the strategy's flag is cleared when `reset` is set
// (a strategy made for the call is dropped with it). A cancellation from
// anywhere else propagates as RolloutCancelled.
template <typename Run>
auto with_progress(RolloutStrategy& strategy, const py::object& progress, bool reset, Run run) {
    // When the progress callable asks to stop, the bridge cancels the strategy, which ends the
    // running rollout with RolloutCancelled.
    ProgressBridge bridge(progress, [&strategy] { strategy.cancel(); });
    const ProgressCallback callback = bridge.callback();
    // Default-built so a value exists even when the run is cut short and the cancellation is
    // swallowed. This requires the result type to be default-constructible.
    decltype(run(callback)) result{};
    try {
        run_interruptible([&] {
            try {
                result = run(callback);
            } catch (const RolloutCancelled&) {
                // The cancellation came from cancel() or another source rather than the callable,
                // so it propagates unchanged.
                if (!bridge.stopped()) throw;
            }
        });
    } catch (...) {
        // The engine failed for another reason; the bridge's own cancellation
        // must not outlive the call.
        if (bridge.stopped() && reset) strategy.reset_cancel();
        throw;
    }
    // Reached after a swallowed cancellation; the default-built result is never returned in this
    // case, because rethrow raises the callable's exception.
    if (bridge.stopped()) {
        // When reset is false, the strategy is a temporary made for the call, so its flag does not
        // matter.
        if (reset) strategy.reset_cancel();
        bridge.rethrow();
    }
    return result;
}

// Both evaluate_board variants share these six keys; the cubeful one adds its own keys afterwards.
void add_result_keys(py::dict& d, const std::array<float, 5>& probs, double equity, double std_error,
                     const std::array<float, 5>& prob_std_errors, double scalar_vr_equity, double scalar_vr_se) {
    d["probs"] = float_list(probs);
    d["equity"] = equity;
    d["std_error"] = std_error;
    d["prob_std_errors"] = float_list(prob_std_errors);
    d["scalar_vr_equity"] = scalar_vr_equity;
    d["scalar_vr_se"] = scalar_vr_se;
}

// Carries a standard error of an MWC through the local slope of mwc2eq.
float equity_se(float mwc, float se, const CubeInfo& c) {
    // The step is never below 0.001, so a tiny or zero se still gives a usable difference.
    const float h = se > 0.001f ? se : 0.001f;
    const float up = mwc2eq(mwc + h, c.away1, c.away2, c.cube_value, c.is_crawford);
    const float down = mwc2eq(mwc - h, c.away1, c.away2, c.cube_value, c.is_crawford);
    // A central difference gives the slope of mwc2eq at mwc, and the result is se times that
    // slope. For example, a slope of 2 turns an se of 0.01 into 0.02.
    return se * std::fabs(up - down) / (2.0f * h);
}

}  // namespace

// Copies the TrialArgs fields and fixes the rest: no truncation ply (-1), cubeful trial moves on,
// no cancel flag, target_se 0 (so rollout_cube_decision takes the unbatched path) and max_batches
// 50. create_rollout overrides these fixed values afterwards.
RolloutConfig rollout_config(const TrialArgs& a) {
    RolloutConfig c;
    c.n_trials = a.n_trials;
    c.truncation_depth = a.truncation_depth;
    c.decision_ply = a.decision_ply;
    c.truncation_ply = -1;
    c.enable_vr = a.enable_vr;
    c.parallelize_trials = a.parallelize_trials;
    c.filter = MoveFilter{a.filter_max_moves, a.filter_threshold};
    c.n_threads = a.n_threads;
    c.seed = a.seed;
    c.late_ply = a.late_ply;
    c.late_threshold = a.late_threshold;
    c.ultra_late_threshold = a.ultra_late_threshold;
    c.cubeful_trial_moves = true;
    c.cubeful_late_threshold = 0;
    c.checker = a.checker;
    c.checker_late = a.checker_late;
    c.cube = a.cube;
    c.cube_late = a.cube_late;
    c.cancel_flag = nullptr;
    c.target_se = 0.0;
    c.max_batches = 50;
    return c;
}

// No progress callable and no cancel reset here; only run_interruptible wraps the rollout.
RolloutResult rollout_position_body(const RolloutStrategy& self, const std::vector<int32_t>& board) {
    const Board b = to_position(board, {"board"});
    return run_interruptible([&] { return self.rollout_position(b); });
}

py::dict rollout_evaluate_board(RolloutStrategy& self, const std::vector<int32_t>& board,
                                const py::object& progress) {
    const Board b = to_position(board, {"board"});
    const RolloutResult r = with_progress(
        self, progress, true, [&](const ProgressCallback& cb) { return self.rollout_position(b, cb); });
    py::dict d;
    add_result_keys(d, r.mean_probs, r.equity, r.std_error, r.prob_std_errors, r.scalar_vr_equity, r.scalar_vr_se);
    return d;
}

py::dict rollout_cubeful_evaluate_board(RolloutStrategy& self, const std::vector<int32_t>& board,
                                        const CubeInfo& cube, const py::object& progress) {
    const Board b = to_position(board, {"board"});
    // Away counts are checked before the rollout starts, so a bad match score fails without
    // running any trials.
    check_away_counts(cube.away1, cube.away2);
    const CubefulRolloutResult r = with_progress(self, progress, true, [&](const ProgressCallback& cb) {
        return self.cubeful_rollout_position(b, cube, cb);
    });
    py::dict d;
    add_result_keys(d, r.mean_probs, r.equity, r.std_error, r.prob_std_errors, r.scalar_vr_equity, r.scalar_vr_se);
    // Both values pass through float, so Python sees them at float precision like the other
    // results.
    d["cubeful_equity"] = double(float(r.cubeful_equity));
    d["cubeful_se"] = double(float(r.cubeful_se));
    return d;
}

py::dict rollout_cube_decision(RolloutStrategy& self, const std::vector<int32_t>& checkers, const CubeInfo& cube,
                               const py::object& progress) {
    const Board b = to_position(checkers, {"checkers"});
    check_away_counts(cube.away1, cube.away2);
    // Whether the position is a race is judged on the starting position, before any trial is
    // played.
    const bool race = is_race(b);
    // Read from the live settings, so a target_se committed through config() switches this call to
    // batches.
    const bool batched = self.config().target_se > 0.0;
    const RolloutCubeDecision d = with_progress(self, progress, true, [&](const ProgressCallback& cb) {
        return batched ? self.cubeful_cube_decision_batched(b, cube, cb) : self.cubeful_cube_decision(b, cube, cb);
    });
    return rollout_cube_verdict(d, cube, race);
}

py::dict rollout_cube_verdict(const RolloutCubeDecision& r, const CubeInfo& c, bool race) {
    const float nd = float(r.equity_nd);
    const float nd_se = float(r.equity_nd_se);
    const float dt = float(r.equity_dt);
    const float dt_se = float(r.equity_dt_se);
    // Any nonzero away count makes this a match, and nd and dt are then match winning chances, not
    // equities.
    const bool match = c.away1 != 0 || c.away2 != 0;

    bool may_double;
    // A cube at or above a positive cap can never be turned; a cap of 0 means there is no cap.
    if (c.max_cube_value > 0 && c.cube_value >= c.max_cube_value) {
        may_double = false;
    } else if (match) {
        may_double = can_double_match(c.away1, c.away2, c.cube_value, c.owner, c.is_crawford);
    } else {
        // In money play the player may double only from the centre or when owning the cube.
        may_double = c.owner == CubeOwner::CENTERED || c.owner == CubeOwner::PLAYER;
    }

    float eq_nd, eq_dt, eq_dp, eq_nd_se, eq_dt_se, optimal;
    bool should_double = false, should_take = true, beaver = false;
    if (!match) {
        // A beaver doubles the taker's stake, so a dt of -0.3 counts as -0.6.
        const float dt_eff = c.beaver && dt < 0.0f ? 2.0f * dt : dt;
        eq_nd = nd;
        eq_dt = dt_eff;
        eq_dp = 1.0f;
        eq_nd_se = nd_se;
        eq_dt_se = dt_se;
        optimal = nd;
        if (may_double) {
            // A pass is worth 1, so doubling pays when the lesser of dt_eff and 1 beats nd. For
            // example, nd 0.6 and dt_eff 0.8 gives double/take with optimal 0.8, while dt_eff 1.2
            // gives double/pass with optimal 1.0.
            should_double = std::min(dt_eff, 1.0f) > nd;
            should_take = dt_eff <= 1.0f;
            optimal = std::max(nd, std::min(dt_eff, 1.0f));
            beaver = c.beaver && dt < 0.0f;
        }
    } else {
        // In a match the pass value comes from the score via dp_mwc, not from the rollout.
        const float dp = dp_mwc(c.away1, c.away2, c.cube_value, c.is_crawford);
        if (may_double) {
            // The doubler's chances after a pass are at least those after a take, so the taker
            // prefers to take.
            should_take = dp >= dt;
            // Trailing against a side one away after the Crawford game, the
            // double is free.
            const bool free_double = c.away1 > 1 && c.away2 == 1 && !c.is_crawford;
            should_double = free_double || std::min(dp, dt) > nd;
        }
        eq_nd = mwc2eq(nd, c.away1, c.away2, c.cube_value, c.is_crawford);
        eq_dt = mwc2eq(dt, c.away1, c.away2, c.cube_value, c.is_crawford);
        eq_dp = mwc2eq(dp, c.away1, c.away2, c.cube_value, c.is_crawford);
        // When doubling, the taker picks whichever of take and pass is worse for the doubler.
        optimal = should_double ? std::min(eq_dt, eq_dp) : eq_nd;
        eq_nd_se = equity_se(nd, nd_se, c);
        // No se is given for eq_dp, because dp is not sampled.
        eq_dt_se = equity_se(dt, dt_se, c);
    }

    py::dict d;
    d["probs"] = float_list(r.mean_probs);
    d["prob_std_errors"] = float_list(r.prob_std_errors);
    d["cubeless_equity"] = double(float(r.cubeless_equity));
    d["cubeless_se"] = r.cubeless_se;
    d["equity_nd"] = double(eq_nd);
    d["equity_nd_se"] = double(eq_nd_se);
    d["equity_dt"] = double(eq_dt);
    d["equity_dt_se"] = double(eq_dt_se);
    d["equity_dp"] = double(eq_dp);
    d["should_double"] = should_double;
    d["should_take"] = should_take;
    d["optimal_equity"] = double(optimal);
    d["is_beaver"] = beaver;
    d["is_race"] = race;
    return d;
}

}  // namespace orvane

using namespace orvane;

// Builds a throwaway 5-NN rollout strategy for a single call, with no batching, since
// rollout_config sets target_se to 0.
void register_cube_decision_rollout(py::module_& m) {
    m.def(
        "cube_decision_rollout",
        [](const std::vector<int32_t>& checkers, int32_t cube_value, CubeOwner owner, const std::string& purerace,
           const std::string& racing, const std::string& attacking, const std::string& priming,
           const std::string& anchoring, int32_t h_purerace, int32_t h_racing, int32_t h_attacking,
           int32_t h_priming, int32_t h_anchoring, int32_t n_trials, int32_t truncation_depth,
           int32_t decision_ply, int32_t filter_max_moves, float filter_threshold, int32_t n_threads,
           uint32_t seed, int32_t late_ply, int32_t late_threshold, int32_t away1, int32_t away2, bool is_crawford,
           float cube_x_override, bool enable_vr, bool jacoby, bool beaver, int32_t max_cube_value,
           const TrialEvalConfig& checker, const TrialEvalConfig& checker_late, const TrialEvalConfig& cube,
           const TrialEvalConfig& cube_late, int32_t ultra_late_threshold, const py::object& progress) {
            const Board board = to_position(checkers, {"checkers"});
            check_away_counts(away1, away2);
            const bool race = is_race(board);
            auto base = std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring,
                                                           h_purerace, h_racing, h_attacking, h_priming,
                                                           h_anchoring);
            // Positional fields must match TrialArgs order; the false in the eleventh position
            // turns parallelize_trials off.
            const TrialArgs a{n_trials,  truncation_depth, decision_ply, filter_max_moves, filter_threshold,
                              n_threads, seed,             late_ply,     late_threshold,   enable_vr,
                              false,     checker,          checker_late, cube,             cube_late,
                              ultra_late_threshold};
            auto rollout = std::make_shared<RolloutStrategy>(std::move(base), rollout_config(a));
            const CubeInfo state = make_cube_state(cube_value, owner, away1, away2, is_crawford, cube_x_override,
                                                   jacoby, beaver, max_cube_value);
            // Passing false skips clearing the cancel flag, because this strategy is dropped when
            // the call ends.
            const RolloutCubeDecision d = with_progress(*rollout, progress, false, [&](const ProgressCallback& cb) {
                return rollout->cubeful_cube_decision(board, state, cb);
            });
            // Uses the same verdict logic as RolloutStrategy.cube_decision, so both calls return
            // the same keys.
            return rollout_cube_verdict(d, state, race);
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner").none(false) = CubeOwner::CENTERED,
        py::arg("purerace_weights") = "", py::arg("racing_weights") = "", py::arg("attacking_weights") = "",
        py::arg("priming_weights") = "", py::arg("anchoring_weights") = "", py::arg("n_hidden_purerace") = 200,
        py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
        py::arg("n_hidden_anchoring") = 400, py::arg("n_trials") = 1296, py::arg("truncation_depth") = 0,
        py::arg("decision_ply") = 1, py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,
        py::arg("n_threads") = 0, py::arg("seed") = 42u, py::arg("late_ply") = -1, py::arg("late_threshold") = 20,
        py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
        py::arg("cube_x_override") = -1.0f, py::arg("enable_vr") = true, py::arg("jacoby") = true,
        py::arg("beaver") = true, py::arg("max_cube_value") = 0, py::arg("checker").none(false) = TrialEvalConfig(),
        py::arg("checker_late").none(false) = TrialEvalConfig(), py::arg("cube").none(false) = TrialEvalConfig(),
        py::arg("cube_late").none(false) = TrialEvalConfig(), py::arg("ultra_late_threshold") = 2,
        py::arg("progress") = py::none(),
        "Cubeful rollout with separate checker/cube strategies during trial games.\n"
        "Two branches (ND and DT) share same board/dice. Cube decisions use configured cube strategy.\n"
        "Pass checker/cube TrialEvalConfig for separate checker/cube evaluation strengths.");
}

// The strategy object keeps the database alive while it is attached: a
// database dropped while a strategy still reads it would crash the
// interpreter. None detaches it.
void register_rollout_set_bearoff_db(py::module_& m) {
    // Passing None for db is allowed and detaches the database.
    m.def(
        "rollout_set_bearoff_db",
        [](RolloutStrategy& strategy, const std::shared_ptr<BearoffDB>& db) { strategy.set_bearoff_db(db); },
        py::arg("strategy").none(false), py::arg("db").none(true),
        "Set bearoff DB on a RolloutStrategy for exact bearoff evaluation");
}

// The Pair base is built from two parallel lists, weight paths and hidden sizes.
void register_create_rollout_pair(py::module_& m) {
    def_rollout_factory(m, "create_rollout_pair",
                        rollout_factory<const std::vector<std::string>&, const std::vector<int>&>(
                            [](const std::vector<std::string>& paths, const std::vector<int>& sizes,
                               const RolloutConfig& config) {
                                auto base = std::make_shared<GamePlanPairStrategy>(paths, sizes);
                                return std::make_shared<RolloutStrategy>(std::move(base), config);
                            }),
                        "Create RolloutStrategy from 17-NN Pair base strategy", LONG_TRIALS,
                        std::make_tuple(py::arg("weight_paths"), py::arg("hidden_sizes")));
}

void register_create_rollout_stage9(py::module_& m) {
    def_rollout_factory(m, "create_rollout_stage9",
                        rollout_factory<const std::vector<std::string>&, const std::vector<int>&>(
                            [](const std::vector<std::string>& paths, const std::vector<int>& sizes,
                               const RolloutConfig& config) {
                                // Differs from create_rollout_pair only in the base strategy class
                                // and its extra constructor flag.
                                auto base = std::make_shared<BackgameAwarePairStrategy>(paths, sizes, false);
                                return std::make_shared<RolloutStrategy>(std::move(base), config);
                            }),
                        "Create RolloutStrategy from 19-NN Backgame-Aware Pair base strategy", LONG_TRIALS,
                        std::make_tuple(py::arg("weight_paths"), py::arg("hidden_sizes")));
}

// Unlike the other factories, this one takes the trial settings directly and builds its
// RolloutConfig through rollout_config.
void register_create_rollout(py::module_& m) {
    def_rollout_factory(
        m, "create_rollout",
        [](const std::string& strategy_type, const std::vector<std::string>& paths, const std::vector<int>& sizes,
           int32_t n_trials, int32_t truncation_depth, int32_t decision_ply, int32_t filter_max_moves,
           float filter_threshold, int32_t n_threads, uint32_t seed, int32_t late_ply, int32_t late_threshold,
           bool enable_vr, bool parallelize_trials, const TrialEvalConfig& checker,
           const TrialEvalConfig& checker_late, const TrialEvalConfig& cube, const TrialEvalConfig& cube_late,
           int32_t ultra_late_threshold, bool cubeful_trial_moves, int32_t cubeful_late_threshold, double target_se,
           int32_t max_batches, int32_t truncation_ply) {
            // The base class is chosen from the type string; paths and sizes are passed through
            // unchanged.
            auto base = make_strategy_by_type(strategy_type, paths, sizes);
            const TrialArgs a{n_trials,  truncation_depth,   decision_ply, filter_max_moves, filter_threshold,
                              n_threads, seed,               late_ply,     late_threshold,   enable_vr,
                              parallelize_trials, checker,   checker_late, cube,             cube_late,
                              ultra_late_threshold};
            RolloutConfig config = rollout_config(a);
            // These five assignments replace the fixed values rollout_config sets, so this factory
            // alone exposes them.
            config.cubeful_trial_moves = cubeful_trial_moves;
            config.cubeful_late_threshold = cubeful_late_threshold;
            config.target_se = target_se;
            config.max_batches = max_batches;
            config.truncation_ply = truncation_ply;
            return std::make_shared<RolloutStrategy>(std::move(base), config);
        },
        "Create RolloutStrategy from any base strategy type", LONG_TRIALS,
        std::make_tuple(py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes")),
        py::arg("cubeful_trial_moves") = true, py::arg("cubeful_late_threshold") = 0, py::arg("target_se") = 0.0,
        py::arg("max_batches") = 50, py::arg("truncation_ply") = -1);
}
