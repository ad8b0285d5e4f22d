/*
 * Evaluates positions by Monte Carlo rollouts over stratified dice sequences made ahead of time,
 * on one thread or several. Settings are an immutable snapshot held in an atomic cell. Setters
 * copy it, change the copy and republish it under a lock, while each rollout reads one snapshot
 * and keeps it throughout. A pinned copy (source_ set) holds a single snapshot and refuses
 * setters; dice, the shared position table and the cancel flag are reached through home(). A
 * rollout takes dice from dice_for, attaches a shared table when it runs more than one thread,
 * prefills the first-move caches, lets run_trials hand out chunks of trials, and summarizes the
 * results stored by trial index. Choosing a move first screens the candidates with the base
 * strategy and then rolls out the survivors.
 */
#include "rollout.h"

#include <algorithm>
#include <numeric>
#include <thread>

#include "bearoff.h"
#include "bearoff_strategy.h"
#include "cubeful.h"
#include "rollout_detail.h"
#include "thread_pool.h"

namespace orvane {

using namespace rollout_detail;

// Shares MultiPlyStrategy's table of the 21 distinct rolls.
const std::array<RolloutStrategy::DiceRoll, 21>& RolloutStrategy::ALL_ROLLS = MultiPlyStrategy::ALL_ROLLS;

namespace {

// Trials a worker claims with each fetch_add on the shared counter.
constexpr int CHUNK = 8;
// Lies below any equity, so the first survivor's rollout always replaces it.
constexpr double NO_SCORE = -1e30;

// Every field but cancel_flag.
bool same_settings(RolloutConfig a, RolloutConfig b) {
    // Both are copies, so clearing the pointers leaves the caller's configs untouched.
    a.cancel_flag = b.cancel_flag = nullptr;
    return a == b;
}

int hardware_threads() {
    // hardware_concurrency returns 0 when the count is unknown; that case runs one thread.
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : int(h);
}

}  // namespace

// ---- Construction ----

RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base, RolloutConfig config)
    : RolloutStrategy(std::move(base), nullptr, config) {}

// Throws invalid_argument on a null base. Builds the first settings snapshot, and the dice too
// when n_trials is positive.
RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter_strategy,
                                 RolloutConfig config)
    : base_(std::move(base)), filter_strategy_(filter_strategy), built_config_(config) {
    if (!base_) throw std::invalid_argument("RolloutStrategy requires a base strategy");
    // Watching the own flag from the start means a cancel() racing a running
    // rollout only stores the byte, never the pointer the workers read.
    if (config.cancel_flag) cancel_flag_.store(config.cancel_flag);
    // The snapshot's config never keeps the cancel pointer; cancel_flag_ tracks it apart from the
    // settings.
    auto s = std::make_shared<Settings>();
    s->config = config;
    s->config.cancel_flag = nullptr;
    s->base = base_;
    s->base_identity = base_->eval_identity();
    s->eval_identity = Strategy::eval_identity();
    build_trial_strategies(*s, filter_strategy);
    resync_draft(s->config);
    const int max_moves = max_trial_moves(config.truncation_depth);
    if (config.n_trials > 0) {
        auto dice = std::make_shared<Dice>();
        dice->seed = config.seed;
        dice->max_moves = max_moves;
        generate_stratified_dice(config.n_trials, max_moves, config.seed, dice->trials);
        dice_.store(std::move(dice));
    }
    // With one thread no table is made here; shared_cache_for_rollout creates one if a later
    // config asks for more threads.
    if (thread_count(config, config.n_trials) > 1) shared_cache_.store(std::make_shared<SharedTable>());
    settings_.store(std::move(s));
}

// Setting source_ makes this a pinned copy: settings() returns held_ and every setter throws
// logic_error.
RolloutStrategy::RolloutStrategy(const RolloutStrategy& source, SettingsRef held)
    : Strategy(source),
      base_(source.base_),
      filter_strategy_(source.filter_strategy_),
      built_config_(source.built_config_),
      draft_(held->config),
      source_(&source),
      held_(std::move(held)) {}

RolloutStrategy::~RolloutStrategy() = default;

std::shared_ptr<RolloutStrategy> RolloutStrategy::pinned() const {
    return std::shared_ptr<RolloutStrategy>(new RolloutStrategy(home(), settings()));
}

// The late checker reuses the checker object only when neither is configured and both use the same
// ply; otherwise it gets its own strategy. A cube rollout is built only when cube_eval asks for
// rollout trials.
void RolloutStrategy::build_trial_strategies(Settings& s, const std::shared_ptr<Strategy>& filter) const {
    const RolloutConfig& config = built_config_;
    const int late = config.late_ply > 0 ? config.late_ply : config.decision_ply;
    s.checker = make_trial_strategy(config.checker, config.decision_ply, filter);
    if (config.checker_late.is_set()) {
        s.late_checker = make_trial_strategy(config.checker_late, late, filter);
    } else if (!config.checker.is_set() && late == config.decision_ply) {
        s.late_checker = s.checker;
    } else {
        s.late_checker = make_trial_strategy(config.checker, late, filter);
    }
    s.cube_eval = config.cube.is_set() ? config.cube : TrialEvalConfig{config.decision_ply, 0, 5, 1};
    s.cube_rollout.reset();
    if (s.cube_eval.rollout_trials > 0) {
        s.cube_rollout =
            std::static_pointer_cast<RolloutStrategy>(make_trial_strategy(s.cube_eval, config.decision_ply, filter));
    }
    s.truncation = base_;
    s.effective_truncation_ply = config.truncation_ply > 0 ? config.truncation_ply : config.decision_ply;
    s.enable_vr = config.enable_vr;

    // The reply pre-filter and the database reach every search and nested
    // rollout of the tree.
    const auto attach_db = [&s](auto& strategy) {
        if (s.bearoff_owner) strategy.set_bearoff_db(s.bearoff_owner);
        else if (s.bearoff_db) strategy.set_bearoff_db(s.bearoff_db);
    };
    // Only MultiPlyStrategy searches take the prefilter; nested rollouts take just the database.
    for (const auto* t : {&s.checker, &s.late_checker, &s.truncation}) {
        if (auto* mp = dynamic_cast<MultiPlyStrategy*>(t->get())) {
            if (s.move_filter) mp->set_prefilter(s.move_filter);
            attach_db(*mp);
        } else if (auto* ro = dynamic_cast<RolloutStrategy*>(t->get())) {
            attach_db(*ro);
        }
    }
    if (s.cube_rollout) attach_db(*s.cube_rollout);
}

// Positive rollout_trials give a nested single-threaded rollout. Otherwise the ply is tec.ply, or
// default_ply when that is 0. For example, tec.ply 0 with default 3 gives a 3-ply search, while
// default 1 returns base_ itself with no wrapper.
std::shared_ptr<Strategy> RolloutStrategy::make_trial_strategy(const TrialEvalConfig& tec, int default_ply,
                                                               const std::shared_ptr<Strategy>& filter) const {
    if (tec.rollout_trials > 0) {
        RolloutConfig nested;
        nested.n_trials = tec.rollout_trials;
        nested.truncation_depth = tec.rollout_depth;
        nested.decision_ply = tec.rollout_ply;
        nested.n_threads = 1;
        if (filter) return std::make_shared<RolloutStrategy>(base_, filter, nested);
        return std::make_shared<RolloutStrategy>(base_, nested);
    }
    const int ply = tec.ply > 0 ? tec.ply : default_ply;
    if (ply <= 1) return base_;
    if (filter)
        return std::make_shared<MultiPlyStrategy>(base_, filter, ply, TRIAL_MOVE_FILTER, false, false, 0);
    return std::make_shared<MultiPlyStrategy>(base_, ply, TRIAL_MOVE_FILTER, false, false, 0);
}

// ---- Settings ----

void RolloutStrategy::refuse_if_pinned() const {
    if (source_) throw std::logic_error("Rollout: a pinned copy takes no settings");
}

// Copy-on-write. change returns false to leave the published snapshot and its identity as they
// are.
template <class Change>
void RolloutStrategy::update_settings(Change&& change) {
    refuse_if_pinned();
    std::lock_guard<ForkSafeLock> lock(setters_mutex_);
    const SettingsRef current = settings_.load();
    // A setter of the parent may have been writing the draft when this
    // process was forked.
    if (setters_mutex_.took_over()) resync_draft(current->config);
    auto next = std::make_shared<Settings>(*current);
    if (!change(*next)) return;  // nothing changes
    // Only a change of the record touches the draft: a rollout following new
    // database contents must not write what Python may be editing.
    if (!same_settings(next->config, current->config)) resync_draft(next->config);
    // Renewed before the settings are published, so that nobody sees the new
    // settings under the old identity.
    renew_eval_identity();
    next->eval_identity = Strategy::eval_identity();
    settings_.store(std::move(next));
}

void RolloutStrategy::set_move_filter(std::shared_ptr<Strategy> filter) {
    update_settings([&](Settings& s) {
        if (s.move_filter == filter) return false;
        s.move_filter = std::move(filter);
        // New trial strategies: the running rollouts keep theirs unchanged.
        build_trial_strategies(s, filter_strategy_.lock());
        return true;
    });
}

void RolloutStrategy::set_bearoff_db(const BearoffDB* db) { attach_bearoff_db(db, nullptr); }

void RolloutStrategy::set_bearoff_db(std::shared_ptr<const BearoffDB> db) {
    const BearoffDB* plain = db.get();
    attach_bearoff_db(plain, std::move(db));
}

void RolloutStrategy::attach_bearoff_db(const BearoffDB* db, std::shared_ptr<const BearoffDB> owner) {
    update_settings([&](Settings& s) {
        const uint64_t content = db ? db->content_generation() : 0;
        // Comparing content_generation makes a reloaded database count as a change even at the
        // same address.
        if (s.bearoff_db == db && s.bearoff_content == content) {
            // The same database again: at most who keeps it alive changes.
            if (s.bearoff_owner == owner) return false;
            s.bearoff_owner = std::move(owner);
            return true;
        }
        use_bearoff_db(s, db, std::move(owner));
        return true;
    });
}

// A BearoffStrategy is made only for a loaded database. The trial strategies are rebuilt so that
// they pick the database up.
void RolloutStrategy::use_bearoff_db(Settings& s, const BearoffDB* db, std::shared_ptr<const BearoffDB> owner) const {
    s.bearoff_db = db;
    s.bearoff_owner = std::move(owner);
    s.bearoff_content = db ? db->content_generation() : 0;
    s.bearoff_strategy = db && db->is_loaded() ? std::make_shared<BearoffStrategy>(base_, db) : nullptr;
    build_trial_strategies(s, filter_strategy_.lock());
}

// Settings go stale when the database's contents move on or the base strategy's identity changes.
bool RolloutStrategy::up_to_date(const Settings& s) const {
    return (!s.bearoff_db || s.bearoff_content == s.bearoff_db->content_generation()) &&
           s.base_identity == base_->eval_identity();
}

void RolloutStrategy::follow_outside_changes() const {
    // Publishing settings is a setter's work, done here on behalf of the
    // reader; strategies are always made mutable (shared, never const objects).
    // The change applies to the settings current under the setters' lock: a
    // database detached meanwhile stays detached.
    const_cast<RolloutStrategy*>(this)->update_settings([this](Settings& s) {
        bool changed = false;
        if (s.bearoff_db && s.bearoff_content != s.bearoff_db->content_generation()) {
            use_bearoff_db(s, s.bearoff_db, s.bearoff_owner);
            changed = true;
        }
        const int64_t base_now = base_->eval_identity();
        if (s.base_identity != base_now) {
            s.base_identity = base_now;
            changed = true;
        }
        return changed;
    });
}

// When the loaded snapshot is stale, it is refreshed through update_settings and loaded again;
// that second load may return an even newer snapshot published by another setter.
RolloutStrategy::SettingsRef RolloutStrategy::settings() const {
    if (source_) return held_;
    SettingsRef s = settings_.load();
    if (up_to_date(*s)) return s;
    follow_outside_changes();
    return settings_.load();
}

// Any republished snapshot has a fresh identity, so callers can tell that results cached under the
// old one no longer hold.
int64_t RolloutStrategy::eval_identity() const { return settings()->eval_identity; }

// Republishes even when the seed is unchanged, giving a new identity.
void RolloutStrategy::set_seed(uint32_t seed) {
    update_settings([&](Settings& s) {
        s.config.seed = seed;
        return true;
    });
    // Dropped: the next rollout makes them again from the new seed.
    dice_.store(nullptr);
}

// The cancel pointer in config is ignored here and does not change the flag being watched.
void RolloutStrategy::set_config(const RolloutConfig& config) {
    update_settings([&](Settings& s) {
        RolloutConfig next = config;
        next.cancel_flag = nullptr;
        if (same_settings(next, s.config)) return false;
        s.config = next;
        return true;
    });
}

// Reports the flag watched now, which after cancel() or reset_cancel() is this object's own byte.
RolloutConfig RolloutStrategy::config() const {
    RolloutConfig c = settings()->config;
    c.cancel_flag = home().cancel_flag_.load();
    return c;
}

// Only the checker's per-thread cache, that of the calling thread, is emptied. The shared table is
// replaced only if it was ever mapped or filled.
void RolloutStrategy::clear_internal_caches() const {
    const SettingsRef s = settings();
    if (auto* mp = dynamic_cast<MultiPlyStrategy*>(s->checker.get())) mp->clear_cache();
    // A running rollout keeps the table it attached to its workers; later ones
    // start from an empty one.
    const auto shared = home().shared_cache_.load();
    if (shared && (shared->cache.allocated() || shared->cache.inserts.load() != 0))
        home().shared_cache_.replace(shared, std::make_shared<SharedTable>());
    clear_cubeful_eval_cache();
}

// Switches the watched flag to this object's own byte, so a flag passed in the config is no longer
// read.
void RolloutStrategy::cancel() {
    refuse_if_pinned();
    cancelled_.store(1, std::memory_order_relaxed);
    cancel_flag_.store(&cancelled_);
}

void RolloutStrategy::reset_cancel() {
    refuse_if_pinned();
    cancelled_.store(0, std::memory_order_relaxed);
    cancel_flag_.store(&cancelled_);
}

// A null flag reads as not cancelled.
bool RolloutStrategy::is_cancelled() const {
    const std::atomic<uint8_t>* flag = home().cancel_flag_.load(std::memory_order_relaxed);
    return flag && flag->load(std::memory_order_relaxed) != 0;
}

// For example, with n_threads 0, 8 hardware threads, parallelize_trials false, truncation_depth 5
// and decision_ply 2, this gives 1. With 8 threads and n = 3 it gives 3. It never returns less
// than 1, even for n = 0.
int RolloutStrategy::thread_count(const RolloutConfig& c, int n) {
    int t;
    if (c.n_threads > 0) {
        t = c.n_threads;
    } else {
        t = hardware_threads();
        if (!c.parallelize_trials && c.truncation_depth > 0 && c.decision_ply > 1) t = 1;
    }
    t = std::min(t, n);
    return t < 1 ? 1 : t;
}

int RolloutStrategy::rollout_thread_count(int n) const { return thread_count(settings()->config, n); }

// If the replace does not land because another rollout published first, this rollout still uses
// the dice it made.
std::shared_ptr<const RolloutStrategy::Dice> RolloutStrategy::dice_for(const RolloutConfig& c) const {
    const int max_moves = max_trial_moves(c.truncation_depth);
    auto held = home().dice_.load();
    // Dice are held for the trial count they were made for; a count changed
    // since then gets fresh dice rather than reading past the held ones.
    if (held && held->fit(c.seed, c.n_trials, max_moves)) return held;
    auto made = std::make_shared<Dice>();
    made->seed = c.seed;
    made->max_moves = max_moves;
    generate_stratified_dice(c.n_trials, max_moves, c.seed, made->trials);
    home().dice_.replace(held, made);
    return made;
}

namespace {

// A table three quarters full is emptied before a rollout; one of the process
// this one was forked from may hold slots claimed by threads that do not exist
// here.
bool usable(const std::shared_ptr<RolloutStrategy::SharedTable>& t) {
    return t && t->cache.inserts.load() <= SharedPosCache::CLEAR_THRESHOLD && t->made_in == fork_generation();
}

}  // namespace

std::shared_ptr<RolloutStrategy::SharedTable> RolloutStrategy::shared_cache_for_rollout() const {
    auto& cell = home().shared_cache_;
    auto held = cell.load();
    if (usable(held)) return held;
    // Emptied by replacing it: a rollout still using the old one keeps it.
    auto fresh = std::make_shared<SharedTable>();
    if (cell.replace(held, fresh)) return fresh;
    // If the table that won is itself unusable, this rollout uses its own unpublished fresh table.
    auto now = cell.load();  // another rollout replaced it first
    return usable(now) ? now : fresh;
}

// ---- Driver ----

RolloutResult RolloutStrategy::rollout_position(const Board& board, ProgressCallback progress) const {
    // One snapshot serves the whole rollout.
    return rollout_position(*settings(), board, progress);
}

RolloutResult RolloutStrategy::rollout_position(const Settings& s, const Board& board,
                                                const ProgressCallback& progress) const {
    // A finished game runs no trials: its equity is the result value itself.
    const GameResult r = check_game_over(board);
    if (r != 0) {
        RolloutResult res;
        res.equity = res.scalar_vr_equity = double(r);
        res.mean_probs = terminal_probs(r);
        return res;
    }
    return run_trials_parallel(s, board, progress);
}

RolloutResult RolloutStrategy::run_trials_parallel(const Board& board, ProgressCallback progress) const {
    const SettingsRef s = settings();
    return run_trials_parallel(*s, board, progress);
}

// Throws before any work when n_trials is below 1. Results are stored by trial index and summed in
// index order, so the sum does not depend on which thread ran which trial.
RolloutResult RolloutStrategy::run_trials_parallel(const Settings& s, const Board& board,
                                                   const ProgressCallback& progress) const {
    const int n = s.config.n_trials;
    if (n < 1) throw std::invalid_argument("n_trials must be at least 1");
    return run_cancellable(*this, [&] {
        clear_thread_caches();
        const auto dice = dice_for(s.config);
        const int max_moves = dice->max_moves;
        const int threads = thread_count(s.config, n);
        const auto shared = threads > 1 ? shared_cache_for_rollout() : nullptr;

        auto move0 = std::make_unique<Move0Cache>();
        auto move1 = std::make_unique<Move1Cache>();
        const Board root = flip(board);
        prefill_move0_cache(s, root, *move0, threads, nullptr, nullptr, 0);
        // The second-move cache is filled only for unlimited depth (0) or a depth of at least 2.
        if (s.config.truncation_depth == 0 || s.config.truncation_depth >= 2)
            prefill_move1_cache(s, *move0, *move1, threads, nullptr, nullptr, 0);

        std::vector<TrialResult> results(static_cast<size_t>(n));
        run_trials(threads, n, shared ? &shared->cache : nullptr, progress, [&](int j) {
            results[size_t(j)] = run_trial_unified(s, board, true, nullptr, 0, dice->trials[size_t(j)].data(),
                                                   max_moves, move0.get(), move1.get());
        });
        TrialSums sums;
        for (const TrialResult& t : results) sums.add(t);
        return summarize(sums, n);
    });
}

void RolloutStrategy::run_trials(int threads, int n, SharedPosCache* shared, const ProgressCallback& progress,
                                 const std::function<void(int)>& trial) const {
    // Serial path: progress is reported every n/100 trials when n is at least 200, otherwise after
    // every trial, and always at the end. For example, n = 250 gives interval 2 and reports at 2,
    // 4, …, 250.
    if (threads <= 1) {
        const int interval = n >= 200 ? n / 100 : 1;
        for (int j = 0; j < n; ++j) {
            throw_if_cancelled();
            trial(j);
            const int done = j + 1;
            if (progress && (done % interval == 0 || done == n)) progress(done, n);
        }
        return;
    }
    // An interval of 0 turns progress reporting off.
    const int interval = !progress ? 0 : (n >= 200 ? n / 100 : 1);
    std::atomic<int> next{0};
    std::atomic<int> completed{0};
    FailureSlot failure;
    multipy_parallel_run(threads, [&] {
        try {
            clear_thread_caches();
            MultiPlyStrategy::set_shared_cache(shared);
            for (;;) {
                // next may run past n; a claim starting at or beyond n ends the worker.
                const int start = next.fetch_add(CHUNK);
                if (start >= n || cancel_requested() || failure.any()) break;
                const int end = std::min(start + CHUNK, n);
                for (int j = start; j < end; ++j) {
                    throw_if_cancelled();
                    trial(j);
                }
                if (interval > 0) {
                    const int done = completed.fetch_add(end - start) + (end - start);
                    // done grows by up to CHUNK at a time and can skip exact multiples, so any
                    // remainder up to 7 counts. For example, interval 5 with done 16 gives
                    // remainder 1 and reports. The callback runs on worker threads.
                    if (done % interval <= 7 || done >= n) progress(std::min(done, n), n);
                }
            }
        } catch (...) {
            // Other workers see failure.any() at their next claim and stop.
            failure.record(std::current_exception());
        }
        // Runs on the exception path too, so no worker thread keeps the table attached after the
        // run.
        MultiPlyStrategy::set_shared_cache(nullptr);
    });
    // The recorded exception is rethrown on the calling thread.
    failure.rethrow();
    // A worker that saw the stop dropped its chunk: the call stopped, whatever
    // the flags say by now (the token keeps what stopped it).
    throw_if_cancelled();
}

// ---- Candidate rollouts as a Strategy ----

double RolloutStrategy::evaluate(const Board& board, bool) const { return rollout_position(board).equity; }

// Both overloads ignore their second argument.
Probs RolloutStrategy::evaluate_probs(const Board& board, bool) const {
    return rollout_position(board).mean_probs;
}

Probs RolloutStrategy::evaluate_probs(const Board& board, const Board&) const {
    return rollout_position(board).mean_probs;
}

// Chooses by the base strategy alone, without any rollouts.
int RolloutStrategy::best_move_index(const Boards& boards, bool is_race) const {
    if (boards.empty()) return 0;
    return base_->best_move_index(boards, is_race);
}

namespace {

// Walks candidates in descending score order and admits them while within
// the filter; the best always survives, whatever the filter says.
template <class Score, class Admit>
void walk_filter(const std::vector<Score>& scores, const MoveFilter& filter, Admit admit) {
    // stable_sort keeps tied candidates in their original order, and max_moves is at least 1. The
    // test is written !(x <= threshold), so a NaN gap stops the walk. For example, scores {0.10,
    // 0.30, 0.25} with threshold 0.08 and max_moves 2 give order 1, 2, 0: 1 is admitted, 2 is
    // admitted (gap 0.05), and the walk stops at the limit.
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return scores[size_t(a)] > scores[size_t(b)]; });
    // Reads order[0], so scores must be non-empty; callers return early for fewer than two boards.
    const Score best = scores[size_t(order[0])];
    const int max_moves = std::max(filter.max_moves, 1);
    for (int taken = 0; taken < int(order.size()) && taken < max_moves; ++taken) {
        const int idx = order[size_t(taken)];
        if (taken > 0 && !(best - scores[size_t(idx)] <= Score(filter.threshold))) break;
        admit(idx);
    }
}

}  // namespace

// Survivors are rolled out in filter order, and only a strictly higher equity replaces the current
// choice, so ties go to the candidate the base strategy scored higher.
int RolloutStrategy::best_move_index(const Boards& boards, const Board& pre) const {
    const size_t c = boards.size();
    if (c <= 1) return 0;
    clear_internal_caches();
    // Every survivor is rolled out with the same settings.
    const SettingsRef s = settings();
    std::vector<double> e(c);
    base_->batch_evaluate_candidates_equity(boards, pre, e.data());
    std::vector<int> survivors;
    walk_filter(e, s->config.filter, [&](int idx) { survivors.push_back(idx); });
    if (survivors.size() == 1) return survivors[0];
    double best = NO_SCORE;
    int best_idx = survivors[0];
    for (int idx : survivors) {
        const double eq = rollout_position(*s, boards[size_t(idx)], {}).equity;
        if (eq > best) {
            best = eq;
            best_idx = idx;
        }
    }
    return best_idx;
}

int RolloutStrategy::best_move_index_cubeful(const Boards& boards, const Board& pre, const CubeInfo& cube,
                                             float cube_x) const {
    int out = 0;
    best_move_index_cubeful_multi(boards, pre, &cube, 1, cube_x, &out);
    return out;
}

// Candidates are screened separately for each cube, and the survivors of every screen are joined
// without duplicates. Each survivor is then rolled out once per cube, and out[k] gets the best
// survivor for cubes[k].
void RolloutStrategy::best_move_index_cubeful_multi(const Boards& boards, const Board& pre,
                                                    const CubeInfo* cubes, int n, float cube_x,
                                                    int* out) const {
    const size_t c = boards.size();
    if (c == 0 || n <= 0) return;
    if (c == 1) {
        std::fill(out, out + n, 0);
        return;
    }
    clear_internal_caches();
    const SettingsRef settings_now = settings();
    std::vector<Probs> probs(c);
    for (size_t i = 0; i < c; ++i) {
        const GameResult r = check_game_over(boards[i]);
        if (r != 0) {
            probs[i] = terminal_probs(r);
        } else {
            probs[i] = base_->evaluate_probs(boards[i], pre);
            zero_impossible_outcomes(probs[i], boards[i]);
        }
    }
    std::vector<int> survivors;
    std::vector<char> admitted(c, 0);
    std::vector<float> score(c);
    for (int k = 0; k < n; ++k) {
        for (size_t i = 0; i < c; ++i) score[i] = cl2cf(probs[i], cubes[k], cube_x);
        walk_filter(score, settings_now->config.filter, [&](int idx) {
            if (!admitted[size_t(idx)]) {
                admitted[size_t(idx)] = 1;
                survivors.push_back(idx);
            }
        });
    }
    if (survivors.size() == 1) {
        std::fill(out, out + n, survivors[0]);
        return;
    }
    // Survivor-major layout: the entry for survivor s and cube k sits at index s * n + k.
    std::vector<double> v(survivors.size() * size_t(n));
    for (size_t s = 0; s < survivors.size(); ++s)
        for (int k = 0; k < n; ++k)
            v[s * size_t(n) + size_t(k)] =
                cubeful_rollout_position(*settings_now, boards[size_t(survivors[s])], cubes[k], {}).cubeful_equity;
    for (int k = 0; k < n; ++k) {
        double best = NO_SCORE;
        int best_idx = survivors[0];
        for (size_t s = 0; s < survivors.size(); ++s) {
            const double x = v[s * size_t(n) + size_t(k)];
            if (x > best) {
                best = x;
                best_idx = survivors[s];
            }
        }
        out[k] = best_idx;
    }
}

}  // namespace orvane
