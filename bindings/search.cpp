/*
 * Registers the Python class MultiPlyStrategy, the MoveFilter class with copies of the engine's
 * preset filters, and three N-ply search factories, then calls the benchmark registrations. The
 * class methods forward to the bodies in search_functions, which convert Python inputs and run the
 * search. Each factory builds one or two base strategies and hands them to make_search through
 * def_search_factory, which appends the six search arguments with their defaults. MoveFilter's
 * setters report every write to note_settings_edit, so a filter that is a view into a rollout
 * strategy's settings updates that strategy. Docstrings built here and by factory_doc live in
 * doc_with_note's store for as long as the module.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "benchmark_functions.h"
#include "gameplan_strategy.h"
#include "move_filter.h"
#include "multiply_strategy.h"
#include "nn_strategy.h"
#include "registration.h"
#include "rollout_functions.h"
#include "search_functions.h"

using namespace orvane;

namespace {

// A method's docstring followed by the search's depth bound.
const char* with_depth_limit(const char* doc) {
    // MAX_PLIES is formatted into the text, so the docstring follows the constant; the returned
    // pointer stays valid because doc_with_note keeps every string it builds.
    return doc_with_note(doc, "Searches deeper than " + std::to_string(MultiPlyStrategy::MAX_PLIES) +
                                  " plies are refused with ValueError before any work.");
}

// Runs first in register_search, so the type is known to pybind11 before the factories and
// benchmarks that take or return it are defined.
void register_multiply_strategy(py::module_& m) {
    // The shared_ptr holder matches the type make_search returns, so pybind11 can take the
    // factories' results as they are; the three cache counters are widened to uint64_t before they
    // cross to Python.
    py::class_<MultiPlyStrategy, Strategy, std::shared_ptr<MultiPlyStrategy>>(m, "MultiPlyStrategy")
        .def("n_plies", &MultiPlyStrategy::n_plies)
        .def("clear_cache", &MultiPlyStrategy::clear_cache)
        .def("cache_size", [](const MultiPlyStrategy& s) { return uint64_t(s.cache_size()); })
        .def("cache_hits", [](const MultiPlyStrategy& s) { return uint64_t(s.cache_hits()); })
        .def("cache_misses", [](const MultiPlyStrategy& s) { return uint64_t(s.cache_misses()); })
        .def("set_prefilter_params", &MultiPlyStrategy::set_prefilter_params, py::arg("threshold"), py::arg("keep"),
             "PubEval pre-filter of the opponent's replies inside N-ply: when a reply list is longer than "
             "`threshold`, PubEval keeps the best `keep` before the NN sees them. A huge threshold disables the "
             "pre-filter.")
        .def("set_cache_enabled", &MultiPlyStrategy::set_cache_enabled, py::arg("enabled") = true)
        .def("cache_enabled", &MultiPlyStrategy::cache_enabled)
        .def("best_move_index", &search_best_move_index, py::arg("candidates"), py::arg("pre_move_board"),
             with_depth_limit("Find best move index using iterative deepening filter chain"))
        .def("filter_chain", &search_filter_chain, "Return the iterative deepening filter chain")
        .def("evaluate_board", &search_evaluate_board, py::arg("board"), py::arg("pre_move_board"),
             with_depth_limit("Evaluate board at N-ply depth, returns probs and equity"));
}

void register_move_filter(py::module_& m) {
    py::class_<MoveFilter>(m, "MoveFilter")
        .def(py::init<>())
        .def(py::init([](int max_moves, float threshold) { return MoveFilter{max_moves, threshold}; }),
             py::arg("max_moves"), py::arg("threshold"))
        // A filter may be a view into a rollout strategy's settings.
        .def_property(
            "max_moves", [](const MoveFilter& f) { return f.max_moves; },
            [](MoveFilter& f, int max_moves) {
                // The field is written before the notice, so a strategy that takes the edited
                // settings sees the new value; for a standalone filter the notice changes nothing
                // else.
                f.max_moves = max_moves;
                note_settings_edit(&f.max_moves);
            })
        .def_property(
            "threshold", [](const MoveFilter& f) { return f.threshold; },
            [](MoveFilter& f, float threshold) {
                // Same order as max_moves: store first, then report the field's address.
                f.threshold = threshold;
                note_settings_edit(&f.threshold);
            });

    // Independent copies: changing one from Python never touches the engine's presets.
    m.attr("MOVE_FILTER_TINY") = py::cast(MoveFilter(MOVE_FILTER_TINY));
    m.attr("MOVE_FILTER_NARROW") = py::cast(MoveFilter(MOVE_FILTER_NARROW));
    m.attr("MOVE_FILTER_NORMAL") = py::cast(MoveFilter(MOVE_FILTER_NORMAL));
    m.attr("MOVE_FILTER_LARGE") = py::cast(MoveFilter(MOVE_FILTER_LARGE));
    m.attr("MOVE_FILTER_HUGE") = py::cast(MoveFilter(MOVE_FILTER_HUGE));
}

// All three factories go through def_search_factory, so each Python signature ends with n_plies,
// filter_max_moves, filter_threshold, full_depth_opponent, parallel_evaluate and parallel_threads.
void register_search_factories(py::module_& m) {
    def_search_factory(
        m, "create_multipy_5nn",
        [](const std::string& purerace, const std::string& racing, const std::string& attacking,
           const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
           int h_priming, int h_anchoring, int n_plies, int filter_max_moves, float filter_threshold,
           bool full_depth_opponent, bool parallel_evaluate, int parallel_threads) {
            // One GamePlanStrategy is both the base of the search and its only network; no
            // separate filter strategy is passed.
            auto base = std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring,
                                                           h_purerace, h_racing, h_attacking, h_priming, h_anchoring);
            // SearchFactory::GamePlan selects the PubEval pre-filter that every search from this
            // factory shares.
            return make_search(std::move(base), nullptr,
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads),
                               SearchFactory::GamePlan);
        },
        "Create N-ply strategy wrapping 5-NN GamePlanStrategy", py::arg("purerace_weights"),
        py::arg("racing_weights"), py::arg("attacking_weights"), py::arg("priming_weights"),
        py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 120, py::arg("n_hidden_racing") = 250,
        py::arg("n_hidden_attacking") = 250, py::arg("n_hidden_priming") = 250, py::arg("n_hidden_anchoring") = 250);

    def_search_factory(
        m, "create_multipy_hybrid_5nn",
        [](const std::string& purerace, const std::string& racing, const std::string& attacking,
           const std::string& priming, const std::string& anchoring, int h_purerace, int h_racing, int h_attacking,
           int h_priming, int h_anchoring, const std::string& f_purerace, const std::string& f_racing,
           const std::string& f_attacking, const std::string& f_priming, const std::string& f_anchoring,
           int fh_purerace, int fh_racing, int fh_attacking, int fh_priming, int fh_anchoring, int n_plies,
           int filter_max_moves, float filter_threshold, bool full_depth_opponent, bool parallel_evaluate,
           int parallel_threads) {
            // The leaf strategy loads the first five weight files with the larger default hidden
            // sizes (200 and 400).
            auto leaf = std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring,
                                                           h_purerace, h_racing, h_attacking, h_priming, h_anchoring);
            // The filter strategy is a second, independent GamePlanStrategy from the filter_
            // paths, with smaller defaults (100 and 200).
            auto filter = std::make_shared<GamePlanStrategy>(f_purerace, f_racing, f_attacking, f_priming,
                                                             f_anchoring, fh_purerace, fh_racing, fh_attacking,
                                                             fh_priming, fh_anchoring);
            // With a non-null filter strategy, make_search takes the MultiPlyStrategy constructor
            // that holds both networks.
            return make_search(std::move(leaf), std::move(filter),
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads),
                               SearchFactory::HybridGamePlan);
        },
        "Create hybrid N-ply strategy with separate filter and leaf 5-NN strategies", py::arg("purerace_weights"),
        py::arg("racing_weights"), py::arg("attacking_weights"), py::arg("priming_weights"),
        py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200, py::arg("n_hidden_racing") = 400,
        py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400, py::arg("n_hidden_anchoring") = 400,
        py::arg("filter_purerace_weights"), py::arg("filter_racing_weights"), py::arg("filter_attacking_weights"),
        py::arg("filter_priming_weights"), py::arg("filter_anchoring_weights"),
        py::arg("filter_n_hidden_purerace") = 100, py::arg("filter_n_hidden_racing") = 200,
        py::arg("filter_n_hidden_attacking") = 200, py::arg("filter_n_hidden_priming") = 200,
        py::arg("filter_n_hidden_anchoring") = 200);

    // The only factory without a reply pre-filter.
    def_search_factory(
        m, "create_multipy_nn",
        [](const std::string& weights_path, int n_hidden, int n_inputs, int n_plies, int filter_max_moves,
           float filter_threshold, bool full_depth_opponent, bool parallel_evaluate, int parallel_threads) {
            // A single network; the registration defaults it to 120 hidden units and 196 inputs.
            auto base = std::make_shared<NNStrategy>(weights_path, n_hidden, n_inputs);
            // The overload without a SearchFactory, so set_prefilter is never called on this
            // search.
            return make_search(std::move(base), nullptr,
                               search_settings(n_plies, filter_max_moves, filter_threshold, full_depth_opponent,
                                               parallel_evaluate, parallel_threads));
        },
        "Create N-ply strategy wrapping a single NNStrategy", py::arg("weights_path"), py::arg("n_hidden") = 120,
        py::arg("n_inputs") = 196);
}

}  // namespace

// The order fixes the order of the module's attributes; the class comes first so later signatures
// can name it.
void register_search(py::module_& m) {
    register_multiply_strategy(m);
    register_move_filter(m);
    register_search_factories(m);
    register_search_benchmarks(m);
    register_gameplan_benchmarks_1ply(m);
    register_search_pr_nply(m);
}
