#pragma once
// Monte Carlo rollouts: a position is judged by playing many trials of the
// game from it on dice prepared in advance, with the luck of every roll taken
// out (variance reduction), optional truncation, the first two moves of all
// trials decided once per roll, and cube decisions by two-branch cubeful
// trials.
//
// A rollout of a position after a move answers from the view of the side that
// made the move. Rollouts are reproducible: all dice come from the strategy's
// seed before any trial runs, and the per-trial results are summed in trial
// order whatever thread played them.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "board.h"
#include "cube.h"
#include "move_filter.h"
#include "multiply_strategy.h"
#include "pos_cache.h"
#include "probs.h"
#include "rollout_cell.h"
#include "strategy.h"

namespace orvane {

class BearoffDB;

// Strength of one kind of decision inside trials.
struct TrialEvalConfig {
    int32_t ply = 0;             // 0 or below: the default depth of the decision
    int32_t rollout_trials = 0;  // above 0: decide by a nested rollout of this many trials
    int32_t rollout_depth = 5;   // truncation depth of that nested rollout
    int32_t rollout_ply = 1;     // decision ply of that nested rollout

    TrialEvalConfig() = default;
    TrialEvalConfig(int32_t ply_, int32_t rollout_trials_ = 0, int32_t rollout_depth_ = 5,
                    int32_t rollout_ply_ = 1)
        : ply(ply_), rollout_trials(rollout_trials_), rollout_depth(rollout_depth_),
          rollout_ply(rollout_ply_) {}

    bool is_set() const { return ply > 0 || rollout_trials > 0; }
    bool is_rollout() const { return rollout_trials > 0; }
    bool operator==(const TrialEvalConfig&) const = default;
};

struct RolloutConfig {
    int32_t n_trials = 36;
    int32_t truncation_depth = 7;  // 0 or below: play to the end
    int32_t decision_ply = 1;
    int32_t truncation_ply = -1;   // 0 or below: decision_ply
    bool enable_vr = true;
    bool parallelize_trials = false;
    MoveFilter filter{5, 0.08f};  // candidates rolled out by the rollout's own move choice
    int32_t n_threads = 0;        // 0 or below: automatic
    uint32_t seed = 42;
    int32_t late_ply = -1;
    int32_t late_threshold = 20;
    int32_t ultra_late_threshold = 2;
    bool cubeful_trial_moves = true;
    int32_t cubeful_late_threshold = 0;
    TrialEvalConfig checker;
    TrialEvalConfig checker_late;
    TrialEvalConfig cube;
    TrialEvalConfig cube_late;  // stored, consulted by no trial
    // Cancels the running rollout when the byte is non-zero. cancel() and
    // reset_cancel() point it at the strategy's own flag.
    std::atomic<uint8_t>* cancel_flag = nullptr;
    double target_se = 0.0;
    int32_t max_batches = 50;

    bool operator==(const RolloutConfig&) const = default;
};

struct RolloutResult {
    double equity = 0.0;
    double std_error = 0.0;
    std::array<float, 5> mean_probs{};
    std::array<float, 5> prob_std_errors{};
    double scalar_vr_equity = 0.0;
    double scalar_vr_se = 0.0;
};

// One trial, from the view of the trial's root side, luck subtracted.
struct TrialResult {
    Probs probs{};
    double equity = 0.0;
    double scalar_vr_equity = 0.0;  // always equal to equity
};

// One cube state carried through a cubeful trial.
struct CubefulBranch {
    CubeInfo cube;              // seen by the side on roll at the current ply
    int32_t start_cube_value = 1;
    double luck = 0.0;          // root side's view
    bool finished = false;
    double value = 0.0;         // money: points per starting cube; match: root side's MWC
};

struct RolloutCubeDecision {
    double equity_nd = 0.0;
    double equity_nd_se = 0.0;
    double equity_dt = 0.0;
    double equity_dt_se = 0.0;
    double cubeless_equity = 0.0;
    double cubeless_se = 0.0;
    std::array<float, 5> mean_probs{};
    std::array<float, 5> prob_std_errors{};
    double scalar_vr_equity = 0.0;
    double scalar_vr_se = 0.0;
    int32_t n_batches = 0;
    int64_t total_trials = 0;
    bool target_reached = false;
};

struct CubefulRolloutResult {
    double cubeful_equity = 0.0;
    double cubeful_se = 0.0;
    double equity = 0.0;
    double std_error = 0.0;
    std::array<float, 5> mean_probs{};
    std::array<float, 5> prob_std_errors{};
    double scalar_vr_equity = 0.0;
    double scalar_vr_se = 0.0;
};

class RolloutCancelled : public std::runtime_error {
public:
    RolloutCancelled() : std::runtime_error("Rollout cancelled") {}
};

// (done, total), called from worker threads, possibly at once and out of order.
using ProgressCallback = std::function<void(int, int)>;

// A money cube that can never be turned: cubeful rankings under it are
// cubeless rankings.
inline constexpr CubeInfo NO_DOUBLE_CUBE{1, CubeOwner::CENTERED, 0, 0, false, -1.0f, false, false, 1};

// Clears the gammon and backgammon chances the board rules out; board and
// probabilities seen by the same side.
inline void zero_impossible_outcomes(Probs& probs, const Board& board) {
    clean_impossible_gammons(board, probs);
}

// Exact probabilities of a finished game, from the mover's view.
inline Probs terminal_probs(GameResult result) { return finished_game_probs(result); }

class RolloutStrategy : public Strategy {
public:
    using DiceRoll = MultiPlyStrategy::DiceRoll;
    using DicePair = std::pair<int32_t, int32_t>;
    using DiceSequence = std::vector<DicePair>;

    // The 21 distinct rolls: doubles 1-1..6-6 (weight 1), then 1-2..5-6 (weight 2).
    static const std::array<DiceRoll, 21>& ALL_ROLLS;

    static constexpr MoveFilter TRIAL_MOVE_FILTER{2, 0.03f};
    static constexpr uint32_t BATCH_SEED_STEP = 0x9E3779B9u;

    // Stratification permutations: perm[k][l] permutes 0..35 for level k and
    // roll position l.
    struct PerArray {
        static constexpr int LEVELS = 6;
        static constexpr int POSITIONS = 128;
        uint8_t perm[LEVELS][POSITIONS][36];
        bool seeded = false;
        uint32_t seeded_with = 0;
        void init(uint32_t seed);
    };

    // First move of every trial, per roll index.
    struct Move0Cache {
        std::array<std::atomic<int32_t>, 21> state{};  // 0 empty, 1 being filled, 2 ready
        std::array<Board, 21> board{};
    };

    // Everything the trials need about the position after each first move;
    // from the view of the side on roll at the second move (the replier).
    struct Move1Cache {
        struct Entry {
            bool is_race = false;
            float cube_x = 0.0f;
            Probs probs{};
            std::array<Probs, 21> reply_probs{};
            std::array<int32_t, 21> reply_index{};
            std::array<double, 5> mean_probs{};
            double mean_equity = 0.0;
            std::array<Board, 21> reply_board{};
            std::array<Probs, 21> reply_board_probs{};
        };
        std::array<std::atomic<int32_t>, 21> state{};
        std::array<Entry, 21> entries{};
        std::array<std::atomic<int32_t>, 21> cube_state{};
        std::array<uint8_t, 21> cube_mask{};
        std::array<std::array<uint64_t, 2>, 21> cube_key{};
        std::array<std::array<CubeDecision, 2>, 21> cube_verdict{};
    };

    // The dice of every trial, for the seed, trial count and trial length
    // they were made for.
    struct Dice {
        uint32_t seed = 0;
        int max_moves = 0;
        std::vector<DiceSequence> trials;
        bool fit(uint32_t s, int n, int m) const { return seed == s && max_moves == m && trials.size() == size_t(n); }
    };

    // Everything a rollout reads of the strategy's settings. A setter
    // publishes a new snapshot; a rollout takes the current one when it starts
    // and keeps it to its end, so settings changed meanwhile on another thread
    // never mix into its trials, and nothing it holds is freed under it.
    struct Settings {
        RolloutConfig config;  // cancel_flag: see cancel()
        std::shared_ptr<Strategy> base;
        std::shared_ptr<Strategy> bearoff_strategy;  // over the base while a loaded database is attached
        const BearoffDB* bearoff_db = nullptr;
        std::shared_ptr<const BearoffDB> bearoff_owner;  // keeps bearoff_db alive when attached by its owner
        uint64_t bearoff_content = 0;                    // the database's contents these settings were made for
        std::shared_ptr<Strategy> move_filter;  // reply pre-filter of the searches inside trials
        std::shared_ptr<Strategy> checker;
        std::shared_ptr<Strategy> late_checker;  // may be the same object as checker
        std::shared_ptr<Strategy> truncation;
        std::shared_ptr<RolloutStrategy> cube_rollout;
        TrialEvalConfig cube_eval{0, 0, 5, 1};
        int effective_truncation_ply = 1;
        bool enable_vr = true;
        int64_t base_identity = 0;  // the base's evaluation identity these settings were made for
        int64_t eval_identity = 0;  // the strategy's evaluation identity while these settings are in force

        // Evaluates positions inside trials: the bearoff wrapper when one
        // exists, else the base.
        const Strategy& eval() const { return bearoff_strategy ? *bearoff_strategy : *base; }
    };
    using SettingsRef = std::shared_ptr<const Settings>;

    // The position table the workers of a rollout share, with the fork
    // generation it was made in.
    struct SharedTable {
        SharedPosCache cache;
        uint64_t made_in = fork_generation();
    };

    RolloutStrategy(std::shared_ptr<Strategy> base, RolloutConfig config);
    RolloutStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter_strategy,
                    RolloutConfig config);
    ~RolloutStrategy() override;
    RolloutStrategy(const RolloutStrategy&) = delete;
    RolloutStrategy& operator=(const RolloutStrategy&) = delete;

    // ---- Strategy operations ----
    double evaluate(const Board& board, bool is_race) const override;
    Probs evaluate_probs(const Board& board, bool is_race) const override;
    Probs evaluate_probs(const Board& board, const Board& pre_move_board) const override;
    int best_move_index(const Boards& boards, bool is_race) const override;
    int best_move_index(const Boards& boards, const Board& pre_move_board) const override;
    int best_move_index_cubeful(const Boards& boards, const Board& pre_move_board, const CubeInfo& cube,
                                float cube_x) const override;
    void best_move_index_cubeful_multi(const Boards& boards, const Board& pre_move_board,
                                       const CubeInfo* cubes, int n, float cube_x,
                                       int* out) const override;

    // ---- Settings ----
    // Any thread, also while rollouts run: each running rollout goes on with
    // the settings it started with. A setter that changes what rollouts
    // compute renews the evaluation identity.
    void set_move_filter(std::shared_ptr<Strategy> filter);
    void set_bearoff_db(const BearoffDB* db);
    // Also keeps the database alive while it is attached, and while a
    // rollout that started with it runs.
    void set_bearoff_db(std::shared_ptr<const BearoffDB> db);
    void set_seed(uint32_t seed);
    // Takes every field but cancel_flag; the trial strategies stay as built.
    void set_config(const RolloutConfig& config);
    // The settings in force, cancel_flag included.
    RolloutConfig config() const;
    // A record for editing the settings in place, field by field (the Python
    // view of the settings does): it follows every setter, and edits take
    // effect with commit_draft_config(). Not for concurrent use.
    RolloutConfig& draft_config() { return draft_; }
    void commit_draft_config() { set_config(draft_); }
    // The settings in force; new ones first when the attached database's
    // contents or the base's identity changed since they were made.
    SettingsRef settings() const;
    // The identity of the settings in force (see settings()): renewed by every
    // setter that changes what rollouts compute, and whenever the attached
    // database's contents or the base's identity change.
    int64_t eval_identity() const override;
    // A copy of this strategy that keeps the settings in force now for its
    // whole life and reports their identity, so that a call evaluating many
    // times, on any thread, sees one set of settings. It shares this
    // strategy's dice, position table and cancel flag (cancel() here stops a
    // call using the copy); its own setters and cancel() throw
    // std::logic_error. It must not outlive this strategy.
    std::shared_ptr<RolloutStrategy> pinned() const;
    // Empties the shared position cache (a running rollout keeps the table it
    // started with, freed when the last one ends) and the calling thread's
    // search and cubeful caches.
    void clear_internal_caches() const;
    void cancel();
    void reset_cancel();
    bool is_cancelled() const;
    int rollout_thread_count(int n) const;

    const std::shared_ptr<Strategy>& base() const { return base_; }
    std::shared_ptr<Strategy> checker_strategy() const { return settings()->checker; }
    std::shared_ptr<Strategy> late_checker_strategy() const { return settings()->late_checker; }
    std::shared_ptr<Strategy> truncation_strategy() const { return settings()->truncation; }
    std::shared_ptr<Strategy> bearoff_strategy() const { return settings()->bearoff_strategy; }
    std::shared_ptr<RolloutStrategy> cube_rollout() const { return settings()->cube_rollout; }
    std::shared_ptr<Strategy> move_filter() const { return settings()->move_filter; }
    const BearoffDB* bearoff_db() const { return settings()->bearoff_db; }
    TrialEvalConfig cube_eval() const { return settings()->cube_eval; }
    int effective_truncation_ply() const { return settings()->effective_truncation_ply; }
    bool has_shared_cache() const { return home().shared_cache_.load() != nullptr; }
    // Whether the shared cache's slot table exists: only a trial that searched
    // deeper than 1 ply on several threads makes it.
    bool shared_cache_allocated() const {
        const auto t = home().shared_cache_.load();
        return t && t->cache.allocated();
    }
    // Slots the shared cache has filled or claimed since it was last emptied.
    uint64_t shared_cache_inserts() const {
        const auto t = home().shared_cache_.load();
        return t ? t->cache.inserts.load() : 0;
    }
    // The dice held for later rollouts; null when none are.
    std::shared_ptr<const Dice> stratified_dice() const { return home().dice_.load(); }

    // ---- Dice ----
    static void generate_stratified_dice(int n_trials, int max_moves, uint32_t seed,
                                         std::vector<DiceSequence>& out);
    // Rolls per trial for a truncation depth: depth + 10 when truncating, else 200.
    static int max_trial_moves(int truncation_depth);

    // ---- Driver ----
    RolloutResult rollout_position(const Board& board, ProgressCallback progress = {}) const;
    RolloutResult run_trials_parallel(const Board& board, ProgressCallback progress = {}) const;

    // ---- Cube decisions ----
    RolloutCubeDecision cubeful_cube_decision(const Board& board, const CubeInfo& cube,
                                              ProgressCallback progress = {}) const;
    RolloutCubeDecision cubeful_cube_decision_batched(const Board& board, const CubeInfo& cube,
                                                      ProgressCallback progress = {}) const;
    CubefulRolloutResult cubeful_rollout_position(const Board& board, const CubeInfo& cube,
                                                  ProgressCallback progress = {}) const;

    // ---- First-move caches and trials, on one snapshot of the settings ----
    void prefill_move0_cache(const Settings& s, const Board& root, Move0Cache& cache, int n_threads,
                             SharedPosCache* shared, const CubeInfo* cubes, int n) const;
    void prefill_move1_cache(const Settings& s, const Move0Cache& move0, Move1Cache& cache, int n_threads,
                             SharedPosCache* shared, const CubeInfo* cubes, int n) const;
    void populate_move1_cache_entry(const Settings& s, const Move0Cache& move0, int roll_index,
                                    Move1Cache::Entry& entry, const CubeInfo* cubes, int n) const;
    Probs best_move_probs_for_candidates(const Settings& s, const Board& pre, const Boards& candidates,
                                         const Strategy& mover, int32_t* index_out, const CubeInfo* cubes, int n,
                                         float cube_x) const;
    Probs best_move_probs(const Settings& s, const Board& board, int die1, int die2, const Strategy& mover) const;
    TrialResult run_trial_unified(const Settings& s, const Board& board, bool flip_first, CubefulBranch* branches,
                                  int n_branches, const DicePair* dice, int n_dice, Move0Cache* move0,
                                  Move1Cache* move1) const;

private:
    // The pinned copy of `source` holding `held`.
    RolloutStrategy(const RolloutStrategy& source, SettingsRef held);
    // The strategy that owns the dice, the position table and the cancel
    // flag: the source of a pinned copy, else this one.
    const RolloutStrategy& home() const { return source_ ? *source_ : *this; }
    // Trial strategies, cube strength and truncation of `config` over the
    // base, with the given reply pre-filter and bearoff database attached.
    void build_trial_strategies(Settings& s, const std::shared_ptr<Strategy>& filter) const;
    std::shared_ptr<Strategy> make_trial_strategy(const TrialEvalConfig& tec, int default_ply,
                                                  const std::shared_ptr<Strategy>& filter) const;
    // Publishes `change` applied to a copy of the current settings; when it
    // changes what rollouts compute, renews the evaluation identity.
    template <class Change>
    void update_settings(Change&& change);
    void attach_bearoff_db(const BearoffDB* db, std::shared_ptr<const BearoffDB> owner);
    // Points `s` at the database as it is now, with trial strategies to match.
    void use_bearoff_db(Settings& s, const BearoffDB* db, std::shared_ptr<const BearoffDB> owner) const;
    // Whether `s` was made for the attached database's contents and the
    // base's identity as they are now.
    bool up_to_date(const Settings& s) const;
    // Publishes settings made anew for what changed outside the strategy:
    // the contents of the database attached now, the base's identity.
    void follow_outside_changes() const;
    void refuse_if_pinned() const;
    // The draft made anew from `config`, with the flag that cancels now.
    void resync_draft(const RolloutConfig& config) {
        draft_ = config;
        draft_.cancel_flag = cancel_flag_.load();
    }
    // The dice for the settings, made and kept for later rollouts when those
    // held do not fit.
    std::shared_ptr<const Dice> dice_for(const RolloutConfig& c) const;
    // The shared position cache for a rollout on several threads: made when
    // missing, replaced by an empty one once three quarters full or when it
    // was used by a process this one was forked from.
    std::shared_ptr<SharedTable> shared_cache_for_rollout() const;
    // The move strategy `mover` plays from pre among at least two candidates:
    // by cubeful equity under the first of the given cube states, else by its
    // own cubeless choice (an N-ply search through its cubeful choice with a
    // dead cube).
    int choose_move_index(const Settings& s, const Strategy& mover, const Board& pre, const Boards& candidates,
                          const CubeInfo* cubes, int n, float cube_x) const;
    // Per-roll step of the first-move prefill: the chosen board of roll i.
    Board first_move_board(const Settings& s, const Board& root, int roll_index, const CubeInfo* cubes, int n,
                           float cube_x) const;
    // Cube verdicts of the eligible branches at one ply of a cubeful trial.
    void cube_actions(const Settings& s, const Board& board, int ply, bool root_on_roll, bool match,
                      CubefulBranch* branches, int n_branches, const Move1Cache::Entry* entry, Move1Cache* move1,
                      int first_roll) const;
    // Runs trials 0..n-1: in order on the calling thread (threads 1), or in
    // chunks of 8 over the pool with the shared position cache attached,
    // polling the call's token between trials. Failures of the workers are
    // rethrown, and a stopped run throws CallInterrupted, after all workers
    // returned.
    void run_trials(int threads, int n, SharedPosCache* shared, const ProgressCallback& progress,
                    const std::function<void(int)>& trial) const;
    RolloutResult rollout_position(const Settings& s, const Board& board, const ProgressCallback& progress) const;
    RolloutResult run_trials_parallel(const Settings& s, const Board& board, const ProgressCallback& progress) const;
    CubefulRolloutResult cubeful_rollout_position(const Settings& s, const Board& board, const CubeInfo& cube,
                                                  const ProgressCallback& progress) const;
    RolloutCubeDecision cube_decision_impl(const Settings& s, const Board& board, const CubeInfo& c,
                                           const ProgressCallback& progress, bool batched) const;
    static int thread_count(const RolloutConfig& c, int n);

    std::atomic<uint8_t> cancelled_{0};
    // The byte that cancels; the own flag unless the constructor's config
    // named another, until cancel() or reset_cancel() points it back.
    std::atomic<std::atomic<uint8_t>*> cancel_flag_{&cancelled_};
    const std::shared_ptr<Strategy> base_;
    // The filter strategy given to the constructor, for rebuilding the trial
    // strategies; it lives on only inside them.
    const std::weak_ptr<Strategy> filter_strategy_;
    const RolloutConfig built_config_;  // what the trial strategies are built from
    SharedCell<const Settings> settings_;
    mutable SharedCell<const Dice> dice_;
    mutable SharedCell<SharedTable> shared_cache_;
    // One setter at a time; a rollout takes it only to follow new database
    // contents.
    ForkSafeLock setters_mutex_;
    RolloutConfig draft_;  // guarded by setters_mutex_ for setters
    const RolloutStrategy* const source_ = nullptr;  // set on a pinned copy only
    const SettingsRef held_;                          // a pinned copy's settings
};

}  // namespace orvane
