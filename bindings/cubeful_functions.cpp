/*
 * Binds the N-ply cubeful searches and the N-ply cube decisions to Python. Each entry point checks
 * its arguments in a fixed order: the board first, then the cube, the score and the depth. It
 * either borrows the caller's strategy or builds one from weight files, wraps it with a bear-off
 * database when one is loaded, and runs the search inside run_interruptible. Cube decisions go
 * through cube_decision_nply_on, which adds cubeless probabilities searched by a MultiPlyStrategy
 * to the same depth and, on request, per-roll details. Shared argument lists, defaults and
 * docstring tails come from macros that must stay in step with CubefulArgs.
 */
#include "cubeful_functions.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arg_checks.h"
#include "bearoff.h"
#include "bearoff_strategy.h"
#include "board_arg.h"
#include "cube_analysis.h"
#include "cubeful.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"
#include "interruptible.h"
#include "late_class_arg.h"
#include "multiply_strategy.h"
#include "pubeval.h"
#include "strategy_by_type.h"

namespace orvane {
namespace {

// A cube below 1 would be searched as an impossible state and answered with
// zeros, which looks like a result.
void check_cube_value(int cube_value) {
    // std::invalid_argument reaches Python as ValueError, so a zero or negative cube is refused
    // before any search starts.
    if (cube_value < 1) throw std::invalid_argument("cube_value must be at least 1");
}

// Each float is widened to a Python float, kept in Probs order.
pybind11::list probs_list(const Probs& p) {
    pybind11::list out;
    for (float v : p) out.append(double(v));
    return out;
}

pybind11::list board_list(const Board& b) {
    pybind11::list out;
    for (int32_t v : b) out.append(v);
    return out;
}

// A strategy that Python passed by reference: the caller's object outlives
// the call, so the shared pointer must not delete it.
std::shared_ptr<Strategy> borrowed(Strategy& strategy) {
    // Because the deleter does nothing, neither the returned pointer nor any wrapper holding it
    // may be kept after the call returns.
    return std::shared_ptr<Strategy>(&strategy, [](Strategy*) {});
}

// `strategy` answering bear-off positions from `db` for this call when one is
// given and loaded; otherwise `strategy` itself.
std::shared_ptr<Strategy> with_call_bearoff(std::shared_ptr<Strategy> strategy,
                                            const std::shared_ptr<BearoffDB>& db) {
    // If the database is absent or not loaded, the strategy passes through unchanged; otherwise
    // the wrapper holds the raw database pointer, so the caller's shared pointer must outlive it.
    if (!db || !db->is_loaded()) return strategy;
    return std::make_shared<BearoffStrategy>(std::move(strategy), db.get());
}

// ---- Cubeful equities and probabilities ----

struct CubefulArgs {
    // Field order and defaults mirror CUBEFUL_PARAMS and CUBEFUL_ARG_NAMES. CUBEFUL_ARGS fills the
    // fields by position, so reordering one of the three can mismatch values without a compile
    // error when the types line up.
    int n_plies = 2;
    int filter_max_moves = 5;
    float filter_threshold = 0.08f;
    int n_threads = 1;
    int cube_value = 1;
    int away1 = 0;
    int away2 = 0;
    bool is_crawford = false;
    bool jacoby = true;
    bool beaver = true;
};

// What the three cubeful search functions check before the search: the
// cube, the score and a depth one cube state can reach.
void check_cubeful_args(const CubefulArgs& a) {
    // Cube, then score, then depth: the first failing check decides the error. This depth limit is
    // for one cube state and is looser than the limit used for decisions.
    check_cube_value(a.cube_value);
    check_away_counts(a.away1, a.away2);
    check_depth_limit(a.n_plies, max_cubeful_plies(1));
}

// The equity is a match equity only when both sides still need points;
// anything else is money play.
CubeInfo equity_cube_state(CubeOwner owner, const CubefulArgs& a) {
    // Example: away1 = 3, away2 = 0 is not a match, so the state gets 0/0 and Crawford is dropped
    // even if passed true; 3 and 5 keep both counts and the Crawford flag.
    const bool match = a.away1 >= 1 && a.away2 >= 1;
    return make_cube_state(a.cube_value, owner, match ? a.away1 : 0, match ? a.away2 : 0, match && a.is_crawford,
                           -1.0f, a.jacoby, a.beaver, 0);
}

CubeInfo probs_cube_state(CubeOwner owner, const CubefulArgs& a) {
    // Unlike equity_cube_state, the counts are kept as passed (negatives raised to 0) and Crawford
    // goes through unchanged, so away1 = 3, away2 = 0 stays 3/0 here.
    return make_cube_state(a.cube_value, owner, std::max(a.away1, 0), std::max(a.away2, 0), a.is_crawford, -1.0f,
                           a.jacoby, a.beaver, 0);
}

MoveFilter filter_of(int max_moves, float threshold) { return MoveFilter{max_moves, threshold}; }

float cubeful_equity_body(const std::vector<int32_t>& checkers, CubeOwner owner, std::shared_ptr<Strategy> strategy,
                          const CubefulArgs& a, const std::shared_ptr<BearoffDB>& bearoff_db) {
    // The board is converted before the other checks, so a bad board is the error reported even
    // when other arguments are bad too.
    const Board board = to_position(checkers, {"board"});
    check_cubeful_args(a);
    const MoveFilter filter = filter_of(a.filter_max_moves, a.filter_threshold);
    const std::shared_ptr<Strategy> evaluator = with_call_bearoff(std::move(strategy), bearoff_db);
    // The cube state is built inside the search call; the rule that a one-sided score counts as
    // money play applies to this equity function only.
    return run_interruptible([&] {
        return cubeful_equity_nply(board, equity_cube_state(owner, a), *evaluator, a.n_plies, filter, a.n_threads,
                                   nullptr);
    });
}

pybind11::list cubeful_probs_body(const std::vector<int32_t>& checkers, CubeOwner owner,
                                  std::shared_ptr<Strategy> strategy, const CubefulArgs& a,
                                  const std::shared_ptr<BearoffDB>& bearoff_db) {
    const Board board = to_position(checkers, {"board"});
    check_cubeful_args(a);
    const MoveFilter filter = filter_of(a.filter_max_moves, a.filter_threshold);
    const std::shared_ptr<Strategy> evaluator = with_call_bearoff(std::move(strategy), bearoff_db);
    // The probability searches use probs_cube_state, so a one-sided score keeps its away counts
    // here, while the equity function would treat it as money play.
    const Probs p = run_interruptible([&] {
        return cubeful_probs_nply(board, probs_cube_state(owner, a), *evaluator, a.n_plies, filter, a.n_threads,
                                  nullptr);
    });
    return probs_list(p);
}

pybind11::dict cubeful_probs_and_equity_body(const std::vector<int32_t>& checkers, CubeOwner owner,
                                             std::shared_ptr<Strategy> strategy, const CubefulArgs& a,
                                             const std::shared_ptr<BearoffDB>& bearoff_db,
                                             const std::vector<int32_t>& root_board) {
    const Board board = to_position(checkers, {"board"});
    std::optional<Board> root;
    // An empty root_board means no root, and the pointer passed below is null; a non-empty one is
    // converted and checked under its own name before the cube and score checks.
    if (!root_board.empty()) root = to_position(root_board, {"root_board"});
    check_cubeful_args(a);
    const MoveFilter filter = filter_of(a.filter_max_moves, a.filter_threshold);
    const std::shared_ptr<Strategy> evaluator = with_call_bearoff(std::move(strategy), bearoff_db);
    // A single traversal yields both results: first the probabilities, second the cubeful equity,
    // returned under "probs" and "equity".
    const std::pair<Probs, float> r = run_interruptible([&] {
        return cubeful_probs_and_equity_nply(board, probs_cube_state(owner, a), *evaluator, a.n_plies, filter,
                                             a.n_threads, nullptr, root ? &*root : nullptr);
    });
    pybind11::dict d;
    d["probs"] = probs_list(r.first);
    d["equity"] = double(r.second);
    return d;
}

// ---- N-ply cube decisions ----

// The entries every roll of the details carries, player's or opponent's.
template <class Roll>
pybind11::dict roll_dict(const Roll& r) {
    // Works for any roll record with die1, die2, checkers, cubeful_equity and probs, which both
    // OpponentRollDetail and PlayerRollDetail have.
    pybind11::dict d;
    d["die1"] = r.die1;
    d["die2"] = r.die2;
    d["checkers"] = board_list(r.checkers);
    d["cubeful_equity"] = double(r.cubeful_equity);
    d["probs"] = probs_list(r.probs);
    return d;
}

pybind11::list opponent_rolls_list(const std::vector<OpponentRollDetail>& replies) {
    pybind11::list out;
    for (const OpponentRollDetail& r : replies) out.append(roll_dict(r));
    return out;
}

pybind11::list player_rolls_list(const std::vector<PlayerRollDetail>& rolls) {
    pybind11::list out;
    for (const PlayerRollDetail& r : rolls) {
        pybind11::dict d = roll_dict(r);
        // Keys are left out instead of being set empty. A finished game gets none of the extras,
        // and an opponent double-pass gets only opponent_dp = true. Otherwise opponent_rolls
        // appears only when there are replies.
        if (!r.game_over) {
            if (r.opponent_dp)
                d["opponent_dp"] = true;
            else if (!r.opponent_rolls.empty())
                d["opponent_rolls"] = opponent_rolls_list(r.opponent_rolls);
        }
        out.append(d);
    }
    return out;
}

// How the probability search that accompanies a decision runs.
struct ProbsSearch {
    // The defaults run the probability search serially; the unified decision turns on parallel
    // evaluation when more than one thread is asked for.
    bool parallel_evaluate = false;
    int parallel_threads = 0;
};

// Everything after the board check and the evaluator's construction: the
// decision, then the cubeless probabilities searched to the same depth.
pybind11::dict cube_decision_nply_on(const Board& board, std::shared_ptr<Strategy> strategy, const CubeInfo& cube,
                                     int n_plies, const MoveFilter& filter, int n_threads,
                                     const std::shared_ptr<BearoffDB>& bearoff_db, bool incl_details,
                                     const Strategy* prefilter, ProbsSearch probs_search) {
    // Computed once and used again below to give the probability search its own access to the
    // database.
    const bool with_db = bearoff_db && bearoff_db->is_loaded();
    const std::shared_ptr<Strategy> evaluator = with_call_bearoff(std::move(strategy), bearoff_db);
    CubeDecision decision;
    TwoPlyDetails details;
    Probs p;
    run_interruptible([&] {
        // Only the details variant fills `details`; in the other branch it stays default-built and
        // is never read.
        decision = incl_details ? cube_decision_nply_with_details(board, cube, *evaluator, n_plies, filter,
                                                                  n_threads, details, prefilter)
                                : cube_decision_nply(board, cube, *evaluator, n_plies, filter, n_threads, prefilter);
        // As in the 1-ply analysis, the searched position is the flipped board, judged from the
        // opponent's side.
        const Board f = flip(board);
        MultiPlyStrategy search(evaluator, n_plies, filter, false, probs_search.parallel_evaluate,
                                probs_search.parallel_threads);
        // The evaluator is already wrapped; this lets the search's own
        // bear-off lookups use the database too.
        if (with_db) search.set_bearoff_db(bearoff_db.get());
        Probs q;
        // The search cache is cleared whether evaluate_probs returns or throws, and the exception
        // is rethrown so run_interruptible still receives it.
        try {
            q = search.evaluate_probs(f, f);
        } catch (...) {
            search.clear_cache();
            throw;
        }
        search.clear_cache();
        // Turns the opponent's view back into the roller's, as the 1-ply analysis does: the
        // complement of the win chance, then the two pairs swapped.
        p = {1.0f - q[0], q[3], q[4], q[1], q[2]};
    });
    pybind11::dict d;
    d["probs"] = probs_list(p);
    // The cubeless equity comes from the searched probabilities, not from the decision.
    d["cubeless_equity"] = double(single_cubeless_equity(p));
    d["equity_nd"] = double(decision.equity_nd);
    d["equity_dt"] = double(decision.equity_dt);
    d["equity_dp"] = double(decision.equity_dp);
    d["should_double"] = decision.should_double;
    d["should_take"] = decision.should_take;
    d["optimal_equity"] = double(decision.optimal_equity);
    d["is_beaver"] = decision.is_beaver;
    // Reports the n_plies value the caller passed, not a depth adjusted by the search.
    d["n_plies"] = n_plies;
    // Holds one list per cube branch: nd for no double and dt for double/take.
    if (incl_details) {
        pybind11::dict detail;
        detail["nd"] = player_rolls_list(details.nd);
        detail["dt"] = player_rolls_list(details.dt);
        d["details"] = detail;
    }
    return d;
}

// The score, and a depth the decision's two root states can reach.
void check_decision_args(int away1, int away2, int n_plies) {
    // Decisions use max_cubeful_plies(2) because both root cube states are searched, unlike the
    // single state in check_cubeful_args.
    check_away_counts(away1, away2);
    check_depth_limit(n_plies, max_cubeful_plies(2));
}

const char* const DETAILS_TOO_SHALLOW = "incl_2ply_details requires n_plies >= 2 (analysis depth not deep enough)";

void check_details_depth(int n_plies, bool incl_details, const char* message) {
    // Refuses only when details are requested; n_plies of 1 or less without details is allowed.
    if (incl_details && n_plies <= 1) throw std::invalid_argument(message);
}

// The reply pre-filter of the unified decision, made once and only read.
const PubEval& shared_prefilter() {
    // A function-local static, built on first use under C++'s thread-safe initialization and
    // afterwards only read by every unified decision.
    static const PubEval prefilter(PubEval::TESAURO);
    return prefilter;
}

}  // namespace
}  // namespace orvane

using namespace orvane;

// The arguments shared by the cubeful search functions after `board`, `owner`
// and `strategy`: parameters, the record made of them, and their names.
#define CUBEFUL_PARAMS                                                                                        \
    int n_plies, int filter_max_moves, float filter_threshold, int n_threads, int cube_value, int away1,     \
        int away2, bool is_crawford, bool jacoby, bool beaver, const BearoffDbArg& bearoff_db
// Aggregate initialization by position: the names must follow the field order of CubefulArgs.
#define CUBEFUL_ARGS                                                                                          \
    CubefulArgs{n_plies, filter_max_moves, filter_threshold, n_threads, cube_value, away1, away2, is_crawford, \
                jacoby, beaver}
// What the depth argument means, after the summary of every docstring that takes one.
#define CUBEFUL_DEPTH_DOC \
    "\nn_plies of 1 or less searches one ply; more than 7 is refused with ValueError before any work."
#define DECISION_DEPTH_DOC                                                                                   \
    "\nn_plies of 1 or less gives the 1-ply decision (\"n_plies\" reports the value passed; details need 2 or " \
    "more); more than 6 is refused with ValueError before any work."
// Same order as CUBEFUL_PARAMS, since pybind pairs py::arg entries with parameters by position;
// the defaults repeat those of CubefulArgs.
#define CUBEFUL_ARG_NAMES                                                                                     \
    py::arg("n_plies") = 2, py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,             \
        py::arg("n_threads") = 1, py::arg("cube_value") = 1, py::arg("away1") = 0, py::arg("away2") = 0,      \
        py::arg("is_crawford") = false, py::arg("jacoby") = true, py::arg("beaver") = true,                   \
        py::arg("bearoff_db") = py::none()

// Registers two overloads of cubeful_equity_nply. pybind tries them in registration order, so a
// GamePlanStrategy argument matches the first and any other Strategy the second. Both borrow the
// caller's object for the length of the call.
void register_cubeful_nply(py::module_& m) {
    m.def(
        "cubeful_equity_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, GamePlanStrategy& strategy, CUBEFUL_PARAMS) {
            return cubeful_equity_body(board, owner, borrowed(strategy), CUBEFUL_ARGS, bearoff_db);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy"), CUBEFUL_ARG_NAMES,
        "Compute cubeful equity for a pre-roll position at N-ply depth.\n"
        "Uses recursive cube decision modeling (Janowski only at 1-ply leaves).\n"
        "Returns cubeful equity normalized to cube value 1."
        CUBEFUL_DEPTH_DOC);
    m.def("reset_cubeful_counters", &reset_cubeful_counters, "Reset cubeful recursion profiling counters to zero.");
    m.def(
        "get_cubeful_counters",
        []() {
            // Copies the counters into a dict as they stand at call time; reset_cubeful_counters
            // sets them back to zero between measurements.
            const CubefulCounters c = get_cubeful_counters();
            py::dict d;
            d["leaf_count"] = c.leaf_count;
            d["internal_count"] = c.internal_count;
            d["cache_hit_count"] = c.cache_hit_count;
            d["move_gen_count"] = c.move_gen_count;
            d["total_candidates"] = c.total_candidates;
            return d;
        },
        "Snapshot cubeful recursion profiling counters.");
    // Only the GamePlanStrategy form of cubeful_probs_nply is registered in this group.
    m.def(
        "cubeful_probs_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, GamePlanStrategy& strategy, CUBEFUL_PARAMS) {
            return cubeful_probs_body(board, owner, borrowed(strategy), CUBEFUL_ARGS, bearoff_db);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy"), CUBEFUL_ARG_NAMES,
        "Compute post-roll cubeless probs from the N-ply CUBE-AWARE tree.\n"
        "Interior move picks use 1-ply cubeful equity (cl2cf) against the given\n"
        "cube state, so the returned probs reflect match-aware play throughout.\n"
        "Returns probs from the player-on-roll's perspective at the input board."
        CUBEFUL_DEPTH_DOC);
    m.def(
        "cubeful_equity_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, Strategy& strategy, CUBEFUL_PARAMS) {
            return cubeful_equity_body(board, owner, borrowed(strategy), CUBEFUL_ARGS, bearoff_db);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy"), CUBEFUL_ARG_NAMES,
        "Compute cubeful equity for a pre-roll position at N-ply depth (pair strategy overload)." CUBEFUL_DEPTH_DOC);
}

void register_cubeful_nply_unified(py::module_& m) {
    m.def(
        "cubeful_equity_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, std::shared_ptr<Strategy> strategy, CUBEFUL_PARAMS) {
            return cubeful_equity_body(board, owner, std::move(strategy), CUBEFUL_ARGS, bearoff_db);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy").none(false), CUBEFUL_ARG_NAMES,
        "Compute cubeful equity for a pre-roll position at N-ply depth (unified, any Strategy)." CUBEFUL_DEPTH_DOC);
    m.def(
        "cubeful_probs_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, std::shared_ptr<Strategy> strategy, CUBEFUL_PARAMS) {
            return cubeful_probs_body(board, owner, std::move(strategy), CUBEFUL_ARGS, bearoff_db);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy").none(false), CUBEFUL_ARG_NAMES,
        "Post-roll cubeless probs from the N-ply CUBE-AWARE tree (unified, any Strategy)." CUBEFUL_DEPTH_DOC);
    m.def(
        "cubeful_probs_and_equity_nply",
        [](const std::vector<int32_t>& board, CubeOwner owner, std::shared_ptr<Strategy> strategy, CUBEFUL_PARAMS,
           const std::vector<int32_t>& root_board) {
            // root_board is the last Python argument, after the shared cube arguments, and
            // defaults to an empty list, which means no root.
            return cubeful_probs_and_equity_body(board, owner, std::move(strategy), CUBEFUL_ARGS, bearoff_db,
                                                 root_board);
        },
        py::arg("board"), py::arg("owner"), py::arg("strategy").none(false), CUBEFUL_ARG_NAMES,
        py::arg("root_board") = std::vector<int32_t>{},
        "Post-roll probs AND cubeful equity from the N-ply CUBE-AWARE tree (single traversal)." CUBEFUL_DEPTH_DOC);
}

void register_cube_decision_nply_pair(py::module_& m) {
    m.def(
        "cube_decision_nply_pair",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner, int n_plies,
           const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int filter_max_moves,
           float filter_threshold, int n_threads, int away1, int away2, bool is_crawford, float cube_x_override,
           bool jacoby, bool beaver, int max_cube_value, const BearoffDbArg& bearoff_db,
           bool incl_2ply_details) {
            // The details check runs first, even before the board is converted. Then come the
            // board, the doublable cube, and the score with the depth. Weight files are loaded
            // only after all of them pass.
            check_details_depth(n_plies, incl_2ply_details, DETAILS_TOO_SHALLOW);
            const Board board = to_position(checkers, {"checkers"});
            // The root's double/take state needs the doubled cube.
            require_doublable_cube_value(cube_value);
            check_decision_args(away1, away2, n_plies);
            auto strategy = std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes);
            // No reply prefilter and a serial probability search; cube_x_override and
            // max_cube_value reach the cube state unchanged.
            return cube_decision_nply_on(board, std::move(strategy),
                                         make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                         cube_x_override, jacoby, beaver, max_cube_value),
                                         n_plies, filter_of(filter_max_moves, filter_threshold), n_threads,
                                         bearoff_db, incl_2ply_details, nullptr, ProbsSearch{});
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("n_plies") = 2, py::arg("weight_paths") = std::vector<std::string>{},
        py::arg("hidden_sizes") = std::vector<int>{}, py::arg("filter_max_moves") = 5,
        py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 1, py::arg("away1") = 0, py::arg("away2") = 0,
        py::arg("is_crawford") = false, py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true,
        py::arg("beaver") = true, py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none(),
        py::arg("incl_2ply_details") = false, "N-ply cube decision using 17-NN pair strategy." DECISION_DEPTH_DOC);
}

void register_cube_decision_nply(py::module_& m) {
    m.def(
        "cube_decision_nply",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner, int n_plies,
           const std::string& purerace_weights, const std::string& racing_weights,
           const std::string& attacking_weights, const std::string& priming_weights,
           const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing, int n_hidden_attacking,
           int n_hidden_priming, int n_hidden_anchoring, int filter_max_moves, float filter_threshold, int n_threads,
           int away1, int away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver,
           int max_cube_value, const BearoffDbArg& bearoff_db, bool incl_2ply_details) {
            // Same check order as the pair decision; the five networks are loaded only after every
            // argument passes.
            check_details_depth(n_plies, incl_2ply_details, DETAILS_TOO_SHALLOW);
            const Board board = to_position(checkers, {"checkers"});
            // The root's double/take state needs the doubled cube.
            require_doublable_cube_value(cube_value);
            check_decision_args(away1, away2, n_plies);
            auto strategy = std::make_shared<GamePlanStrategy>(
                purerace_weights, racing_weights, attacking_weights, priming_weights, anchoring_weights,
                n_hidden_purerace, n_hidden_racing, n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            return cube_decision_nply_on(board, std::move(strategy),
                                         make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                         cube_x_override, jacoby, beaver, max_cube_value),
                                         n_plies, filter_of(filter_max_moves, filter_threshold), n_threads,
                                         bearoff_db, incl_2ply_details, nullptr, ProbsSearch{});
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("n_plies") = 2, py::arg("purerace_weights") = "", py::arg("racing_weights") = "",
        py::arg("attacking_weights") = "", py::arg("priming_weights") = "", py::arg("anchoring_weights") = "",
        py::arg("n_hidden_purerace") = 200, py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400,
        py::arg("n_hidden_priming") = 400, py::arg("n_hidden_anchoring") = 400, py::arg("filter_max_moves") = 5,
        py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 1, py::arg("away1") = 0, py::arg("away2") = 0,
        py::arg("is_crawford") = false, py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true,
        py::arg("beaver") = true, py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none(),
        py::arg("incl_2ply_details") = false,
        "N-ply cube decision for a pre-roll position.\n"
        "Returns dict with probs, cubeless_equity, equity_nd/dt/dp, should_double, should_take, optimal_equity, "
        "is_beaver.\n"
        "incl_2ply_details=True adds the per-roll play and equities of both cube branches under \"details\"."
        DECISION_DEPTH_DOC);
}

void register_cube_decision_nply_unified(py::module_& m) {
    m.def(
        "cube_decision_nply_unified",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner, int n_plies,
           const std::string& strategy_type, const std::vector<std::string>& weight_paths,
           const std::vector<int>& hidden_sizes, int filter_max_moves, float filter_threshold, int n_threads,
           int away1, int away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver,
           int max_cube_value, const BearoffDbArg& bearoff_db, bool incl_2ply_details) {
            check_details_depth(n_plies, incl_2ply_details, "incl_2ply_details requires n_plies >= 2");
            const Board board = to_position(checkers, {"checkers"});
            // The root's double/take state needs the doubled cube.
            require_doublable_cube_value(cube_value);
            check_decision_args(away1, away2, n_plies);
            // strategy_type selects the kind of strategy built from weight_paths and hidden_sizes.
            auto strategy = make_strategy_by_type(strategy_type, weight_paths, hidden_sizes);
            // Every unified decision shares this one PubEval prefilter, passed by pointer; the
            // pair and five-network decisions pass none.
            const PubEval& prefilter = shared_prefilter();
            // The probability search uses the decision's thread count and runs in parallel only
            // when n_threads is above 1.
            return cube_decision_nply_on(board, std::move(strategy),
                                         make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                         cube_x_override, jacoby, beaver, max_cube_value),
                                         n_plies, filter_of(filter_max_moves, filter_threshold), n_threads,
                                         bearoff_db, incl_2ply_details, &prefilter,
                                         ProbsSearch{n_threads > 1, n_threads});
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("n_plies") = 2, py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"),
        py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 1,
        py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
        py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true, py::arg("beaver") = true,
        py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none(), py::arg("incl_2ply_details") = false,
        "Unified N-ply cube decision for any strategy type." DECISION_DEPTH_DOC);
}

#undef CUBEFUL_PARAMS
#undef CUBEFUL_ARGS
#undef CUBEFUL_ARG_NAMES
#undef CUBEFUL_DEPTH_DOC
#undef DECISION_DEPTH_DOC
