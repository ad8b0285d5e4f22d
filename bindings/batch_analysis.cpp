/*
 * Implements the batch analyses declared in the header and exposes them to Python. Each Python
 * entry point first parses its whole list into input structs on the calling thread, checking every
 * board and score under that item's index. It then hands one index per item to run_unlocked, which
 * runs on one thread or several as evaluates_concurrently decides and writes each result into its
 * own slot. Only after every worker has returned are the Python dicts built. Pre-roll items go
 * through the 1-ply cube analysis, post-move items through a 1-ply evaluation with cube
 * efficiency, and checker-play items through every board possible_boards gives for the dice,
 * optionally re-valued by an N-ply cubeful search.
 */
#include "batch_analysis.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "backgame_pair_strategy.h"
#include "bearoff_strategy.h"
#include "board_arg.h"
#include "board_sequences.h"
#include "cube_analysis.h"
#include "cubeful.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"
#include "interruptible.h"
#include "moves.h"
#include "nn_strategy.h"
#include "play_dicts.h"
#include "pubeval.h"
#include "thread_cap.h"

namespace orvane {

namespace {

// ((((2 p0 - 1) + p1) - p3) + p2) - p4 in double precision, rounded once.
float post_move_cubeless_equity(const Probs& p) {
    // Worked example: p = {0.6, 0.2, 0.05, 0.1, 0.01} gives 1.2 - 1 = 0.2, then 0.4, 0.3, 0.35 and
    // finally 0.34.
    double e = 2.0 * double(p[0]);
    e -= 1.0;
    e += double(p[1]);
    e -= double(p[3]);
    e += double(p[2]);
    e -= double(p[4]);
    return float(e);
}

// Both away counts at zero means a money game; any other pair is treated as match play.
bool is_money(int away1, int away2) { return away1 == 0 && away2 == 0; }

// Ownership as the other side sees it; a centered cube stays centered.
CubeOwner seen_by_opponent(CubeOwner owner) {
    if (owner == CubeOwner::PLAYER) return CubeOwner::OPPONENT;
    if (owner == CubeOwner::OPPONENT) return CubeOwner::PLAYER;
    return CubeOwner::CENTERED;
}

// Higher equity first, then higher cubeless equity, then the smaller board.
bool plays_before(const CheckerPlayCandidate& a, const CheckerPlayCandidate& b) {
    // Equities are compared exactly. Two plays tie only when both equities and the board are
    // equal, so the order does not depend on the order in which plays were evaluated.
    if (a.equity != b.equity) return a.equity > b.equity;
    if (a.cubeless_equity != b.cubeless_equity) return a.cubeless_equity > b.cubeless_equity;
    return a.board < b.board;
}

void sort_plays(std::vector<CheckerPlayCandidate>& plays) {
    // A stable sort keeps plays that compare fully equal in the order possible_boards produced
    // them.
    std::stable_sort(plays.begin(), plays.end(), plays_before);
}

// The number of plays, best first, that the 1-ply filter lets through: at
// least one, at most `max_moves` unless every play is within the window.
size_t survivor_count(const std::vector<CheckerPlayCandidate>& plays, const MoveFilter& filter) {
    // Needs at least one play, since it reads plays.front(). Example with equities 0.50, 0.45,
    // 0.40, 0.30, max_moves 5 and threshold 0.08: the gaps 0 and 0.05 pass, the gap 0.10 stops the
    // loop, and 2 is returned.
    const size_t m = plays.size();
    const float best = plays.front().equity;
    size_t j = 0;
    // Casting both sides to int64_t keeps a negative max_moves from wrapping to a huge size_t.
    // With max_moves 0 or below, the loop never runs and the result is 1.
    while (int64_t(j) < int64_t(filter.max_moves) && best - plays[j].equity < filter.threshold) {
        if (++j == m) return m;
    }
    return std::max<size_t>(j, 1);
}

}  // namespace

int batch_thread_count(int n_threads, size_t n) {
    int count = n_threads;
    // n_threads below 1 means use the hardware count. hardware_concurrency may report 0, hence the
    // floor of 1.
    if (count < 1) count = std::max(1, int(std::thread::hardware_concurrency()));
    // Example: n_threads 0 on an 8-thread machine with 3 items gives min(capped_thread_count(8),
    // 3), which is 3 when the cap allows that many. With no items the result is 0.
    return int(std::min<size_t>(size_t(capped_thread_count(count)), n));
}

bool evaluates_concurrently(const Strategy& strategy) {
    // A bearoff wrapper is concurrent only when it has a fallback and that fallback is itself
    // concurrent; a null fallback gives false.
    if (const auto* wrapper = dynamic_cast<const BearoffStrategy*>(&strategy))
        return wrapper->fallback && evaluates_concurrently(*wrapper->fallback);
    // Only the kinds listed here are run on several threads; any other strategy gets false, and
    // its batch runs on one thread.
    return dynamic_cast<const MultiPlyStrategy*>(&strategy) || dynamic_cast<const GamePlanStrategy*>(&strategy) ||
           dynamic_cast<const GamePlanPairStrategy*>(&strategy) ||
           dynamic_cast<const BackgameAwarePairStrategy*>(&strategy) ||
           dynamic_cast<const NNStrategy*>(&strategy) || dynamic_cast<const MultiNNStrategy*>(&strategy) ||
           dynamic_cast<const PubEval*>(&strategy);
}

BatchPositionResult evaluate_pre_roll(const BatchPositionInput& in, const Strategy& strategy, bool jacoby,
                                      bool beaver) {
    // A cube_x override of -1.0f and a max cube value of 0 are passed as fixed values; jacoby and
    // beaver come from the caller.
    const CubeInfo cube = make_cube_state(in.cube_value, in.owner, in.away1, in.away2, in.is_crawford, -1.0f,
                                          jacoby, beaver, 0);
    const OnePlyCubeAnalysis a = one_ply_cube_analysis(in.board, strategy, cube);
    BatchPositionResult r;
    r.probs = a.probs;
    r.cubeless_equity = a.cubeless_equity;
    // The cubeful equity is recomputed from the probabilities with the analysis's own cube
    // efficiency, separately from the decision's equities.
    r.cubeful_equity = cl2cf(a.probs, cube, a.cube_x);
    r.decision = a.decision;
    return r;
}

BatchPostMoveResult evaluate_post_move(const BatchPostMoveInput& in, const Strategy& strategy, bool jacoby) {
    // The race flag is worked out once and used both for the evaluation and for the cube
    // efficiency.
    const bool race = is_race(in.board);
    BatchPostMoveResult r;
    r.probs = strategy.evaluate_probs(in.board, race);
    r.cubeless_equity = post_move_cubeless_equity(r.probs);
    const auto [own_pips, opponent_pips] = pip_counts(in.board);
    const float x = cube_efficiency(r.probs, race, own_pips, opponent_pips);
    const CubeInfo cube = make_cube_state(in.cube_value, in.owner, in.away1, in.away2, in.is_crawford, -1.0f,
                                          jacoby, false, 0);
    // Unlike the pre-roll path, beaver is always off for this cube.
    r.cubeful_equity = cl2cf(r.probs, cube, x);
    return r;
}

std::vector<CheckerPlayCandidate> checker_play_1ply(const CheckerPlayInput& in, const Strategy& strategy,
                                                    bool jacoby) {
    const CubeInfo cube = make_cube_state(in.cube_value, in.cube_owner, in.away1, in.away2, in.is_crawford, -1.0f,
                                          jacoby, false, 0);
    // Every board reachable with the two dice becomes a candidate. Each candidate is evaluated
    // with the pre-move board as its second argument.
    const Boards boards = possible_boards(in.board, in.die1, in.die2);
    std::vector<CheckerPlayCandidate> plays(boards.size());
    for (size_t i = 0; i < boards.size(); ++i) {
        CheckerPlayCandidate& c = plays[i];
        c.board = boards[i];
        c.probs = strategy.evaluate_probs(c.board, in.board);
        c.cubeless_equity = post_move_cubeless_equity(c.probs);
        const auto [own_pips, opponent_pips] = pip_counts(c.board);
        // Each play gets its own cube efficiency, from its own race flag and pip counts, before
        // the conversion to cubeful equity.
        const float x = cube_efficiency(c.probs, is_race(c.board), own_pips, opponent_pips);
        c.equity = cl2cf(c.probs, cube, x);
    }
    // The list comes back sorted, which survivor_count and checker_play_nply rely on when they
    // treat the front as the best play.
    sort_plays(plays);
    return plays;
}

std::vector<CheckerPlayCandidate> checker_play_nply(const CheckerPlayInput& in, const Strategy& strategy_1ply,
                                                    const MultiPlyStrategy& strategy_nply, int n_plies,
                                                    const MoveFilter& filter, bool jacoby, bool beaver) {
    // The 1-ply list is already sorted, so the first k plays counted below are the best ones at 1
    // ply.
    std::vector<CheckerPlayCandidate> plays = checker_play_1ply(in, strategy_1ply, jacoby);

    // The opponent rolls next; the search values the play at a cube of 1.
    CubeInfo reply_cube = make_cube_state(1, seen_by_opponent(in.cube_owner), 0, 0, false, -1.0f, jacoby, beaver, 0);
    if (!is_money(in.away1, in.away2)) {
        // The scores are swapped because the reply cube is seen by the opponent; the Crawford flag
        // carries over as it is.
        reply_cube.away1 = in.away2;
        reply_cube.away2 = in.away1;
        reply_cube.is_crawford = in.is_crawford;
    }
    auto score = [&](CheckerPlayCandidate& c, bool rescore) {
        // The search values the flipped board for the opponent, who rolls next, so its result is
        // negated to give the mover's equity.
        c.equity = -cubeful_equity_nply(flip(c.board), reply_cube, strategy_1ply, n_plies, filter, 1, nullptr);
        if (!rescore) return;
        // Only rescored plays swap their 1-ply probabilities and cubeless equity for the N-ply
        // strategy's, evaluated with the same pre-move board.
        c.probs = strategy_nply.evaluate_probs(c.board, in.board);
        c.cubeless_equity = post_move_cubeless_equity(c.probs);
        c.rescored = true;
    };

    const size_t k = survivor_count(plays, filter);
    // Every play gets an N-ply equity; only the first k also get N-ply probabilities.
    for (size_t j = 0; j < plays.size(); ++j) score(plays[j], j < k);
    sort_plays(plays);

    // The top two always carry N-ply probabilities.
    for (;;) {
        if (!plays[0].rescored) {
            score(plays[0], true);
        } else if (plays.size() > 1 && !plays[1].rescored) {
            score(plays[1], true);
        } else {
            break;
        }
        sort_plays(plays);
    }
    return plays;
}

}  // namespace orvane

using namespace orvane;

namespace {

py::list probs_list(const Probs& p) {
    py::list out;
    // Each float is handed to Python as a double.
    for (float v : p) out.append(double(v));
    return out;
}

py::tuple as_tuple(const py::handle item) {
    // Tuples are borrowed; any other item is converted with Python's tuple constructor, so lists
    // and other sequences are accepted too.
    if (py::isinstance<py::tuple>(item)) return py::reinterpret_borrow<py::tuple>(item);
    return py::tuple(py::reinterpret_borrow<py::object>(item));
}

// Shorter items fail with the tuple's IndexError.
BatchPositionInput parse_pre_roll(const py::handle item, size_t i) {
    // A 3-item tuple leaves the scores at money (0, 0) with no Crawford. The match fields are read
    // only when there are at least 6 items, so 4 or 5 items parse as money.
    const py::tuple t = as_tuple(item);
    BatchPositionInput in;
    in.board = board_from(t[0]);
    // The label carries the item's index, so an error names which position failed.
    check_position(in.board, {"positions", long(i)});
    in.cube_value = t[1].cast<int32_t>();
    in.owner = t[2].cast<CubeOwner>();
    if (t.size() >= 6) {
        in.away1 = t[3].cast<int32_t>();
        in.away2 = t[4].cast<int32_t>();
        in.is_crawford = t[5].cast<bool>();
    }
    check_away_counts(in.away1, in.away2, {"positions", long(i)});
    return in;
}

BatchPostMoveInput parse_post_move(const py::handle item, size_t i) {
    const py::tuple t = as_tuple(item);
    BatchPostMoveInput in;
    in.board = board_from(t[0]);
    check_position(in.board, {"positions", long(i)});
    in.owner = t[1].cast<CubeOwner>();
    // Without the match fields, the cube value is 1 rather than the struct's 0.
    in.cube_value = 1;
    // Five items add the cube value and both away counts; a sixth adds Crawford. Three or four
    // items parse as the 2-item form.
    if (t.size() >= 5) {
        in.cube_value = t[2].cast<int32_t>();
        in.away1 = t[3].cast<int32_t>();
        in.away2 = t[4].cast<int32_t>();
    }
    if (t.size() >= 6) in.is_crawford = t[5].cast<bool>();
    check_away_counts(in.away1, in.away2, {"positions", long(i)});
    return in;
}

template <typename Input, typename Parse>
std::vector<Input> parse_all(const py::list& items, Parse parse) {
    std::vector<Input> inputs(items.size());
    // Parsing finishes, under the interpreter lock, before any worker starts, so a bad item raises
    // before anything is evaluated.
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i] = parse(items[i], i);
    return inputs;
}

// The keys of an input dictionary, made once per call rather than per item.
struct CheckerPlayKeys {
    // Python strings need the interpreter lock to be made, so they are built once here on the
    // calling thread.
    py::str board{"board"}, die1{"die1"}, die2{"die2"}, cube_value{"cube_value"}, cube_owner{"cube_owner"},
        away1{"away1"}, away2{"away2"}, is_crawford{"is_crawford"};
};

// Missing keys fail with the dictionary's KeyError.
CheckerPlayInput parse_checker_play(const py::handle item, size_t i, const CheckerPlayKeys& k) {
    // Dicts are borrowed; anything else is passed to Python's dict constructor.
    const py::dict d = py::isinstance<py::dict>(item) ? py::reinterpret_borrow<py::dict>(item)
                                                      : py::dict(py::reinterpret_borrow<py::object>(item));
    CheckerPlayInput in;
    in.board = board_from(d[k.board]);
    check_position(in.board, {"inputs", long(i)});
    in.die1 = d[k.die1].cast<int32_t>();
    in.die2 = d[k.die2].cast<int32_t>();
    // The move generator is built for real dice only.
    if (in.die1 < 1 || in.die1 > 6 || in.die2 < 1 || in.die2 > 6)
        throw std::invalid_argument("Dice values must be between 1 and 6");
    in.cube_value = d[k.cube_value].cast<int32_t>();
    in.cube_owner = d[k.cube_owner].cast<CubeOwner>();
    // The presence of away1 decides whether match fields are read; when it is there, away2 must be
    // there too, and is_crawford stays optional.
    if (d.contains(k.away1)) {
        in.away1 = d[k.away1].cast<int32_t>();
        in.away2 = d[k.away2].cast<int32_t>();
        if (d.contains(k.is_crawford)) in.is_crawford = d[k.is_crawford].cast<bool>();
    }
    check_away_counts(in.away1, in.away2, {"inputs", long(i)});
    return in;
}

std::vector<CheckerPlayInput> parse_checker_plays(const py::list& items) {
    const CheckerPlayKeys keys;
    return parse_all<CheckerPlayInput>(
        items, [&](const py::handle item, size_t i) { return parse_checker_play(item, i, keys); });
}

// Runs the batch without the interpreter lock; a search passed as `search`
// leaves the calling thread's caches empty afterwards, failure or not.
template <typename Item>
void run_unlocked(size_t n, int n_threads, const Strategy& strategy, const MultiPlyStrategy* search,
                  const Item& item) {
    // A strategy that cannot evaluate concurrently always gets one thread, whatever n_threads asks
    // for.
    const int threads = evaluates_concurrently(strategy) ? batch_thread_count(n_threads, n) : 1;
    run_interruptible([&] {
        try {
            run_batch(n, threads, item);
        } catch (...) {
            // The cache is cleared before the failure leaves run_interruptible, so an exception
            // does not leave a filled cache behind.
            if (search) search->clear_cache();
            throw;
        }
        if (search) search->clear_cache();
    });
}

py::list batch_positions(const py::list& positions, const Strategy& strategy, const MultiPlyStrategy* search,
                         int n_threads, bool jacoby, bool beaver) {
    const std::vector<BatchPositionInput> inputs = parse_all<BatchPositionInput>(positions, parse_pre_roll);
    std::vector<BatchPositionResult> results(inputs.size());
    // Items evaluate through *evaluator, while the thread count is still decided from the strategy
    // itself.
    const CallEvaluator evaluator(strategy);
    run_unlocked(inputs.size(), n_threads, strategy, search, [&](size_t i) {
        results[i] = evaluate_pre_roll(inputs[i], *evaluator, jacoby, beaver);
    });

    // Results are turned into Python objects only here, after run_unlocked has returned.
    py::list out;
    for (const BatchPositionResult& r : results) {
        const CubeDecision& d = r.decision;
        // Beaver is tested before take, so a beavered double reports Double/Beaver whatever
        // should_take holds.
        const char* action = !d.should_double ? "No Double"
                             : d.is_beaver    ? "Double/Beaver"
                             : d.should_take  ? "Double/Take"
                                              : "Double/Pass";
        py::dict item;
        item["probs"] = probs_list(r.probs);
        item["cubeless_equity"] = double(r.cubeless_equity);
        item["cubeful_equity"] = double(r.cubeful_equity);
        item["equity_nd"] = double(d.equity_nd);
        item["equity_dt"] = double(d.equity_dt);
        item["equity_dp"] = double(d.equity_dp);
        item["should_double"] = d.should_double;
        item["should_take"] = d.should_take;
        item["is_beaver"] = d.is_beaver;
        item["optimal_action"] = action;
        out.append(item);
    }
    return out;
}

py::list batch_post_move(const py::list& positions, const Strategy& strategy, const MultiPlyStrategy* search,
                         int n_threads, bool jacoby) {
    const std::vector<BatchPostMoveInput> inputs = parse_all<BatchPostMoveInput>(positions, parse_post_move);
    std::vector<BatchPostMoveResult> results(inputs.size());
    const CallEvaluator evaluator(strategy);
    run_unlocked(inputs.size(), n_threads, strategy, search,
                 [&](size_t i) { results[i] = evaluate_post_move(inputs[i], *evaluator, jacoby); });

    py::list out;
    for (const BatchPostMoveResult& r : results) {
        py::dict item;
        item["probs"] = probs_list(r.probs);
        item["cubeless_equity"] = double(r.cubeless_equity);
        item["cubeful_equity"] = double(r.cubeful_equity);
        out.append(item);
    }
    return out;
}

py::list checker_play_batch(const py::list& inputs, const Strategy& strategy_1ply, int n_threads, bool jacoby) {
    const std::vector<CheckerPlayInput> parsed = parse_checker_plays(inputs);
    std::vector<std::vector<CheckerPlayCandidate>> lists(parsed.size());
    const CallEvaluator evaluator(strategy_1ply);
    run_unlocked(parsed.size(), n_threads, strategy_1ply, nullptr,
                 [&](size_t i) { lists[i] = checker_play_1ply(parsed[i], *evaluator, jacoby); });
    // The 1 is the ply count handed to checker_play_dicts.
    return checker_play_dicts(lists, 1);
}

py::list checker_play_batch_nply(const py::list& inputs, const Strategy& strategy_1ply,
                                 const std::shared_ptr<MultiPlyStrategy>& strategy_nply, int filter_max_moves,
                                 float filter_threshold, int n_threads, bool jacoby, bool beaver) {
    const std::vector<CheckerPlayInput> parsed = parse_checker_plays(inputs);
    // The ply count comes from the N-ply strategy, and it is both searched with and reported.
    const int n_plies = strategy_nply->n_plies();
    const MoveFilter filter{filter_max_moves, filter_threshold};
    std::vector<std::vector<CheckerPlayCandidate>> lists(parsed.size());
    const CallEvaluator evaluator_1ply(strategy_1ply);
    // Rescores go through the pinned() copy, kept alive for the whole batch, while cache clearing
    // is asked of strategy_nply itself. The thread count is judged from strategy_1ply alone.
    const std::shared_ptr<MultiPlyStrategy> evaluator_nply = strategy_nply->pinned();
    run_unlocked(parsed.size(), n_threads, strategy_1ply, strategy_nply.get(), [&](size_t i) {
        lists[i] = checker_play_nply(parsed[i], *evaluator_1ply, *evaluator_nply, n_plies, filter, jacoby, beaver);
    });
    return checker_play_dicts(lists, n_plies);
}

constexpr const char* CHECKER_PLAY_INPUTS =
    "inputs: list of dicts {board, die1, die2, cube_value, cube_owner[, away1, away2, is_crawford]}.\n";
constexpr const char* CHECKER_PLAY_RETURNS = "Returns list of dicts, each with 'moves' list sorted by equity desc.";

// pybind11 tries overloads in the order they are defined: MultiPlyStrategy first, then
// GamePlanStrategy, then any Strategy. Only the first passes the strategy as the search whose
// cache gets cleared. none(false) turns None away from every overload.
void register_batch_evaluate_positions(py::module_& m) {
    m.def(
        "batch_evaluate_positions",
        [](const py::list& positions, const std::shared_ptr<MultiPlyStrategy>& strategy, int n_threads, bool jacoby,
           bool beaver) { return batch_positions(positions, *strategy, strategy.get(), n_threads, jacoby, beaver); },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions in parallel.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: MultiPlyStrategy (1-ply uses n_plies=1 wrapper).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");
    m.def(
        "batch_evaluate_positions",
        [](const py::list& positions, const GamePlanStrategy& strategy, int n_threads, bool jacoby, bool beaver) {
            return batch_positions(positions, strategy, nullptr, n_threads, jacoby, beaver);
        },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions at 1-ply in parallel.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: GamePlanStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");
    m.def(
        "batch_evaluate_positions",
        [](const py::list& positions, const Strategy& strategy, int n_threads, bool jacoby, bool beaver) {
            return batch_positions(positions, strategy, nullptr, n_threads, jacoby, beaver);
        },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        py::arg("beaver") = true,
        "Evaluate a batch of pre-roll positions at 1-ply using pair strategy.\n"
        "positions: list of (board, cube_value, CubeOwner) tuples.\n"
        "strategy: GamePlanPairStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity, cube decision fields.");
}

void register_batch_evaluate_post_move(py::module_& m) {
    // Here GamePlanStrategy is tried before MultiPlyStrategy, and the catch-all Strategy comes
    // last.
    m.def(
        "batch_evaluate_post_move",
        [](const py::list& positions, const GamePlanStrategy& strategy, int n_threads, bool jacoby) {
            return batch_post_move(positions, strategy, nullptr, n_threads, jacoby);
        },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        "Evaluate a batch of post-move positions at 1-ply in parallel.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: GamePlanStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");
    m.def(
        "batch_evaluate_post_move",
        [](const py::list& positions, const std::shared_ptr<MultiPlyStrategy>& strategy, int n_threads,
           bool jacoby) { return batch_post_move(positions, *strategy, strategy.get(), n_threads, jacoby); },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        "Evaluate a batch of post-move positions at N-ply in parallel.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: MultiPlyStrategy.\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");
    m.def(
        "batch_evaluate_post_move",
        [](const py::list& positions, const Strategy& strategy, int n_threads, bool jacoby) {
            return batch_post_move(positions, strategy, nullptr, n_threads, jacoby);
        },
        py::arg("positions"), py::arg("strategy").none(false), py::arg("n_threads") = 0, py::arg("jacoby") = true,
        "Evaluate a batch of post-move positions at 1-ply using pair strategy.\n"
        "positions: list of (board, CubeOwner) tuples.\n"
        "strategy: GamePlanPairStrategy (1-ply).\n"
        "Returns list of dicts with probs, cubeless_equity, cubeful_equity.");
}

// filter_max_moves, filter_threshold and beaver are accepted by the 1-ply
// overloads and play no part there.
template <typename Strategy1>
void def_checker_play_1ply(py::module_& m, const std::string& doc) {
    // These overloads take no strategy_nply. A call passing strategy_nply by keyword, or a
    // strategy third where an int is expected, fails to match them and reaches the N-ply
    // overloads.
    m.def(
        "batch_checker_play",
        [](const py::list& inputs, const Strategy1& strategy_1ply, int /*filter_max_moves*/,
           float /*filter_threshold*/, int n_threads, bool jacoby,
           bool /*beaver*/) { return checker_play_batch(inputs, strategy_1ply, n_threads, jacoby); },
        py::arg("inputs"), py::arg("strategy_1ply").none(false), py::arg("filter_max_moves") = 5,
        py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 0, py::arg("jacoby") = true,
        py::arg("beaver") = true, doc.c_str());
}

template <typename Strategy1>
void def_checker_play_nply(py::module_& m, const std::string& doc) {
    m.def(
        "batch_checker_play",
        [](const py::list& inputs, const Strategy1& strategy_1ply,
           const std::shared_ptr<MultiPlyStrategy>& strategy_nply, int filter_max_moves, float filter_threshold,
           int n_threads, bool jacoby, bool beaver) {
            return checker_play_batch_nply(inputs, strategy_1ply, strategy_nply, filter_max_moves, filter_threshold,
                                           n_threads, jacoby, beaver);
        },
        py::arg("inputs"), py::arg("strategy_1ply").none(false), py::arg("strategy_nply").none(false),
        py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 0,
        py::arg("jacoby") = true, py::arg("beaver") = true, doc.c_str());
}

void register_batch_checker_play(py::module_& m) {
    const std::string inputs = CHECKER_PLAY_INPUTS;
    const std::string returns = CHECKER_PLAY_RETURNS;
    // Both 1-ply overloads are defined before the N-ply ones, and the GamePlanStrategy overload of
    // each pair comes before the Strategy one, which catches the other strategy kinds.
    def_checker_play_1ply<GamePlanStrategy>(m, "Batch checker play at 1-ply.\n" + inputs + returns);
    def_checker_play_1ply<Strategy>(m, "Batch checker play at 1-ply using pair strategy.\n" + inputs + returns);
    def_checker_play_nply<GamePlanStrategy>(
        m, "Batch checker play at N-ply: 1-ply filter + N-ply rescore.\n" + inputs +
               "strategy_1ply: GamePlanStrategy for the 1-ply filter.\n"
               "strategy_nply: MultiPlyStrategy for the N-ply rescore.\n" +
               returns);
    def_checker_play_nply<Strategy>(
        m, "Batch checker play at N-ply using pair strategy for 1-ply filter.\n" + inputs +
               "strategy_1ply: GamePlanPairStrategy for the 1-ply filter.\n"
               "strategy_nply: MultiPlyStrategy for the N-ply rescore.\n" +
               returns);
}

}  // namespace

void register_batch_analyses(py::module_& m) {
    // Defined in the order the header lists, so each name's overloads are tried in the order set
    // above.
    register_batch_evaluate_positions(m);
    register_batch_evaluate_post_move(m);
    register_batch_checker_play(m);
}
