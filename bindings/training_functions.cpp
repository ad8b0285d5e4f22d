/*
 * Turns Python arguments into trainer configuration records, checks them, and runs each trainer so
 * that it can be interrupted. The TD entries fill the shared settings through set_run_settings and
 * copy benchmark sets into locals that own them. The config holds only raw pointers to those
 * locals, which stay alive because the trainer runs inside the call. supervised_train encodes the
 * boards into one float matrix and runs a CPU epoch loop that updates on each row, scores
 * benchmarks and saves checkpoints. The two CUDA entries point a SupervisedTrainConfig at their
 * arrays and hand it to the GPU trainer. register_training_records exposes the result types to
 * Python.
 */
#include "training_functions.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "batch_scoring.h"
#include "board_arg.h"
#include "encoding.h"
#include "gpu_training.h"
#include "interruptible.h"
#include "nn_strategy.h"

namespace orvane::training_bindings {

namespace {

// Slot count of the pair trainer; td_train_gameplan_pair checks hidden_sizes and canonical_map
// against it and caps resume_paths and benchmarks at it.
constexpr int N_PAIR_SLOTS = GamePlanPairTDTrainConfig::N_SLOTS;

// The trainers read a copy, so Python may change or drop the set while a run
// that released the interpreter lock is reading it. None and an empty set
// both mean no benchmark.
std::shared_ptr<const ScenarioList> copy_scenarios(const ScenarioSetArg& set) {
    if (!set || set->scenarios.empty()) return nullptr;
    // The returned pointer owns the copied list. Callers keep it in a local for the whole run and
    // pass only .get() into the config.
    return std::make_shared<const ScenarioList>(set->scenarios);
}

// Pairs board i with targets[i]. Each caller checks that both lists have the same length first,
// because targets is indexed by board position.
BenchTargetList reference_positions(const BoardList& boards, const std::vector<float>& targets) {
    BenchTargetList list;
    list.reserve(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) list.push_back({to_board(boards[i]), targets[i]});
    return list;
}

// An empty list becomes nullptr, meaning no benchmark. A non-empty one is returned by address, so
// the caller's list must outlive the trainer call.
const BenchTargetList* optional_list(const BenchTargetList& list) { return list.empty() ? nullptr : &list; }

// The settings every TD trainer's record shares, filled in one place.
template <class Config>
void set_run_settings(Config& config, int n_games, float alpha, float eps, uint32_t seed, int benchmark_interval,
                      const std::string& model_name, const std::string& models_dir) {
    config.n_games = n_games;
    config.alpha = alpha;
    config.eps = eps;
    config.seed = seed;
    config.benchmark_interval = benchmark_interval;
    config.model_name = model_name;
    config.models_dir = models_dir;
}

template <class Trainer, class Config>
TDTrainResult run_released(Trainer trainer, const Config& config) {
    // The lambda captures config by reference; run_interruptible runs the trainer and returns its
    // result.
    return run_interruptible([&] { return trainer(config); });
}

// Shape checks shared by the supervised entry points.
py::ssize_t checked_board_rows(const BoardArray& boards, const FloatArray& targets) {
    // Example: boards [1000, 26] with targets [1000, 5] returns 1000, while targets [999, 5]
    // throws.
    if (boards.ndim() != 2 || boards.shape(1) != 26) throw std::runtime_error("boards must be shape [N, 26]");
    if (targets.ndim() != 2 || targets.shape(1) != 5) throw std::runtime_error("targets must be shape [N, 5]");
    if (boards.shape(0) != targets.shape(0))
        throw std::runtime_error("boards and targets must have same number of rows");
    return boards.shape(0);
}

int32_t sample_count(py::ssize_t n) {
    // Config records count samples as int32, so for example 3,000,000,000 rows are rejected here.
    if (n > std::numeric_limits<int32_t>::max()) throw std::invalid_argument("too many rows for one training call");
    return static_cast<int32_t>(n);
}

// Row i: the 244 extended inputs when n_inputs is 244, else the 196 Tesauro
// inputs at the start of a zero-filled row of n_inputs values.
std::vector<float> encode_rows(const BoardArray& boards, py::ssize_t n, int n_inputs) {
    // Any width other than 244 uses the 196-input encoding. For 200 inputs, the last 4 values of
    // each row stay zero.
    const Encoding encoding = n_inputs == EXTENDED_INPUTS ? Encoding::EXTENDED_244 : Encoding::TESAURO_196;
    const std::size_t width = static_cast<std::size_t>(n_inputs);
    std::vector<float> matrix(static_cast<std::size_t>(n) * width, 0.0f);
    const int32_t* rows = boards.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        Board b;
        // Row i starts i * 26 values into the array. With 244 inputs, row 3 is written from offset
        // 732 of the matrix.
        std::memcpy(b.data(), rows + i * 26, sizeof(Board));
        encode_board(encoding, b, matrix.data() + static_cast<std::size_t>(i) * width);
    }
    return matrix;
}

// A file written into a directory that does not exist would be lost silently.
void check_output_directory(const std::string& path, const char* what) {
    // An empty path means no file will be written, so it is not checked.
    if (!path.empty() && !output_folder_exists(path))
        throw std::invalid_argument(std::string(what) + " directory does not exist: " + path);
}

// Builds the strategy used only for benchmark scoring, sharing nn so that scores see the weights
// as trained. A 244-input net goes into MultiNNStrategy with nullptr second and a fresh 196-input
// network, built from n_hidden and seed, third.
std::unique_ptr<Strategy> scoring_strategy(const std::shared_ptr<NeuralNetwork>& nn, int n_hidden, uint32_t seed) {
    if (nn->n_inputs() == EXTENDED_INPUTS)
        return std::make_unique<MultiNNStrategy>(nn, nullptr,
                                                 std::make_shared<NeuralNetwork>(n_hidden, TESAURO_INPUTS, 0.1f, seed));
    return std::make_unique<NNStrategy>(nn);
}

// best_score starts at 1e9 so any real score beats it. It stays 1e9 when no epoch was scored.
// start is taken when the epoch loop begins and is also used for total_seconds.
struct SupervisedOutcome {
    double best_score = 1e9;
    std::chrono::steady_clock::time_point start;
};

// The epoch loop; runs without the interpreter lock.
SupervisedOutcome supervised_epochs(NeuralNetwork& nn, const Strategy& strategy, const std::vector<float>& inputs,
                                    const float* targets, std::size_t n, const ScenarioList* scenarios, float alpha,
                                    int epochs, int batch_size, uint32_t seed, int print_interval,
                                    const std::string& save_path) {
    using Clock = std::chrono::steady_clock;
    // An empty save_path turns off both the regular save and the best copy.
    const std::string best_path = save_path.empty() ? std::string() : save_path + ".best";
    const std::size_t width = static_cast<std::size_t>(nn.n_inputs());
    std::vector<int32_t> order(n);
    // Row indices 0..n-1, shuffled again at the start of every epoch by an rng seeded from seed,
    // so the same seed gives the same sequence of orders.
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(seed);

    SupervisedOutcome outcome;
    outcome.start = Clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - outcome.start).count(); };
    for (int e = 0; e < epochs; ++e) {
        std::shuffle(order.begin(), order.end(), rng);
        double loss = 0.0;
        // Batches only set how often cancellation is checked, since updates happen row by row.
        // Example: n = 1000 and batch_size = 512 gives the ranges [0, 512) and [512, 1000).
        for (std::size_t begin = 0; begin < n; begin += static_cast<std::size_t>(batch_size)) {
            // Checked once per batch, so a cancel request waits for at most one batch of updates.
            throw_if_cancelled();
            const std::size_t end = std::min(n, begin + static_cast<std::size_t>(batch_size));
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t r = static_cast<std::size_t>(order[k]);
                const float* t = targets + r * 5;
                // out is the prediction made before this row's update, so the loss measures error
                // before learning from the row.
                const Probs out = nn.forward_with_gradients(inputs.data() + r * width);
                nn.td_update({t[0], t[1], t[2], t[3], t[4]}, alpha);
                // Sums the squared error over all five outputs. Example: a row off by 0.1 on each
                // output adds 0.05, and the printed loss divides the total by n rows.
                for (int j = 0; j < 5; ++j) {
                    const float d = out[static_cast<std::size_t>(j)] - t[j];
                    loss += double(d * d);
                }
            }
        }
        const double elapsed = seconds();
        // -1 marks an epoch with no benchmark, and the score >= 0 test below keeps such epochs out
        // of the best-score tracking.
        double score = -1.0;
        if (scenarios) {
            const BenchmarkResult r = score_benchmarks(strategy, *scenarios, 0);
            // Mean error per scenario times 1000, or 0 when no scenario counted. Example:
            // total_error 0.5 over 250 scenarios gives 2.0.
            score = r.count >= 1 ? r.total_error / double(r.count) * 1000.0 : 0.0;
        }
        // Before any save of this epoch, so the files already written stay whole.
        if (!nn.weights_finite()) throw diverged_error("the network", "epoch " + std::to_string(e));
        // Prints on every print_interval-th epoch and on the last one. Example: epochs = 10 and
        // interval 4 print epochs 0, 4, 8 and 9. The caller guarantees print_interval >= 1 for the
        // modulo.
        const bool print_epoch = e % print_interval == 0 || e == epochs - 1;
        if (print_epoch)
            std::cout << "Epoch " << std::right << std::setw(4) << e << "  loss=" << std::fixed << std::setprecision(6)
                      << loss / double(n) << "  score=" << std::setprecision(2) << score
                      << "  time=" << std::setprecision(1) << elapsed << "s" << std::endl;
        // Needs a strictly lower score, so on a tie the earlier epoch's best copy is kept.
        if (score >= 0.0 && score < outcome.best_score) {
            if (!best_path.empty()) save_network(nn, best_path);
            outcome.best_score = score;
        }
        // The regular save follows the print schedule, so epochs that are not printed leave
        // save_path unchanged.
        if (print_epoch && !save_path.empty()) save_network(nn, save_path);
    }
    return outcome;
}

// Per-row weights: an array-like of N numbers, or none.
struct SampleWeights {
    FloatArray array;
    const float* data = nullptr;
};

// None gives empty weights; anything else must convert to a 1-D float array of exactly n entries
// or a runtime_error is thrown.
SampleWeights sample_weights_of(const py::object& weights, py::ssize_t n) {
    SampleWeights out;
    if (weights.is_none()) return out;
    out.array = FloatArray(weights);
    if (out.array.ndim() != 1 || out.array.shape(0) != n) throw std::runtime_error("sample_weights must be shape [N]");
    out.data = out.array.data();
    return out;
}

// Fills only the scalar settings; callers then set the data pointers, sample weights and
// n_samples.
SupervisedTrainConfig gpu_config(int n_hidden, int n_inputs, float alpha, int epochs, int batch_size, uint32_t seed,
                                 const std::string& weights_path, const std::string& save_path, int print_interval) {
    SupervisedTrainConfig config;
    config.n_hidden = n_hidden;
    config.n_inputs = n_inputs;
    config.alpha = alpha;
    config.epochs = epochs;
    config.batch_size = batch_size;
    config.seed = seed;
    config.weights_path = weights_path;
    config.save_path = save_path;
    config.print_interval = print_interval;
    return config;
}

py::dict run_gpu_trainer(const SupervisedTrainConfig& config) {
    SupervisedTrainResult r;
    // The CUDA trainer runs through run_interruptible, and its fields are then copied into a
    // Python dict.
    r = run_interruptible([&] { return orvane::cuda_supervised_train(config); });
    py::dict out;
    out["best_score"] = r.best_score;
    out["best_epoch"] = r.best_epoch;
    out["epochs_completed"] = r.epochs_completed;
    out["total_seconds"] = r.total_seconds;
    out["weights_path"] = r.weights_path;
    out["best_weights_path"] = r.best_weights_path;
    return out;
}

}  // namespace

bool output_folder_exists(const std::string& path) {
    // Example: "models/a.bin" checks "models", while "a.bin" has an empty parent and returns true.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder return false instead of
    // throwing.
    return parent.empty() || std::filesystem::is_directory(parent, ec);
}

// Appends the same paragraph about file handling to every trainer summary.
std::string trainer_doc(const char* summary) {
    return std::string(summary) +
           "\n\nEvery file is replaced whole or not at all. A weights, best-copy or history file that cannot be "
           "written stops the run at once with RuntimeError naming it; the files of the last good checkpoint stay "
           "as they were.";
}

TDTrainResult td_train(int n_games, float alpha, int n_hidden, float eps, uint32_t seed, int benchmark_interval,
                       const std::string& model_name, const std::string& models_dir, const std::string& resume_from,
                       const ScenarioSetArg& scenarios) {
    // benchmark owns the copied set until this function returns, which covers the whole run.
    const auto benchmark = copy_scenarios(scenarios);
    TDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    config.n_hidden = n_hidden;
    config.resume_from = resume_from;
    config.scenarios = benchmark.get();
    // The single-network trainer keeps the interpreter lock for its whole run.
    return run_interruptible_locked([&] { return orvane::td_train(config); });
}

TDTrainResult td_train_zorvek(int n_games, float alpha, int n_hidden, float eps, uint32_t seed,
                              int benchmark_interval, const std::string& model_name, const std::string& models_dir,
                              const std::string& resume_from, const std::vector<int32_t>& start_board,
                              const BoardList& bench_boards, const std::vector<float>& bench_targets) {
    ZorvekTDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    config.n_hidden = n_hidden;
    config.resume_from = resume_from;
    config.start_board = to_board(start_board);
    // Checked before reference_positions, which reads targets by board index.
    if (bench_boards.size() != bench_targets.size())
        throw std::runtime_error("td_train_zorvek: bench_boards and bench_targets size mismatch");
    const BenchTargetList bench = reference_positions(bench_boards, bench_targets);
    config.bench = optional_list(bench);
    return run_released(orvane::td_train_zorvek, config);
}

TDTrainResult td_train_backgame_truncated(int n_games, float alpha, int n_hidden, float eps, uint32_t seed,
                                          int benchmark_interval, const std::string& model_name,
                                          const std::string& models_dir, const std::string& resume_from,
                                          const BoardList& start_boards, bool randomize_first_mover,
                                          int max_half_moves, bool anchor_boundary, int ref_move_games,
                                          int boundary_extra_plies, const std::vector<std::string>& ref_weight_paths,
                                          const std::vector<int>& ref_hidden_sizes, int ref_plies, int ref_threads,
                                          const BoardList& bench_boards, const std::vector<float>& bench_targets) {
    BackgameTDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    config.n_hidden = n_hidden;
    config.resume_from = resume_from;
    config.randomize_first_mover = randomize_first_mover;
    config.max_half_moves = max_half_moves;
    config.ref_move_games = ref_move_games;
    config.boundary_extra_plies = boundary_extra_plies;
    config.anchor_boundary = anchor_boundary;
    config.ref_weight_paths = ref_weight_paths;
    config.ref_hidden_sizes = ref_hidden_sizes;
    config.ref_plies = ref_plies;
    // Always on from Python; ref_threads is passed on unchanged.
    config.ref_parallel_evaluate = true;
    config.ref_threads = ref_threads;
    // An empty start list is rejected before any board is converted.
    if (start_boards.empty()) throw std::runtime_error("td_train_backgame_truncated: start_boards is empty");
    config.start_boards.reserve(start_boards.size());
    for (const auto& b : start_boards) config.start_boards.push_back(to_board(b));
    if (bench_boards.size() != bench_targets.size())
        throw std::runtime_error("td_train_backgame_truncated: bench_boards and bench_targets size mismatch");
    const BenchTargetList bench = reference_positions(bench_boards, bench_targets);
    config.bench = optional_list(bench);
    return run_released(orvane::td_train_backgame_truncated, config);
}

TDTrainResult td_train_multi(int n_games, float alpha, int n_hidden_contact, int n_hidden_crashed, int n_hidden_race,
                             float eps, uint32_t seed, int benchmark_interval, const std::string& model_name,
                             const std::string& models_dir, const std::string& resume_contact,
                             const std::string& resume_crashed, const std::string& resume_race,
                             const ScenarioSetArg& contact_benchmark) {
    const auto benchmark = copy_scenarios(contact_benchmark);
    MultiTDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    config.n_hidden_contact = n_hidden_contact;
    config.n_hidden_crashed = n_hidden_crashed;
    config.n_hidden_race = n_hidden_race;
    config.resume_contact = resume_contact;
    config.resume_crashed = resume_crashed;
    config.resume_race = resume_race;
    // Only the contact network gets a benchmark from this entry point.
    config.contact_benchmark = benchmark.get();
    return run_released(orvane::td_train_multi, config);
}

TDTrainResult td_train_gameplan(int n_games, float alpha, int n_hidden_purerace, int n_hidden_racing,
                                int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring, float eps,
                                uint32_t seed, int benchmark_interval, const std::string& model_name,
                                const std::string& models_dir, const std::string& resume_purerace,
                                const std::string& resume_racing, const std::string& resume_attacking,
                                const std::string& resume_priming, const std::string& resume_anchoring,
                                const ScenarioSetArg& purerace_benchmark, const ScenarioSetArg& attacking_benchmark,
                                const ScenarioSetArg& priming_benchmark, const ScenarioSetArg& anchoring_benchmark,
                                const ScenarioSetArg& race_benchmark) {
    // Each of the five sets is copied separately, and a None or empty set leaves that network
    // without a benchmark.
    const auto purerace = copy_scenarios(purerace_benchmark);
    const auto attacking = copy_scenarios(attacking_benchmark);
    const auto priming = copy_scenarios(priming_benchmark);
    const auto anchoring = copy_scenarios(anchoring_benchmark);
    const auto race = copy_scenarios(race_benchmark);
    GamePlanTDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    config.n_hidden_purerace = n_hidden_purerace;
    config.n_hidden_racing = n_hidden_racing;
    config.n_hidden_attacking = n_hidden_attacking;
    config.n_hidden_priming = n_hidden_priming;
    config.n_hidden_anchoring = n_hidden_anchoring;
    config.resume_purerace = resume_purerace;
    config.resume_racing = resume_racing;
    config.resume_attacking = resume_attacking;
    config.resume_priming = resume_priming;
    config.resume_anchoring = resume_anchoring;
    config.purerace_benchmark = purerace.get();
    config.attacking_benchmark = attacking.get();
    config.priming_benchmark = priming.get();
    config.anchoring_benchmark = anchoring.get();
    config.race_benchmark = race.get();
    return run_released(orvane::td_train_gameplan, config);
}

TDTrainResult td_train_gameplan_pair(int n_games, float alpha, const std::vector<int>& hidden_sizes, float eps,
                                     uint32_t seed, int benchmark_interval, const std::string& model_name,
                                     const std::string& models_dir, const std::vector<std::string>& resume_paths,
                                     const py::list& benchmarks, const std::vector<int>& canonical_map) {
    // hidden_sizes must have exactly N_PAIR_SLOTS entries, and the std::copy below relies on that.
    if (hidden_sizes.size() != N_PAIR_SLOTS)
        throw std::runtime_error("hidden_sizes must have " + std::to_string(N_PAIR_SLOTS) + " elements");
    GamePlanPairTDTrainConfig config;
    set_run_settings(config, n_games, alpha, eps, seed, benchmark_interval, model_name, models_dir);
    std::copy(hidden_sizes.begin(), hidden_sizes.end(), config.hidden_sizes.begin());
    // A shorter list leaves the remaining slots at their config defaults, and entries past
    // N_PAIR_SLOTS are ignored.
    for (std::size_t i = 0; i < resume_paths.size() && i < N_PAIR_SLOTS; ++i) config.resume_paths[i] = resume_paths[i];
    // An empty map keeps the config's own canonical_map; otherwise it must have exactly
    // N_PAIR_SLOTS entries.
    if (!canonical_map.empty()) {
        if (canonical_map.size() != N_PAIR_SLOTS)
            throw std::runtime_error("canonical_map must have " + std::to_string(N_PAIR_SLOTS) + " elements");
        std::copy(canonical_map.begin(), canonical_map.end(), config.canonical_map.begin());
    }
    // copies owns every copied set for the run, because config.benchmarks holds only raw pointers
    // into it.
    std::array<std::shared_ptr<const ScenarioList>, N_PAIR_SLOTS> copies;
    for (std::size_t i = 0; i < N_PAIR_SLOTS && i < benchmarks.size(); ++i) {
        const py::handle entry = benchmarks[i];
        if (entry.is_none()) continue;
        // A list entry that is neither None nor a ScenarioSet makes the pybind11 cast throw.
        copies[i] = copy_scenarios(entry.cast<ScenarioSetArg>());
        config.benchmarks[i] = copies[i].get();
    }
    return run_released(orvane::td_train_gameplan_pair, config);
}

py::dict supervised_train(const BoardArray& boards, const FloatArray& targets, const std::string& weights_path,
                          int n_hidden, int n_inputs, float alpha, int epochs, int batch_size, uint32_t seed,
                          int print_interval, const std::string& save_path, const ScenarioSetArg& benchmark_scenarios) {
    // Every argument is checked before any network is built or loaded, so bad input fails without
    // side effects.
    const py::ssize_t n = sample_count(checked_board_rows(boards, targets));
    if (n_inputs != TESAURO_INPUTS && n_inputs != EXTENDED_INPUTS)
        throw std::invalid_argument("n_inputs must be 196 or 244");
    if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
    if (print_interval < 1) throw std::invalid_argument("print_interval must be at least 1");
    check_output_directory(save_path, "save_path");

    // Used when the size check passes but loading itself fails.
    const auto load_failure = [&] { return std::runtime_error("Failed to load weights: " + weights_path); };
    // The file's size is checked against n_hidden and n_inputs first, and the error message
    // carries weight_file_note's explanation.
    if (!weights_path.empty() && !NeuralNetwork::weight_file_fits(weights_path, n_hidden, n_inputs))
        throw std::runtime_error("Failed to load weights: " + weights_path +
                                 weight_file_note(weights_path, n_hidden, n_inputs));
    auto nn = std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.1f, seed);
    if (!weights_path.empty() && !nn->load_weights(weights_path)) throw load_failure();
    const std::vector<float> inputs = encode_rows(boards, n, n_inputs);
    const std::unique_ptr<Strategy> strategy = scoring_strategy(nn, n_hidden, seed);
    const auto scenarios = copy_scenarios(benchmark_scenarios);
    if (scenarios) check_scenarios(*scenarios);

    // nn, strategy, inputs and scenarios are locals that stay alive until the loop returns.
    const SupervisedOutcome outcome = run_interruptible([&] {
        return supervised_epochs(*nn, *strategy, inputs, targets.data(), static_cast<std::size_t>(n), scenarios.get(),
                                 alpha, epochs, batch_size, seed, print_interval, save_path);
    });

    py::dict result;
    // 1e9 means no epoch produced a benchmark score.
    result["best_score"] = outcome.best_score;
    // Reports the requested epoch count.
    result["epochs"] = epochs;
    // Read while the result is built, so the time to take the lock back counts.
    result["total_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - outcome.start).count();
    if (!save_path.empty()) {
        result["weights_path"] = save_path;
        // Named whenever save_path is set, though the best copy is written only after some epoch
        // produced a score.
        result["best_weights_path"] = save_path + ".best";
    }
    return result;
}

py::dict cuda_supervised_train(const BoardArray& boards, const FloatArray& targets, const std::string& weights_path,
                               int n_hidden, int n_inputs, float alpha, int epochs, int batch_size, uint32_t seed,
                               int print_interval, const std::string& save_path,
                               const ScenarioSetArg& benchmark_scenarios, const py::object& sample_weights,
                               const std::string& label) {
    // Unlike supervised_train, only n_inputs below 196 is rejected here; widths other than 244 get
    // the zero-padded 196-input encoding.
    const py::ssize_t n = checked_board_rows(boards, targets);
    const SampleWeights weights = sample_weights_of(sample_weights, n);
    if (n_inputs < TESAURO_INPUTS) throw std::invalid_argument("n_inputs must be at least 196");
    const std::vector<float> inputs = encode_rows(boards, n, n_inputs);

    std::cout << "Pre-encoded " << n << " positions (" << n_inputs << " inputs each)" << "  hidden=" << n_hidden
              << "  alpha=" << std::defaultfloat << std::setprecision(6) << double(alpha) << "  batch=" << batch_size
              << "  seed=" << seed;
    if (!label.empty()) std::cout << "  [" << label << "]";
    if (weights.data) std::cout << "  (sample weights enabled)";
    std::cout << std::endl;

    SupervisedTrainConfig config =
        gpu_config(n_hidden, n_inputs, alpha, epochs, batch_size, seed, weights_path, save_path, print_interval);
    // inputs is a local vector and targets is the caller's array, and both outlive the GPU run,
    // which finishes inside run_gpu_trainer.
    config.inputs = inputs.data();
    config.targets = targets.data();
    config.sample_weights = weights.data;
    config.n_samples = sample_count(n);
    const auto scenarios = copy_scenarios(benchmark_scenarios);
    config.benchmark_scenarios = scenarios.get();
    return run_gpu_trainer(config);
}

// inputs are used as given without encoding, and the trailing label argument is ignored.
py::dict cuda_supervised_train_preencoded(const FloatArray& inputs, const FloatArray& targets,
                                          const std::string& weights_path, int n_hidden, int n_inputs, float alpha,
                                          int epochs, int batch_size, uint32_t seed, int print_interval,
                                          const std::string& save_path, const ScenarioSetArg& benchmark_scenarios,
                                          const py::object& sample_weights, const std::string&) {
    if (inputs.ndim() != 2) throw std::runtime_error("inputs must be 2D array [N, n_inputs]");
    if (targets.ndim() != 2 || targets.shape(1) != 5) throw std::runtime_error("targets must be shape [N, 5]");
    // Checked against n_inputs so the GPU trainer reads rows of the width it was configured for.
    if (inputs.shape(1) != n_inputs) throw std::runtime_error("inputs dim 1 must match n_inputs");
    if (inputs.shape(0) != targets.shape(0)) throw std::runtime_error("inputs and targets must have same N");
    const py::ssize_t n = inputs.shape(0);
    const SampleWeights weights = sample_weights_of(sample_weights, n);

    SupervisedTrainConfig config =
        gpu_config(n_hidden, n_inputs, alpha, epochs, batch_size, seed, weights_path, save_path, print_interval);
    config.inputs = inputs.data();
    config.targets = targets.data();
    config.sample_weights = weights.data;
    config.n_samples = sample_count(n);
    const auto scenarios = copy_scenarios(benchmark_scenarios);
    config.benchmark_scenarios = scenarios.get();
    return run_gpu_trainer(config);
}

void register_training_records(py::module_& m) {
    // Read-only views of the C++ training records.
    py::class_<TrainingHistoryEntry>(m, "TrainingHistoryEntry")
        .def_readonly("game_number", &TrainingHistoryEntry::game_number)
        .def_readonly("contact_score", &TrainingHistoryEntry::contact_score)
        .def_readonly("elapsed_seconds", &TrainingHistoryEntry::elapsed_seconds);

    py::class_<TDTrainResult>(m, "TDTrainResult")
        .def_readonly("games_played", &TDTrainResult::games_played)
        .def_readonly("total_seconds", &TDTrainResult::total_seconds)
        .def_property_readonly("history", [](py::object self) {
            const auto& result = self.cast<const TDTrainResult&>();
            py::list out;
            for (const TrainingHistoryEntry& entry : result.history)
                out.append(py::cast(&entry, py::return_value_policy::reference_internal, self));
            return out;
        });
}

}  // namespace orvane::training_bindings
