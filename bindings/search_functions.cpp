/*
 * Builds the MultiPlyStrategy objects the factories return and holds the bodies of its Python
 * methods. make_search chooses the constructor with or without a separate filter strategy; its
 * factory overload then attaches a PubEval pre-filter made once per SearchFactory value and shared
 * by all searches from that factory. The method bodies convert Python boards, check them with the
 * argument name and index, and run the search through run_interruptible. doc_with_note keeps the
 * docstrings it builds in a static deque. The file ends with the bearoff-database setter and three
 * more factories, which all go through make_search.
 */
#include "search_functions.h"

#include <pybind11/stl.h>

#include <array>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "backgame_pair_strategy.h"
#include "bearoff.h"
#include "board_arg.h"
#include "board_sequences.h"
#include "gameplan_pair_strategy.h"
#include "interruptible.h"
#include "probs_dict.h"
#include "pubeval.h"
#include "strategy_by_type.h"

namespace orvane {

namespace {

// One PubEval per factory, made once even under racing first calls and kept
// until the process exits.
const std::shared_ptr<Strategy>& factory_pre_filter(SearchFactory factory) {
    // ByType must stay the last enumerator: its value plus one is the array size, e.g. five
    // enumerators give ByType == 4 and N_FACTORIES == 5.
    constexpr size_t N_FACTORIES = size_t(SearchFactory::ByType) + 1;
    static std::array<std::once_flag, N_FACTORIES> made;
    static std::array<std::shared_ptr<Strategy>, N_FACTORIES> pre_filters;
    const size_t i = size_t(factory);
    // call_once blocks racing first calls for the same factory until one construction finishes; if
    // make_shared throws, the flag stays unset and the next call tries again.
    std::call_once(made[i], [i] { pre_filters[i] = std::make_shared<PubEval>(PubEval::TESAURO); });
    // The reference points into a static array, so it stays valid after the function returns.
    return pre_filters[i];
}

}  // namespace

std::shared_ptr<MultiPlyStrategy> make_search(std::shared_ptr<Strategy> base,
                                              std::shared_ptr<Strategy> filter_strategy,
                                              const SearchSettings& settings) {
    const MoveFilter filter{settings.filter_max_moves, settings.filter_threshold};
    // A non-null filter strategy selects the constructor that keeps it alongside the base.
    if (filter_strategy)
        return std::make_shared<MultiPlyStrategy>(std::move(base), std::move(filter_strategy), settings.n_plies,
                                                  filter, settings.full_depth_opponent,
                                                  settings.parallel_evaluate, settings.parallel_threads);
    return std::make_shared<MultiPlyStrategy>(std::move(base), settings.n_plies, filter,
                                              settings.full_depth_opponent, settings.parallel_evaluate,
                                              settings.parallel_threads);
}

std::shared_ptr<MultiPlyStrategy> make_search(std::shared_ptr<Strategy> base,
                                              std::shared_ptr<Strategy> filter_strategy,
                                              const SearchSettings& settings, SearchFactory factory) {
    auto search = make_search(std::move(base), std::move(filter_strategy), settings);
    // The pre-filter is attached after construction; both overloads share the same search settings
    // path.
    search->set_prefilter(factory_pre_filter(factory));
    return search;
}

const char* doc_with_note(const char* doc, const std::string& note) {
    // A deque keeps existing elements in place on push_back, so c_str pointers already handed to
    // pybind11 stay valid as more docstrings are added.
    static std::deque<std::string> docs;
    docs.push_back(std::string(doc) + "\n" + note);
    return docs.back().c_str();
}

const char* factory_doc(const char* doc) {
    return doc_with_note(doc, "n_plies below 1 is taken as 1; searches deeper than " +
                                  std::to_string(MultiPlyStrategy::MAX_PLIES) +
                                  " plies are refused with ValueError when they run.");
}

int search_best_move_index(const MultiPlyStrategy& search, const pybind11::sequence& candidates,
                           const std::vector<int32_t>& pre_move_board) {
    Boards boards;
    boards.reserve(candidates.size());
    // Owning items: the rows of an array are new objects.
    for (const auto item : candidates) {
        // Each item is converted and checked in turn; a fault in the third candidate, for example,
        // is reported as candidates index 2.
        boards.push_back(board_from(item));
        check_position(boards.back(), {"candidates", long(boards.size() - 1)});
    }
    // The candidates are converted before pre_move_board, so their errors are reported first.
    const Board pre = to_position(pre_move_board, {"pre_move_board"});
    // No index can answer an empty list.
    if (boards.empty()) throw std::invalid_argument("candidates must not be empty");
    return run_interruptible([&] { return search.best_move_index(boards, pre); });
}

pybind11::list search_filter_chain(const MultiPlyStrategy& search) {
    pybind11::list chain;
    for (const MoveFilterStep& step : search.filter_chain()) {
        pybind11::dict d;
        d["ply"] = step.ply;
        d["max_moves"] = step.max_moves;
        // The threshold is widened to double so Python receives a plain float.
        d["threshold"] = double(step.threshold);
        chain.append(d);
    }
    return chain;
}

pybind11::dict search_evaluate_board(const MultiPlyStrategy& search, const std::vector<int32_t>& board,
                                     const std::vector<int32_t>& pre_move_board) {
    // Both boards are converted inside the lambda, so conversion also runs under
    // run_interruptible.
    const Probs probs = run_interruptible([&] {
        const Board b = to_position(board, {"board"});
        const Board pre = to_position(pre_move_board, {"pre_move_board"});
        return search.evaluate_probs(b, pre);
    });
    return probs_equity_dict(probs);
}

}  // namespace orvane

using namespace orvane;

// A strategy made in Python may outlive the caller's reference to the
// database it reads: the search keeps the database alive while it is attached
// (and while searches that started with it run). None detaches it.
void register_multipy_set_bearoff_db(py::module_& m) {
    // none(false) makes pybind11 reject a None strategy with TypeError before the lambda runs;
    // none(true) lets db arrive as an empty shared_ptr.
    m.def(
        "multipy_set_bearoff_db",
        [](MultiPlyStrategy& strategy, const std::shared_ptr<BearoffDB>& db) { strategy.set_bearoff_db(db); },
        py::arg("strategy").none(false), py::arg("db").none(true),
        "Set bearoff DB on a MultiPlyStrategy for exact bearoff evaluation");
}

void register_create_multipy_pair(py::module_& m) {
    def_search_factory(
        m, "create_multipy_pair",
        [](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int n_plies,
           int filter_max_moves, float filter_threshold, bool full_depth_opponent, bool parallel_evaluate,
           int parallel_threads) {
            auto base = std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes);
            return make_search(std::move(base), nullptr,
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads),
                               SearchFactory::Pair);
        },
        "Create MultiPlyStrategy from 17-NN Pair base strategy", py::arg("weight_paths"), py::arg("hidden_sizes"));
}

void register_create_multipy_stage9(py::module_& m) {
    def_search_factory(
        m, "create_multipy_stage9",
        [](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int n_plies,
           int filter_max_moves, float filter_threshold, bool full_depth_opponent, bool parallel_evaluate,
           int parallel_threads) {
            // The false flag builds the same strategy that make_strategy_by_type returns for
            // "backgame_pair"; true would give "backgame_pair_phased".
            auto base = std::make_shared<BackgameAwarePairStrategy>(weight_paths, hidden_sizes, false);
            return make_search(std::move(base), nullptr,
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads),
                               SearchFactory::Stage9);
        },
        "Create MultiPlyStrategy from 19-NN Backgame-Aware Pair base strategy", py::arg("weight_paths"),
        py::arg("hidden_sizes"));
}

void register_create_multipy(py::module_& m) {
    def_search_factory(
        m, "create_multipy",
        [](const std::string& strategy_type, const std::vector<std::string>& weight_paths,
           const std::vector<int>& hidden_sizes, int n_plies, int filter_max_moves, float filter_threshold,
           bool full_depth_opponent, bool parallel_evaluate, int parallel_threads) {
            // An unknown type name throws std::invalid_argument, which pybind11 raises as
            // ValueError before any search is built; every type shares the ByType PubEval.
            auto base = make_strategy_by_type(strategy_type, weight_paths, hidden_sizes);
            return make_search(std::move(base), nullptr,
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads),
                               SearchFactory::ByType);
        },
        "Create MultiPlyStrategy from any base strategy type", py::arg("strategy_type"), py::arg("weight_paths"),
        py::arg("hidden_sizes"));
}
