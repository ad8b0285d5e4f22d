#pragma once
// Temporal-difference self-play trainers. Each trainer plays games against
// itself, takes a TD(0) step after every move, and at fixed game counts
// scores its networks, prints a progress line, saves the weights and
// rewrites the history file "<models_dir>/<model_name>.history.csv".

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "benchmark.h"
#include "board.h"
#include "game_plan.h"
#include "play.h"

namespace orvane {

struct TrainingHistoryEntry {
    int32_t game_number = 0;
    double contact_score = 0.0;  // the trainer's headline score; -1 when there was nothing to score
    double elapsed_seconds = 0.0;
};

struct TDTrainResult {
    int32_t games_played = 0;
    double total_seconds = 0.0;
    std::vector<TrainingHistoryEntry> history;
};

// A post-move position (seen by the side that has just moved) with its
// reference cubeless equity for that side.
struct BenchTarget {
    Board board{};
    float target = 0.0f;
};
using ReferencePosition = BenchTarget;

// Benchmark lists are borrowed: null (or an empty list) means no benchmark.
using ScenarioList = std::vector<BenchmarkScenario>;
using BenchTargetList = std::vector<BenchTarget>;

struct TDTrainConfig {
    int32_t n_games = 5000;
    float alpha = 0.1f;
    int32_t n_hidden = 120;
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 1000;
    std::string model_name = "td_test";
    std::string models_dir = "models";
    std::string resume_from;
    const ScenarioList* scenarios = nullptr;
};

struct MultiTDTrainConfig {
    int32_t n_games = 5000;
    float alpha = 0.1f;
    int32_t n_hidden_contact = 120;
    int32_t n_hidden_crashed = 120;
    int32_t n_hidden_race = 80;
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 1000;
    std::string model_name = "td_multi";
    std::string models_dir = "models";
    std::string resume_contact;
    std::string resume_crashed;
    std::string resume_race;
    const ScenarioList* contact_benchmark = nullptr;
};

struct GamePlanTDTrainConfig {
    int32_t n_games = 5000;
    float alpha = 0.1f;
    int32_t n_hidden_purerace = 80;
    int32_t n_hidden_racing = 120;
    int32_t n_hidden_attacking = 120;
    int32_t n_hidden_priming = 120;
    int32_t n_hidden_anchoring = 120;
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 1000;
    std::string model_name = "td_gameplan";
    std::string models_dir = "models";
    std::string resume_purerace;
    std::string resume_racing;
    std::string resume_attacking;
    std::string resume_priming;
    std::string resume_anchoring;
    const ScenarioList* purerace_benchmark = nullptr;
    const ScenarioList* attacking_benchmark = nullptr;
    const ScenarioList* priming_benchmark = nullptr;
    const ScenarioList* anchoring_benchmark = nullptr;
    const ScenarioList* race_benchmark = nullptr;
};

struct GamePlanPairTDTrainConfig {
    static constexpr int N_SLOTS = GAME_PLAN_PAIR_COUNT;

    int32_t n_games = 5000;
    float alpha = 0.1f;
    std::array<int32_t, N_SLOTS> hidden_sizes{};
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 1000;
    std::string model_name = "td_s7";
    std::string models_dir = "models";
    std::array<std::string, N_SLOTS> resume_paths{};
    std::array<const ScenarioList*, N_SLOTS> benchmarks{};
    // Slot i trains the network of slot canonical_map[i]; a slot is canonical
    // when it maps to itself. A slot may only share the network of a lower,
    // canonical slot, and slot 0 (196 inputs) shares with nobody.
    std::array<int32_t, N_SLOTS> canonical_map = identity_map();

    static constexpr std::array<int32_t, N_SLOTS> identity_map() {
        std::array<int32_t, N_SLOTS> map{};
        for (int i = 0; i < N_SLOTS; ++i) map[static_cast<std::size_t>(i)] = i;
        return map;
    }
};

struct ZorvekTDTrainConfig {
    int32_t n_games = 5000;
    float alpha = 0.1f;
    int32_t n_hidden = 400;
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 10000;
    std::string model_name = "td_zorvek";
    std::string models_dir = "models";
    std::string resume_from;
    Board start_board = STARTING_BOARD;
    const BenchTargetList* bench = nullptr;
};

struct BackgameTDTrainConfig {
    int32_t n_games = 5000;
    float alpha = 0.1f;
    int32_t n_hidden = 400;
    float eps = 0.1f;
    uint32_t seed = 42;
    int32_t benchmark_interval = 10000;
    std::string model_name = "td_s11_bg";
    std::string models_dir = "models";
    std::string resume_from;
    std::vector<Board> start_boards;
    bool randomize_first_mover = true;
    int32_t max_half_moves = 2000;
    int32_t ref_move_games = 0;
    int32_t boundary_extra_plies = 0;
    bool anchor_boundary = false;
    std::vector<std::string> ref_weight_paths;
    std::vector<int32_t> ref_hidden_sizes;
    int32_t ref_plies = 3;
    bool ref_parallel_evaluate = true;
    int32_t ref_threads = 0;
    const BenchTargetList* bench = nullptr;
};

// Every trainer refuses, before printing or writing anything, a checkpoint
// interval below 1, a model name that is not a plain file name (empty, ".",
// "..", or holding '/' or NUL), a models directory that is empty or does not
// exist, and a start board that is not playable (std::invalid_argument). A
// resume file that does not load is a std::runtime_error naming the network
// and the path. Every file is replaced whole or not at all; a weight, best
// copy or history file that cannot be written ends the run at once with a
// std::runtime_error naming it ("Failed to save weights: " or "Failed to save
// history: " and the path), leaving the files of the last good checkpoint.
TDTrainResult td_train(const TDTrainConfig& config);
TDTrainResult td_train_multi(const MultiTDTrainConfig& config);
TDTrainResult td_train_gameplan(const GamePlanTDTrainConfig& config);
TDTrainResult td_train_gameplan_pair(const GamePlanPairTDTrainConfig& config);
TDTrainResult td_train_zorvek(const ZorvekTDTrainConfig& config);
TDTrainResult td_train_backgame_truncated(const BackgameTDTrainConfig& config);

class Strategy;

// Mean |cubeless equity - target| x 1000 over the entries, -1 for none.
double reference_equity_error(const Strategy& strategy, const BenchTargetList& entries);

// Rewrites the whole file: a header line, then one line per entry. Returns
// false when the file cannot be written.
bool write_history_csv(const std::vector<TrainingHistoryEntry>& history, const std::string& path);

}  // namespace orvane
