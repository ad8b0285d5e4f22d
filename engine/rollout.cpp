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

const std::array<RolloutStrategy::DiceRoll, 21>& RolloutStrategy::ALL_ROLLS = MultiPlyStrategy::ALL_ROLLS;

namespace {

constexpr int CHUNK = 8;
constexpr double NO_SCORE = -1e30;

int hardware_threads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : int(h);
}

}  // namespace

// ---- Construction ----

RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base, RolloutConfig config)
    : RolloutStrategy(std::move(base), nullptr, config) {}

RolloutStrategy::RolloutStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter_strategy,
                                 RolloutConfig config)
    : base_(std::move(base)), config_(config) {
    if (!base_) throw std::invalid_argument("RolloutStrategy requires a base strategy");
    // Watching the own flag from the start means a cancel() racing a running
    // rollout only stores the byte, never the pointer the workers read.
    if (!config_.cancel_flag) config_.cancel_flag = &cancelled_;
    dice_max_moves_ = max_trial_moves(config_.truncation_depth);
    build_trial_strategies(base_, filter_strategy, config_);
    effective_truncation_ply_ = config_.truncation_ply > 0 ? config_.truncation_ply : config_.decision_ply;
    enable_vr_ = config_.enable_vr;
    if (config_.n_trials > 0 && dice_max_moves_ > 0)
        generate_stratified_dice(config_.n_trials, dice_max_moves_, config_.seed, stratified_dice_);
    if (rollout_thread_count(config_.n_trials) > 1) shared_cache_ = std::make_unique<SharedPosCache>();
}

RolloutStrategy::~RolloutStrategy() = default;

void RolloutStrategy::build_trial_strategies(const std::shared_ptr<Strategy>& base,
                                             const std::shared_ptr<Strategy>& filter,
                                             const RolloutConfig& config) {
    const int late = config.late_ply > 0 ? config.late_ply : config.decision_ply;
    checker_strategy_ = make_trial_strategy(config.checker, config.decision_ply, base, filter);
    if (config.checker_late.is_set()) {
        late_checker_strategy_ = make_trial_strategy(config.checker_late, late, base, filter);
    } else if (!config.checker.is_set() && late == config.decision_ply) {
        late_checker_strategy_ = checker_strategy_;
    } else {
        late_checker_strategy_ = make_trial_strategy(config.checker, late, base, filter);
    }
    cube_eval_ = config.cube.is_set() ? config.cube : TrialEvalConfig{config.decision_ply, 0, 5, 1};
    if (cube_eval_.rollout_trials > 0) {
        cube_rollout_ = std::static_pointer_cast<RolloutStrategy>(
            make_trial_strategy(cube_eval_, config.decision_ply, base, filter));
    }
    truncation_strategy_ = base;
}

std::shared_ptr<Strategy> RolloutStrategy::make_trial_strategy(const TrialEvalConfig& tec, int default_ply,
                                                               const std::shared_ptr<Strategy>& base,
                                                               const std::shared_ptr<Strategy>& filter) const {
    if (tec.rollout_trials > 0) {
        RolloutConfig nested;
        nested.n_trials = tec.rollout_trials;
        nested.truncation_depth = tec.rollout_depth;
        nested.decision_ply = tec.rollout_ply;
        nested.n_threads = 1;
        if (filter) return std::make_shared<RolloutStrategy>(base, filter, nested);
        return std::make_shared<RolloutStrategy>(base, nested);
    }
    const int ply = tec.ply > 0 ? tec.ply : default_ply;
    if (ply <= 1) return base;
    if (filter)
        return std::make_shared<MultiPlyStrategy>(base, filter, ply, TRIAL_MOVE_FILTER, false, false, 0);
    return std::make_shared<MultiPlyStrategy>(base, ply, TRIAL_MOVE_FILTER, false, false, 0);
}

// ---- Settings ----

void RolloutStrategy::set_move_filter(std::shared_ptr<Strategy> filter) {
    move_filter_ = std::move(filter);
    for (const auto* s : {&checker_strategy_, &late_checker_strategy_, &truncation_strategy_}) {
        if (auto* mp = dynamic_cast<MultiPlyStrategy*>(s->get())) mp->set_prefilter(move_filter_);
    }
}

void RolloutStrategy::set_bearoff_db(const BearoffDB* db) {
    if (db != bearoff_db_) renew_eval_identity();  // a search using this rollout must not reuse its old results
    bearoff_db_ = db;
    if (db && db->is_loaded()) {
        bearoff_strategy_ = std::make_shared<BearoffStrategy>(base_, db);
    } else {
        bearoff_strategy_.reset();
    }
    for (const auto* s : {&checker_strategy_, &late_checker_strategy_, &truncation_strategy_}) {
        if (auto* mp = dynamic_cast<MultiPlyStrategy*>(s->get())) {
            mp->set_bearoff_db(db);
        } else if (auto* ro = dynamic_cast<RolloutStrategy*>(s->get())) {
            ro->set_bearoff_db(db);
        }
    }
    if (cube_rollout_) cube_rollout_->set_bearoff_db(db);
}

void RolloutStrategy::set_seed(uint32_t seed) {
    std::lock_guard<std::mutex> lock(dice_mutex_);
    config_.seed = seed;
    stratified_dice_.clear();
    stratified_dice_.shrink_to_fit();
    dice_max_moves_ = 0;
}

void RolloutStrategy::clear_internal_caches() const {
    if (auto* mp = dynamic_cast<MultiPlyStrategy*>(checker_strategy_.get())) mp->clear_cache();
    if (shared_cache_) shared_cache_->clear();
    clear_cubeful_eval_cache();
}

void RolloutStrategy::cancel() {
    cancelled_.store(1, std::memory_order_relaxed);
    if (config_.cancel_flag != &cancelled_) config_.cancel_flag = &cancelled_;
}

void RolloutStrategy::reset_cancel() {
    cancelled_.store(0, std::memory_order_relaxed);
    if (config_.cancel_flag != &cancelled_) config_.cancel_flag = &cancelled_;
}

bool RolloutStrategy::is_cancelled() const {
    return config_.cancel_flag && config_.cancel_flag->load(std::memory_order_relaxed) != 0;
}

int RolloutStrategy::rollout_thread_count(int n) const {
    int t;
    if (config_.n_threads > 0) {
        t = config_.n_threads;
    } else {
        t = hardware_threads();
        if (!config_.parallelize_trials && config_.truncation_depth > 0 && config_.decision_ply > 1) t = 1;
    }
    t = std::min(t, n);
    return t < 1 ? 1 : t;
}

void RolloutStrategy::ensure_dice(int n_trials, int max_moves) const {
    std::lock_guard<std::mutex> lock(dice_mutex_);
    // Dice are held for the trial count they were made for; a count changed
    // since then gets fresh dice rather than reading past the held ones.
    if (stratified_dice_.empty() || dice_max_moves_ != max_moves ||
        stratified_dice_.size() != size_t(n_trials)) {
        stratified_dice_.clear();
        dice_max_moves_ = max_moves;
        generate_stratified_dice(n_trials, max_moves, config_.seed, stratified_dice_);
    }
}

SharedPosCache* RolloutStrategy::ready_shared_cache() const {
    if (!shared_cache_) {
        shared_cache_ = std::make_unique<SharedPosCache>();
    } else if (shared_cache_->inserts.load() > SharedPosCache::CLEAR_THRESHOLD) {
        shared_cache_->clear();
    }
    return shared_cache_.get();
}

// ---- Driver ----

RolloutResult RolloutStrategy::rollout_position(const Board& board, ProgressCallback progress) const {
    const GameResult r = check_game_over(board);
    if (r != 0) {
        RolloutResult res;
        res.equity = res.scalar_vr_equity = double(r);
        res.mean_probs = terminal_probs(r);
        return res;
    }
    return run_trials_parallel(board, std::move(progress));
}

RolloutResult RolloutStrategy::run_trials_parallel(const Board& board, ProgressCallback progress) const {
    const int n = config_.n_trials;
    if (n < 1) throw std::invalid_argument("n_trials must be at least 1");
    return run_cancellable(*this, [&] {
        clear_thread_caches();
        const int max_moves = max_trial_moves(config_.truncation_depth);
        ensure_dice(n, max_moves);
        const int threads = rollout_thread_count(n);

        auto move0 = std::make_unique<Move0Cache>();
        auto move1 = std::make_unique<Move1Cache>();
        const Board root = flip(board);
        prefill_move0_cache(root, *move0, threads, nullptr, nullptr, 0);
        if (config_.truncation_depth == 0 || config_.truncation_depth >= 2)
            prefill_move1_cache(*move0, *move1, threads, nullptr, nullptr, 0);

        auto trial = [&](int j) {
            return run_trial_unified(board, true, nullptr, 0, stratified_dice_[size_t(j)].data(), max_moves,
                                     move0.get(), move1.get());
        };

        std::vector<TrialResult> results(static_cast<size_t>(n));
        run_trials(threads, n, progress, [&](int j) { results[size_t(j)] = trial(j); });
        TrialSums sums;
        for (const TrialResult& t : results) sums.add(t);
        return summarize(sums, n);
    });
}

void RolloutStrategy::run_trials(int threads, int n, const ProgressCallback& progress,
                                 const std::function<void(int)>& trial) const {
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
    SharedPosCache* shared = ready_shared_cache();
    const int interval = !progress ? 0 : (n >= 200 ? n / 100 : 1);
    std::atomic<int> next{0};
    std::atomic<int> completed{0};
    FailureSlot failure;
    multipy_parallel_run(threads, [&] {
        try {
            clear_thread_caches();
            MultiPlyStrategy::set_shared_cache(shared);
            for (;;) {
                const int start = next.fetch_add(CHUNK);
                if (start >= n || cancel_requested() || failure.any()) break;
                const int end = std::min(start + CHUNK, n);
                for (int j = start; j < end; ++j) {
                    throw_if_cancelled();
                    trial(j);
                }
                if (interval > 0) {
                    const int done = completed.fetch_add(end - start) + (end - start);
                    if (done % interval <= 7 || done >= n) progress(std::min(done, n), n);
                }
            }
        } catch (...) {
            failure.record(std::current_exception());
        }
        MultiPlyStrategy::set_shared_cache(nullptr);
    });
    failure.rethrow();
    throw_if_cancelled();
}

// ---- Candidate rollouts as a Strategy ----

double RolloutStrategy::evaluate(const Board& board, bool) const { return rollout_position(board).equity; }

Probs RolloutStrategy::evaluate_probs(const Board& board, bool) const {
    return rollout_position(board).mean_probs;
}

Probs RolloutStrategy::evaluate_probs(const Board& board, const Board&) const {
    return rollout_position(board).mean_probs;
}

int RolloutStrategy::best_move_index(const Boards& boards, bool is_race) const {
    if (boards.empty()) return 0;
    return base_->best_move_index(boards, is_race);
}

namespace {

// Walks candidates in descending score order and admits them while within
// the filter; the best always survives, whatever the filter says.
template <class Score, class Admit>
void walk_filter(const std::vector<Score>& scores, const MoveFilter& filter, Admit admit) {
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return scores[size_t(a)] > scores[size_t(b)]; });
    const Score best = scores[size_t(order[0])];
    const int max_moves = std::max(filter.max_moves, 1);
    for (int taken = 0; taken < int(order.size()) && taken < max_moves; ++taken) {
        const int idx = order[size_t(taken)];
        if (taken > 0 && !(best - scores[size_t(idx)] <= Score(filter.threshold))) break;
        admit(idx);
    }
}

}  // namespace

int RolloutStrategy::best_move_index(const Boards& boards, const Board& pre) const {
    const size_t c = boards.size();
    if (c <= 1) return 0;
    clear_internal_caches();
    std::vector<double> e(c);
    base_->batch_evaluate_candidates_equity(boards, pre, e.data());
    std::vector<int> survivors;
    walk_filter(e, config_.filter, [&](int idx) { survivors.push_back(idx); });
    if (survivors.size() == 1) return survivors[0];
    double best = NO_SCORE;
    int best_idx = survivors[0];
    for (int idx : survivors) {
        const double eq = rollout_position(boards[size_t(idx)]).equity;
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
        walk_filter(score, config_.filter, [&](int idx) {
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
    std::vector<double> v(survivors.size() * size_t(n));
    for (size_t s = 0; s < survivors.size(); ++s)
        for (int k = 0; k < n; ++k)
            v[s * size_t(n) + size_t(k)] = cubeful_rollout_position(boards[size_t(survivors[s])], cubes[k]).cubeful_equity;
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
