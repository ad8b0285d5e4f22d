/*
 * Declares the C++ bodies behind the module's training functions plus two helpers, with the
 * aliases they take: NumPy arrays forced to C order and to int32 or float, shared scenario sets
 * and lists of board rows. TD entry points return a TDTrainResult, and the supervised and GPU
 * entry points return a dict. register_training_records must run before functions that return
 * TDTrainResult are used from Python.
 */
#pragma once
// Bodies of the Python training functions: TD self-play runs, supervised
// learning and the GPU entry points. Each converts and checks its arguments
// with the interpreter lock held and releases it for the training itself.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark_records.h"
#include "board_sequences.h"
#include "training.h"

namespace py = pybind11;

namespace orvane::training_bindings {

using BoardArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ScenarioSetArg = std::shared_ptr<ScenarioSet>;
using BoardList = BoardRows;

// A trainer's docstring: its summary line, then how it keeps its files.
std::string trainer_doc(const char* summary);

// Whether the folder `path` would be written into exists; true for a bare
// file name (the working folder).
bool output_folder_exists(const std::string& path);

// Runs the single-network trainer while holding the interpreter lock for the whole run. scenarios
// None or empty means no benchmark.
TDTrainResult td_train(int n_games, float alpha, int n_hidden, float eps, uint32_t seed, int benchmark_interval,
                       const std::string& model_name, const std::string& models_dir, const std::string& resume_from,
                       const ScenarioSetArg& scenarios);

// start_board is converted with to_board. bench_boards and bench_targets must be the same length
// or a runtime_error is thrown, and empty lists mean no benchmark.
TDTrainResult td_train_zorvek(int n_games, float alpha, int n_hidden, float eps, uint32_t seed,
                              int benchmark_interval, const std::string& model_name, const std::string& models_dir,
                              const std::string& resume_from, const std::vector<int32_t>& start_board,
                              const BoardList& bench_boards, const std::vector<float>& bench_targets);

// start_boards may not be empty. bench_boards and bench_targets must match in length. Parallel
// reference evaluation is always switched on.
TDTrainResult td_train_backgame_truncated(int n_games, float alpha, int n_hidden, float eps, uint32_t seed,
                                          int benchmark_interval, const std::string& model_name,
                                          const std::string& models_dir, const std::string& resume_from,
                                          const BoardList& start_boards, bool randomize_first_mover,
                                          int max_half_moves, bool anchor_boundary, int ref_move_games,
                                          int boundary_extra_plies, const std::vector<std::string>& ref_weight_paths,
                                          const std::vector<int>& ref_hidden_sizes, int ref_plies, int ref_threads,
                                          const BoardList& bench_boards, const std::vector<float>& bench_targets);

// Contact, crashed and race networks each take their own hidden size and resume path; only the
// contact network is benchmarked.
TDTrainResult td_train_multi(int n_games, float alpha, int n_hidden_contact, int n_hidden_crashed, int n_hidden_race,
                             float eps, uint32_t seed, int benchmark_interval, const std::string& model_name,
                             const std::string& models_dir, const std::string& resume_contact,
                             const std::string& resume_crashed, const std::string& resume_race,
                             const ScenarioSetArg& contact_benchmark);

// Five networks, each with its own hidden size, resume path and optional benchmark set (None means
// none).
TDTrainResult td_train_gameplan(int n_games, float alpha, int n_hidden_purerace, int n_hidden_racing,
                                int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring, float eps,
                                uint32_t seed, int benchmark_interval, const std::string& model_name,
                                const std::string& models_dir, const std::string& resume_purerace,
                                const std::string& resume_racing, const std::string& resume_attacking,
                                const std::string& resume_priming, const std::string& resume_anchoring,
                                const ScenarioSetArg& purerace_benchmark, const ScenarioSetArg& attacking_benchmark,
                                const ScenarioSetArg& priming_benchmark, const ScenarioSetArg& anchoring_benchmark,
                                const ScenarioSetArg& race_benchmark);

// hidden_sizes must have exactly N_SLOTS entries. resume_paths and benchmarks are capped at that
// count, and canonical_map is either empty or exactly that long.
TDTrainResult td_train_gameplan_pair(int n_games, float alpha, const std::vector<int>& hidden_sizes, float eps,
                                     uint32_t seed, int benchmark_interval, const std::string& model_name,
                                     const std::string& models_dir, const std::vector<std::string>& resume_paths,
                                     const py::list& benchmarks, const std::vector<int>& canonical_map);

// boards must be [N, 26] and targets [N, 5]; n_inputs must be 196 or 244, and batch_size and
// print_interval at least 1. The dict holds best_score, epochs and total_seconds, plus both weight
// paths when save_path is set.
py::dict supervised_train(const BoardArray& boards, const FloatArray& targets, const std::string& weights_path,
                          int n_hidden, int n_inputs, float alpha, int epochs, int batch_size, uint32_t seed,
                          int print_interval, const std::string& save_path, const ScenarioSetArg& benchmark_scenarios);

// Boards are encoded on the CPU and n_inputs must be at least 196. sample_weights is None or
// length N, and a non-empty label is printed in the start line.
py::dict cuda_supervised_train(const BoardArray& boards, const FloatArray& targets, const std::string& weights_path,
                               int n_hidden, int n_inputs, float alpha, int epochs, int batch_size, uint32_t seed,
                               int print_interval, const std::string& save_path,
                               const ScenarioSetArg& benchmark_scenarios, const py::object& sample_weights,
                               const std::string& label);

// Takes inputs already encoded as [N, n_inputs]; the label argument is not used.
py::dict cuda_supervised_train_preencoded(const FloatArray& inputs, const FloatArray& targets,
                                          const std::string& weights_path, int n_hidden, int n_inputs, float alpha,
                                          int epochs, int batch_size, uint32_t seed, int print_interval,
                                          const std::string& save_path, const ScenarioSetArg& benchmark_scenarios,
                                          const py::object& sample_weights, const std::string& label);

// Registration of the Python records TrainingHistoryEntry and TDTrainResult.
void register_training_records(py::module_& m);

}  // namespace orvane::training_bindings
