#pragma once
// One registration function per area of the Python API. The module definition
// calls them in a fixed order: a default value can only be converted once its
// type is registered.

#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_rollout_exception(py::module_& m);   // RolloutCancelled and its translation
void register_interruption(py::module_& m);        // Ctrl-C in long calls: main thread, CallInterrupted
void register_benchmark_records(py::module_& m);   // ScenarioSet, BenchmarkScenario, BenchmarkResult
void register_pubeval(py::module_& m);            // PubEvalWeights, PubEval and its games and benchmarks
void register_single_networks(py::module_& m);    // NeuralNetwork
void register_nn_strategies(py::module_& m);      // NNStrategy, MultiNNStrategy and their benchmarks
void register_training(py::module_& m);           // trainers, training records, network widening
void register_gameplan_networks(py::module_& m);  // Strategy, GamePlanStrategy and their games
void register_position_features(py::module_& m);  // predicates, features, encodings, classifications
void register_position_moves(py::module_& m);     // flips, move lists, game over, probability inversion
void register_search(py::module_& m);             // move filters and search strategies
void register_rollouts(py::module_& m);           // rollout settings, results, strategies and factories
void register_cube_and_match(py::module_& m);     // cube records, match equity, cube arithmetic
void register_bearoff(py::module_& m);            // bearoff database and its strategy
void register_pair_networks(py::module_& m);      // GamePlanPairStrategy and its factories
void register_game_plan_pair_functions(py::module_& m);  // pair classification of boards
void register_backgame_aware(py::module_& m);     // BackgameAwarePairStrategy and the unified entry points
