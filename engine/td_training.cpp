/*
 * Holds the helpers the TD trainers share: run checks, board encoding chosen by a network's input
 * count, terminal targets and outcome tallies, and Checkpoints, which times the run, appends
 * history to the caller's result and rewrites the CSV atomically. Each print piece sets cout's
 * precision for its own output, so callers use them in line order: start, score, shares, outcome,
 * end. A score of -1 means no benchmark was run.
 */
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "atomic_file.h"
#include "batch_scoring.h"
#include "td_common.h"

namespace orvane {

// Equity from the five outputs: p = {0.6, 0.2, 0.05, 0.1, 0.02} gives 0.2 + 0.25 - 0.12 = 0.33.
// The result is the mean absolute error times 1000, or -1 for an empty list.
double reference_equity_error(const Strategy& strategy, const BenchTargetList& entries) {
    if (entries.empty()) return -1.0;
    double sum = 0.0;
    for (const BenchTarget& entry : entries) {
        const Probs p = strategy.evaluate_probs(entry.board, false);
        const double equity = 2.0 * double(p[0]) - 1.0 + double(p[1]) + double(p[2]) - double(p[3]) - double(p[4]);
        sum += std::fabs(equity - double(entry.target));
    }
    return sum / double(entries.size()) * 1000.0;
}

// Returns commit's result; Checkpoints::write_history turns false into an exception.
bool write_history_csv(const std::vector<TrainingHistoryEntry>& history, const std::string& path) {
    // Formatted in a fresh stream, so the numbers read as a new file's would.
    std::ostringstream text;
    text << "game,contact_score,elapsed_seconds\n";
    for (const TrainingHistoryEntry& e : history)
        text << e.game_number << ',' << e.contact_score << ',' << e.elapsed_seconds << '\n';
    const std::string bytes = text.str();
    AtomicFile file(path);
    file.write(bytes.data(), bytes.size());
    return file.commit();
}

namespace td_detail {

namespace {

// Every output file is the name plus a suffix inside models_dir: a name that
// climbs out of the folder or is cut short at a NUL would write elsewhere, or
// make two outputs one file.
void check_model_name(const std::string& name) {
    if (name.empty()) throw std::invalid_argument("model_name must not be empty");
    if (name == "." || name == ".." || name.find('/') != std::string::npos || !is_file_path(name))
        throw std::invalid_argument("model_name must be a plain file name (no '/', NUL, '.' or '..')");
}

}  // namespace

// With the error_code overload, a failed filesystem query counts as "not a directory" and does not
// throw filesystem_error.
void check_run_settings(int32_t benchmark_interval, const std::string& models_dir,
                        const std::string& model_name) {
    if (benchmark_interval < 1) throw std::invalid_argument("benchmark_interval must be at least 1");
    check_model_name(model_name);
    if (models_dir.empty()) throw std::invalid_argument("models_dir must not be empty");
    if (!is_file_path(models_dir)) throw std::invalid_argument("models_dir must not contain a NUL character");
    std::error_code ec;
    if (!std::filesystem::is_directory(models_dir, ec))
        throw std::invalid_argument("models_dir is not an existing directory: " + models_dir);
}

// A null list means no benchmark and passes.
void check_benchmark(const ScenarioList* scenarios) {
    if (scenarios) check_scenarios(*scenarios);
}

std::string output_prefix(const std::string& models_dir, const std::string& model_name) {
    return models_dir + "/" + model_name;
}

namespace {

// Any input count other than EXTENDED_INPUTS is encoded as Tesauro 196.
Encoding encoding_of(const NeuralNetwork& nn) {
    return nn.n_inputs() == EXTENDED_INPUTS ? Encoding::EXTENDED_244 : Encoding::TESAURO_196;
}

}  // namespace

// Needs a non-const network because it records gradients for the update that follows.
Probs forward_for_update(NeuralNetwork& nn, const Board& board) {
    ExtendedInputs inputs{};
    encode_board(encoding_of(nn), board, inputs.data());
    return nn.forward_with_gradients(inputs.data());
}

Probs forward_plain(const NeuralNetwork& nn, const Board& board) {
    ExtendedInputs inputs{};
    encode_board(encoding_of(nn), board, inputs.data());
    return nn.forward(inputs.data());
}

// Under reference_equity_error's formula these give equity -1, -2, -3 for results 1, 2, 3, and +1,
// +2, +3 for -1, -2, -3. Any other result gives 0.
Probs terminal_target(int result) {
    switch (result) {
        case 1: return {0, 0, 0, 0, 0};
        case 2: return {0, 0, 0, 1, 0};
        case 3: return {0, 0, 0, 1, 1};
        case -1: return {1, 0, 0, 0, 0};
        case -2: return {1, 1, 0, 0, 0};
        case -3: return {1, 1, 1, 0, 0};
        default: return {0.5f, 0, 0, 0, 0};
    }
}

// The sign is dropped, so wins and losses of one size count together; other magnitudes only count
// as a game.
void IntervalTally::record(int result) {
    ++games;
    switch (result < 0 ? -result : result) {
        case 1: ++singles; break;
        case 2: ++gammons; break;
        case 3: ++backgammons; break;
        default: break;
    }
}

// Summed in 64 bits so large counts cannot overflow; {1, 1, 2} gives 25, 25, 50, and all zeros
// when nothing was counted.
std::vector<double> update_shares(const std::vector<int32_t>& counts) {
    int64_t total = 0;
    for (int32_t c : counts) total += c;
    std::vector<double> shares(counts.size(), 0.0);
    if (total < 1) return shares;
    const double scale = 100.0 / double(total);
    for (std::size_t i = 0; i < counts.size(); ++i) shares[i] = double(counts[i]) * scale;
    return shares;
}

Checkpoints::Checkpoints(const std::string& models_dir, const std::string& model_name, TDTrainResult& result)
    : start_(Clock::now()), prefix_(output_prefix(models_dir, model_name)), result_(result) {
    // Clears the caller's result so nothing from an earlier run is carried over.
    result_ = TDTrainResult{};
}

double Checkpoints::elapsed() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
    return double(ns) * 1e-9;
}

void Checkpoints::add_history(int32_t game, double headline, double elapsed) {
    result_.history.push_back({game, headline, elapsed});
}

void Checkpoints::write_history() const {
    const std::string path = prefix_ + ".history.csv";
    if (!write_history_csv(result_.history, path)) throw std::runtime_error("Failed to save history: " + path);
}

// Negative scores (no benchmark) are refused, and the negated comparison also refuses NaN. Each
// accepted score becomes the bar the next must beat strictly.
bool Checkpoints::new_best(double score, int32_t game) {
    if (score < 0.0 || !(score < best_) || game <= 0) return false;
    best_ = score;
    return true;
}

// Records the configured game count, not a counted one.
void Checkpoints::finish(int32_t n_games) {
    result_.games_played = n_games;
    result_.total_seconds = elapsed();
}

// Leaves std::fixed and precision 2 on cout for the score printed next.
void print_line_start(int32_t game, int width) {
    std::cout << "Game " << std::right << std::setw(width) << game << std::fixed << std::setprecision(2);
}

// An empty interval prints nothing, avoiding a division by zero.
void print_outcome(const IntervalTally& t) {
    if (t.games <= 0) return;
    const double n = double(t.games);
    std::cout << std::setprecision(1) << "  out: s=" << double(t.singles) * 100.0 / n
              << "% g=" << double(t.gammons) * 100.0 / n << "% b=" << double(t.backgammons) * 100.0 / n << "%";
}

void print_line_end(double elapsed, bool final_checkpoint) {
    std::cout << "  time=" << std::setprecision(1) << elapsed << "s";
    if (final_checkpoint) std::cout << "  (final)";
    std::cout << std::endl;
}

// Precision 0, with fixed still set, prints whole percentages.
void print_update_shares(const std::vector<double>& shares, const char* const* labels) {
    std::cout << std::setprecision(0);
    for (std::size_t i = 0; i < shares.size(); ++i) std::cout << labels[i] << shares[i];
}

// -1 without scenarios, 0 when scoring counted none, otherwise the mean error times 1000.
double benchmark_score(const Strategy& strategy, const ScenarioList* scenarios, int n_threads) {
    if (!scenarios || scenarios->empty()) return -1.0;
    const BenchmarkResult r = score_benchmarks(strategy, *scenarios, n_threads);
    return r.count > 0 ? r.total_error / double(r.count) * 1000.0 : 0.0;
}

void check_start_board(const Board& board, const std::string& what) {
    if (!is_playable(board))
        throw std::invalid_argument(what + " must hold 1 to 15 checkers of each side and no negative bar count");
}

void refuse_diverged(const NeuralNetwork& nn, const std::string& name, int32_t game) {
    if (nn.weights_finite()) return;
    // An empty name reads "the network"; otherwise, for example, "the race network" at "game 500".
    throw diverged_error(name.empty() ? "the network" : "the " + name + " network", "game " + std::to_string(game));
}

void resume_network(NeuralNetwork& nn, const std::string& path, const std::string& message) {
    if (path.empty()) return;
    if (!nn.load_weights(path))
        throw std::runtime_error(message + path + weight_file_note(path, nn.n_hidden(), nn.n_inputs()));
}

}  // namespace td_detail
}  // namespace orvane
