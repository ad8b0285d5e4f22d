#pragma once
// The Python face of the N-ply search: the factories that wrap a base strategy
// in a MultiPlyStrategy, the bodies of its methods and the registrations that
// live in other areas of the module.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "multiply_strategy.h"
#include "registration.h"
#include "strategy.h"

namespace orvane {

// The six search arguments every factory takes after its strategy arguments.
struct SearchSettings {
    int n_plies = 2;
    int filter_max_moves = 5;
    float filter_threshold = 0.08f;
    bool full_depth_opponent = false;
    bool parallel_evaluate = false;
    int parallel_threads = 0;
};

// Each factory that installs a reply pre-filter owns one PubEval, made at its
// first successful call and shared by every search it returns.
enum class SearchFactory { GamePlan, HybridGamePlan, Pair, Stage9, ByType };

// `filter_strategy` may be null. Without a factory no pre-filter is installed.
std::shared_ptr<MultiPlyStrategy> make_search(std::shared_ptr<Strategy> base,
                                              std::shared_ptr<Strategy> filter_strategy,
                                              const SearchSettings& settings);
std::shared_ptr<MultiPlyStrategy> make_search(std::shared_ptr<Strategy> base,
                                              std::shared_ptr<Strategy> filter_strategy,
                                              const SearchSettings& settings, SearchFactory factory);

// Method bodies of the Python class.
int search_best_move_index(const MultiPlyStrategy& search, const pybind11::sequence& candidates,
                           const std::vector<int32_t>& pre_move_board);
pybind11::list search_filter_chain(const MultiPlyStrategy& search);
pybind11::dict search_evaluate_board(const MultiPlyStrategy& search, const std::vector<int32_t>& board,
                                     const std::vector<int32_t>& pre_move_board);

// A docstring with a note after its own text, which stays the summary line
// that help() and editors show; the texts live as long as the module.
const char* doc_with_note(const char* doc, const std::string& note);
// A factory's docstring followed by what its depth argument means.
const char* factory_doc(const char* doc);

// Registers a search factory: its strategy arguments, then the six search
// arguments with their defaults. `fn` takes the strategy arguments followed by
// (n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
// parallel_evaluate, parallel_threads).
template <typename Fn, typename... StrategyArgs>
void def_search_factory(pybind11::module_& m, const char* name, Fn&& fn, const char* doc,
                        StrategyArgs&&... strategy_args) {
    namespace py = pybind11;
    m.def(name, std::forward<Fn>(fn), std::forward<StrategyArgs>(strategy_args)..., py::arg("n_plies") = 2,
          py::arg("filter_max_moves") = 5, py::arg("filter_threshold") = 0.08f,
          py::arg("full_depth_opponent") = false, py::arg("parallel_evaluate") = false,
          py::arg("parallel_threads") = 0, factory_doc(doc));
}

inline SearchSettings search_settings(int n_plies, int filter_max_moves, float filter_threshold,
                                      bool full_depth_opponent, bool parallel_evaluate, int parallel_threads) {
    return {n_plies, filter_max_moves, filter_threshold, full_depth_opponent, parallel_evaluate,
            parallel_threads};
}

}  // namespace orvane

// Registrations made by the areas of the bearoff database, the pair networks
// and the back-game networks, each at its place in their order.
void register_multipy_set_bearoff_db(py::module_& m);
void register_create_multipy_pair(py::module_& m);
void register_create_multipy_stage9(py::module_& m);
void register_create_multipy(py::module_& m);
