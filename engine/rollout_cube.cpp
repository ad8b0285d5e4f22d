/*
 * Rolls out a cube decision by playing every trial in two cube branches at once: the cube as
 * given, and the cube doubled and owned by the opponent. From those values it derives the cubeful
 * equity of a position. cube_decision_impl fills the first-move and reply caches and runs the
 * trials over threads. It records each trial by index and sums the records afterwards, either in
 * one fixed batch or in batches until a standard-error target is met. cubeful_rollout_position
 * turns the board and cube to the opponent, takes that side's best cube action from the two branch
 * values, and negates the result.
 */
#include <algorithm>
#include <cmath>
#include <memory>

#include "rollout.h"
#include "rollout_detail.h"

namespace orvane {

using namespace rollout_detail;

namespace {

// One trial's values in the two cube branches, plus its cubeless result.
struct TrialRecord {
    double nd = 0.0;
    double dt = 0.0;
    TrialResult trial;
};

// Mean and standard error of the cube statistics: the sums divided by the
// trial count (the cubeless driver multiplies by its reciprocal instead; the
// two differ in the last bit, and seeded results are compared exactly).
void cube_stats(const Moments& m, double n, double& mean, double& se) {
    mean = m.sum / n;
    const double q = m.sum_sq / n;
    // The variance is clamped at zero because rounding can make q slightly smaller than the
    // squared mean.
    se = std::sqrt(std::max(0.0, q - mean * mean) / n);
}

double cube_se(const Moments& m, double n) {
    double mean;
    double se;
    cube_stats(m, n, mean, se);
    return se;
}

struct DecisionSums {
    Moments nd;
    Moments dt;
    TrialSums cubeless;
    void add(const TrialRecord& r) {
        nd.add(r.nd);
        dt.add(r.dt);
        cubeless.add(r.trial);
    }
};

}  // namespace

RolloutCubeDecision RolloutStrategy::cubeful_cube_decision(const Board& board, const CubeInfo& cube,
                                                           ProgressCallback progress) const {
    const SettingsRef s = settings();
    // The settings reference is held for the whole call, and run_cancellable lets a cancel stop
    // the trials.
    return run_cancellable(*this, [&] { return cube_decision_impl(*s, board, cube, progress, false); });
}

RolloutCubeDecision RolloutStrategy::cubeful_cube_decision_batched(const Board& board, const CubeInfo& cube,
                                                                   ProgressCallback progress) const {
    const SettingsRef s = settings();
    return run_cancellable(*this, [&] { return cube_decision_impl(*s, board, cube, progress, true); });
}

RolloutCubeDecision RolloutStrategy::cube_decision_impl(const Settings& s, const Board& board, const CubeInfo& c,
                                                        const ProgressCallback& progress, bool batched) const {
    require_doublable_cube_value(c.cube_value);
    const RolloutConfig& config = s.config;
    const int n = config.n_trials;
    if (n < 1) throw std::invalid_argument("n_trials must be at least 1");
    // Caches left on this thread by an earlier call are emptied first.
    clear_thread_caches();
    const int max_moves = max_trial_moves(config.truncation_depth);
    // Unbatched runs use the config's dice; batched runs generate their own dice for each batch.
    const auto held_dice = batched ? nullptr : dice_for(config);

    CubefulBranch templates[2];
    templates[0].cube = c;
    templates[0].start_cube_value = c.cube_value;
    // Branch 1 starts as a copy, then doubles the cube and gives it to the opponent; both branches
    // keep the original starting value.
    templates[1] = templates[0];
    templates[1].cube.cube_value = c.cube_value * 2;
    templates[1].cube.owner = CubeOwner::OPPONENT;

    std::vector<TrialRecord> records(static_cast<size_t>(n));
    const int threads = thread_count(config, n);
    const CubeInfo first_states[2] = {templates[0].cube, templates[1].cube};
    // When trial moves are cubeful, first moves and replies are chosen against both branch cubes.
    const CubeInfo* states = config.cubeful_trial_moves ? first_states : nullptr;
    const int n_states = states ? 2 : 0;
    // Replies are cached only when trials go past the first move: depth 0, which is unlimited, or
    // a depth above 1.
    const bool replies = config.truncation_depth == 0 || config.truncation_depth > 1;

    // First moves and replies are settled before any trial, so that every
    // trial meets the same ones whatever thread plays it.
    auto move0 = std::make_unique<Move0Cache>();
    auto move1 = std::make_unique<Move1Cache>();
    // The shared position table is taken only when more than one thread runs.
    const auto table = threads > 1 ? shared_cache_for_rollout() : nullptr;
    SharedPosCache* shared = table ? &table->cache : nullptr;
    prefill_move0_cache(s, board, *move0, threads, shared, states, n_states);
    if (replies) prefill_move1_cache(s, *move0, *move1, threads, shared, states, n_states);

    DecisionSums sums;
    auto run_batch = [&](const std::vector<DiceSequence>& dice) {
        // Each trial gets fresh copies of the branch templates. Results go to records by index and
        // are summed afterwards in index order, so the sums do not depend on thread scheduling.
        run_trials(threads, n, shared, progress, [&](int i) {
            CubefulBranch branches[2] = {templates[0], templates[1]};
            const TrialResult t = run_trial_unified(s, board, false, branches, 2, dice[size_t(i)].data(), max_moves,
                                                    move0.get(), move1.get());
            records[size_t(i)] = {branches[0].value, branches[1].value, t};
        });
        for (const TrialRecord& r : records) sums.add(r);
    };

    int batches = 0;
    bool target_reached = true;
    if (!batched) {
        run_batch(held_dice->trials);
        batches = 1;
    } else {
        const int limit = std::max(1, config.max_batches);
        const double target = config.target_se;
        std::vector<DiceSequence> dice;
        for (int b = 0;; ++b) {
            // Each batch draws stratified dice from its own seed, config.seed plus b seed steps.
            generate_stratified_dice(n, max_moves, config.seed + uint32_t(b) * BATCH_SEED_STEP, dice);
            run_batch(dice);
            batches = b + 1;
            const double se = cube_se(sums.nd, double(n) * batches);
            // The stop rule looks only at branch 0's standard error. A target of zero or less
            // stops after one batch, and a max_batches below 1 still allows one batch.
            target_reached = target <= 0.0 || se <= target;
            if (target_reached || batches >= limit) break;
        }
    }

    const double total = double(n) * batches;
    RolloutCubeDecision d;
    cube_stats(sums.nd, total, d.equity_nd, d.equity_nd_se);
    cube_stats(sums.dt, total, d.equity_dt, d.equity_dt_se);
    for (size_t k = 0; k < 5; ++k) {
        double mean;
        double se;
        cube_stats(sums.cubeless.probs[k], total, mean, se);
        d.mean_probs[k] = float(mean);
        d.prob_std_errors[k] = float(se);
    }
    cube_stats(sums.cubeless.equity, total, d.scalar_vr_equity, d.scalar_vr_se);
    d.cubeless_se = d.scalar_vr_se;
    const auto& m = d.mean_probs;
    // Cubeless equity comes from the float mean probabilities and is computed in float.
    d.cubeless_equity = double(2.0f * m[0] - 1.0f + m[1] + m[2] - m[3] - m[4]);
    d.n_batches = batches;
    // Widened before multiplying so that large trial counts do not overflow int.
    d.total_trials = int64_t(n) * batches;
    d.target_reached = target_reached;
    return d;
}

// Uses the strategy's current settings.
CubefulRolloutResult RolloutStrategy::cubeful_rollout_position(const Board& board, const CubeInfo& c,
                                                               ProgressCallback progress) const {
    return cubeful_rollout_position(*settings(), board, c, progress);
}

CubefulRolloutResult RolloutStrategy::cubeful_rollout_position(const Settings& settings, const Board& board,
                                                               const CubeInfo& c,
                                                               const ProgressCallback& progress) const {
    require_doublable_cube_value(c.cube_value);
    const bool match = is_match(c);
    CubefulRolloutResult res;
    const GameResult r = check_game_over(board);
    // A finished game needs no trials. The result is exact: in match play it is converted through
    // the match-winning chance, and under Jacoby with a centered cube it counts as a single win or
    // loss.
    if (r != 0) {
        const Probs outcome = terminal_probs(r);
        res.mean_probs = outcome;
        res.equity = res.scalar_vr_equity = double(r);
        if (match) {
            const float mwc = cubeless_mwc(outcome, c.away1, c.away2, c.cube_value, c.is_crawford);
            res.cubeful_equity = double(mwc2eq(mwc, c.away1, c.away2, c.cube_value, c.is_crawford));
        } else if (c.jacoby && c.owner == CubeOwner::CENTERED) {
            res.cubeful_equity = r > 0 ? 1.0 : -1.0;
        } else {
            res.cubeful_equity = double(r);
        }
        return res;
    }

    // The position is valued as the opponent's cube decision on the flipped board, and that side's
    // best value is negated at the end.
    const CubeInfo opp = turn_cube(c, match);
    const Board flipped = flip(board);
    const RolloutCubeDecision d =
        run_cancellable(*this, [&] { return cube_decision_impl(settings, flipped, opp, progress, false); });
    const float nd = float(d.equity_nd);
    const float dt = float(d.equity_dt);
    const double s_nd = d.equity_nd_se;
    const double s_dt = d.equity_dt_se;

    // The opponent's optimal cubeful value and its standard error.
    double v;
    double s;
    // A cube at its maximum value cannot be turned, so the branch 0 value stands.
    if (opp.max_cube_value >= 1 && opp.cube_value >= opp.max_cube_value) {
        v = nd;
        s = s_nd;
    } else if (!match) {
        // Only a centered cube, or one held by the opponent's side, can be doubled; otherwise the
        // branch 0 value stands.
        if (opp.owner != CubeOwner::CENTERED && opp.owner != CubeOwner::PLAYER) {
            v = nd;
            s = s_nd;
        } else {
            // A beaver doubles a negative branch 1 value. Above 1 the taker passes, which caps the
            // value at 1, and the doubler takes the better branch. Example: values 0.40 and 1.30
            // give p = 1.0 and v = 1.0 with zero error, as a pass is exact.
            const float t = (opp.beaver && dt < 0.0f) ? 2.0f * dt : dt;
            const float p = std::min(t, 1.0f);
            v = std::max(nd, p);
            s = p <= nd ? s_nd : (t > 1.0f ? 0.0 : s_dt);
        }
    } else {
        if (!can_double_match(opp.away1, opp.away2, opp.cube_value, opp.owner, opp.is_crawford)) {
            v = nd;
            s = s_nd;
        } else {
            const float dp = dp_mwc(opp.away1, opp.away2, opp.cube_value, opp.is_crawford);
            // The double is taken when dp is at least dt; when it is passed the doubler gets dp,
            // which is not a trial mean, so its error is zero.
            const bool take = dp >= dt;
            if (opp.away1 >= 2 && !opp.is_crawford && opp.away2 == 1) {
                // The trailer doubles at once against a side 1 away.
                v = std::min(dp, dt);
                s = take ? s_dt : 0.0;
            } else {
                const float p = std::min(dt, dp);
                if (p > nd) {
                    v = p;
                    s = take ? s_dt : 0.0;
                } else {
                    v = nd;
                    s = s_nd;
                }
            }
        }
    }
    if (match) {
        // Every match value above, a dead cube's included, is a match-winning chance.
        const double h = std::max(s, 0.001);
        auto to_eq = [&](double mwc) {
            return double(mwc2eq(float(mwc), opp.away1, opp.away2, opp.cube_value, opp.is_crawford));
        };
        s = std::fabs(to_eq(v + h) - to_eq(v - h)) * 0.5 / h * s;
        v = to_eq(v);
    }

    res.cubeful_equity = -v;
    res.cubeful_se = s;
    res.equity = -d.cubeless_equity;
    res.std_error = d.cubeless_se;
    const auto& p = d.mean_probs;
    // Probabilities are turned back to this side: the win becomes one minus the opponent's win,
    // and the last four entries swap in pairs; the errors are permuted the same way.
    res.mean_probs = {1.0f - p[0], p[3], p[4], p[1], p[2]};
    const auto& e = d.prob_std_errors;
    res.prob_std_errors = {e[0], e[3], e[4], e[1], e[2]};
    res.scalar_vr_equity = -d.scalar_vr_equity;
    res.scalar_vr_se = d.scalar_vr_se;
    return res;
}

}  // namespace orvane
