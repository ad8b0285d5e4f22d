/*
 * Settles, before any trial runs, the mover's first move for each of the 21 rolls and, for each of
 * those, the replying side's evaluation, best reply and reply probabilities, so trials read them
 * instead of recomputing. run_rolls spreads the 21 fills over a thread pool, and each fill
 * attaches the shared position cache for its own scope. The first-move cache must be complete
 * before the reply cache is filled, because the reply fill reads its boards.
 * best_move_probs_for_candidates is the common move picker: it scores candidates exactly, by 1-ply
 * equity, or by a 1-ply filter followed by deeper re-scoring, depending on the strategy and
 * bearoff coverage.
 */
#include <algorithm>
#include <numeric>

#include "bearoff.h"
#include "moves.h"
#include "rollout.h"
#include "rollout_detail.h"
#include "thread_pool.h"

namespace orvane {

using namespace rollout_detail;

namespace {

// Below any equity, so the first scored candidate replaces it.
constexpr double NO_SCORE = -1e30;
// Cap on the cube states handed to the cubeful move chooser; n is clamped to it so the fixed-size
// output arrays cannot overflow.
constexpr int MAX_CUBE_STATES = 4;

// A move list of its own for each fill: a checker strategy that is itself a
// rollout re-enters these functions on the same thread.
Boards new_list() {
    Boards b;
    b.reserve(24);
    return b;
}

// Attaches a shared position cache to the running thread for one scope.
class SharedCacheScope {
public:
    // A null cache leaves the thread's setting alone, both here and in the destructor.
    explicit SharedCacheScope(SharedPosCache* cache) : cache_(cache) {
        if (cache_) MultiPlyStrategy::set_shared_cache(cache_);
    }
    ~SharedCacheScope() {
        if (cache_) MultiPlyStrategy::set_shared_cache(nullptr);
    }
    // Not copyable: a copy would clear the thread's cache a second time in its own destructor.
    SharedCacheScope(const SharedCacheScope&) = delete;
    SharedCacheScope& operator=(const SharedCacheScope&) = delete;

private:
    SharedPosCache* cache_;
};

// Evaluation of a candidate: exact when the move ends the game, else the
// strategy's with impossible outcomes cleared.
Probs candidate_probs(const Strategy& s, const Board& c, const Board& pre) {
    const GameResult r = check_game_over(c);
    // A nonzero result means the game is over, and its value gives the exact outcome
    // probabilities.
    if (r != 0) return terminal_probs(r);
    Probs p = s.evaluate_probs(c, pre);
    zero_impossible_outcomes(p, c);
    return p;
}

// Calls step once for each of the 21 roll indices, polling for cancellation before each one. A
// single requested thread runs them in order; otherwise they run on the pool with at most 21
// workers. In the pool, only the first exception is kept and later indices return without work.
// That exception is rethrown only after the pool has returned, so no step is still running when
// the caller sees it.
void run_rolls(int n_threads, const std::function<void(int)>& step) {
    if (n_threads <= 1) {
        for (int i = 0; i < 21; ++i) {
            throw_if_cancelled();
            step(i);
        }
        return;
    }
    FailureSlot failure;
    multipy_parallel_for(21, std::min(n_threads, 21), [&](int i) {
        if (failure.any()) return;
        try {
            throw_if_cancelled();
            step(i);
        } catch (...) {
            failure.record(std::current_exception());
        }
    });
    failure.rethrow();
}

}  // namespace

// Picks the mover's move among candidates. With cube states, the cubeful chooser sees up to the
// cap of them and the first state's pick is used. The base strategy uses its own cubeless choice.
// Any MultiPlyStrategy goes through the cubeful chooser with the single no-double cube. Other
// strategies use their cubeless best. An index outside the list falls back to 0.
int RolloutStrategy::choose_move_index(const Settings&, const Strategy& mover, const Board& pre,
                                       const Boards& candidates, const CubeInfo* cubes, int n, float cube_x) const {
    int idx;
    if (cubes && n > 0) {
        std::array<int, MAX_CUBE_STATES> out{};
        mover.best_move_index_cubeful_multi(candidates, pre, cubes, std::min(n, MAX_CUBE_STATES), cube_x,
                                            out.data());
        idx = out[0];
    } else if (&mover == base_.get()) {
        idx = base_->best_move_index(candidates, pre);
    } else if (dynamic_cast<const MultiPlyStrategy*>(&mover)) {
        int out = 0;
        mover.best_move_index_cubeful_multi(candidates, pre, &NO_DOUBLE_CUBE, 1, 0.0f, &out);
        idx = out;
    } else {
        idx = mover.best_move_index(candidates, pre);
    }
    return idx >= 0 && size_t(idx) < candidates.size() ? idx : 0;
}

// Board after the mover plays roll i from root: root itself when no move is legal, and the sole
// candidate, with no evaluation, when only one exists.
Board RolloutStrategy::first_move_board(const Settings& s, const Board& root, int i, const CubeInfo* cubes, int n,
                                        float cube_x) const {
    Boards candidates = new_list();
    candidates.clear();
    possible_boards_unsorted(root, ALL_ROLLS[size_t(i)].die1, ALL_ROLLS[size_t(i)].die2, candidates);
    if (candidates.empty()) return root;
    if (candidates.size() == 1) return candidates[0];
    return candidates[size_t(choose_move_index(s, *s.checker, root, candidates, cubes, n, cube_x))];
}

void RolloutStrategy::prefill_move0_cache(const Settings& s, const Board& root, Move0Cache& cache, int n_threads,
                                          SharedPosCache* shared, const CubeInfo* cubes, int n) const {
    const bool cubeful = cubes && n > 0;
    // Computed once from the root's pip counts and race status and shared by all 21 rolls; it is
    // unused when cubeless.
    const float cube_x = cubeful ? cube_x_of(root, is_race(root)) : 0.0f;
    run_rolls(n_threads, [&](int i) {
        SharedCacheScope scope(shared);
        cache.board[size_t(i)] = first_move_board(s, root, i, cubeful ? cubes : nullptr, cubeful ? n : 0, cube_x);
        // 2 marks the slot ready; the release store publishes the board to readers that load the
        // state with acquire, as claim_or_wait does.
        cache.state[size_t(i)].store(2, std::memory_order_release);
    });
}

// Reads move0's boards, so move0 must already be filled; each roll index writes only its own entry
// and state.
void RolloutStrategy::prefill_move1_cache(const Settings& s, const Move0Cache& move0, Move1Cache& cache,
                                          int n_threads,
                                          SharedPosCache* shared, const CubeInfo* cubes, int n) const {
    run_rolls(n_threads, [&](int i) {
        SharedCacheScope scope(shared);
        populate_move1_cache_entry(s, move0, i, cache.entries[size_t(i)], cubes, n);
        cache.state[size_t(i)].store(2, std::memory_order_release);
    });
}

void RolloutStrategy::populate_move1_cache_entry(const Settings& s, const Move0Cache& move0, int i,
                                                 Move1Cache::Entry& entry, const CubeInfo* cubes, int n) const {
    // moved is seen from the side that made the first move; flip gives the position of the side
    // now replying.
    const Board& moved = move0.board[size_t(i)];
    const Board pos = flip(moved);
    entry.is_race = is_race(pos);

    std::array<CubeInfo, MAX_CUBE_STATES> turned{};
    const bool cubeful = cubes && n > 0;
    const int nc = cubeful ? std::min(n, MAX_CUBE_STATES) : 0;
    // The caller's cube states are turned to the replying side's view, with the away counts
    // swapped in match play.
    for (int k = 0; k < nc; ++k) turned[size_t(k)] = turn_cube(cubes[k], is_match(cubes[k]));
    const CubeInfo* states = cubeful ? turned.data() : nullptr;

    const Strategy& e = s.eval();
    // A bearoff position takes its values from the database; otherwise moved is evaluated from the
    // first mover's view and inverted.
    if (s.bearoff_db && s.bearoff_db->is_bearoff(pos)) {
        entry.probs = s.bearoff_db->lookup_probs(pos, false);
    } else {
        entry.probs = invert(e.evaluate_probs(moved, moved));
    }
    zero_impossible_outcomes(entry.probs, pos);
    const auto pips = pip_counts(pos);
    // cube_x, from these probabilities and both pip counts, feeds the cubeful reply choices below.
    entry.cube_x = cube_efficiency(entry.probs, entry.is_race, pips.first, pips.second);

    Boards candidates = new_list();
    std::array<double, 5> sums{};
    for (size_t k = 0; k < 21; ++k) {
        candidates.clear();
        possible_boards_unsorted(pos, ALL_ROLLS[k].die1, ALL_ROLLS[k].die2, candidates);
        int32_t idx = -1;
        // idx receives the chosen candidate, or -1 when no move exists.
        entry.reply_probs[k] = best_move_probs_for_candidates(s, pos, candidates, e, &idx, states, nc, entry.cube_x);
        entry.reply_index[k] = idx;
        Board reply;
        // Reply board: pos itself when no move is legal, the sole candidate, the cubeful choice
        // when cube states exist, the reported index, or else a fresh cubeless pick clamped to
        // range.
        if (candidates.empty()) {
            reply = pos;
        } else if (candidates.size() == 1) {
            reply = candidates[0];
        } else if (states) {
            reply = candidates[size_t(choose_move_index(s, e, pos, candidates, states, nc, entry.cube_x))];
        } else if (idx >= 0 && size_t(idx) < candidates.size()) {
            reply = candidates[size_t(idx)];
        } else {
            const int b = e.best_move_index(candidates, pos);
            reply = candidates[b >= 0 && size_t(b) < candidates.size() ? size_t(b) : 0];
        }
        entry.reply_board[k] = reply;
        const GameResult r = check_game_over(reply);
        if (r != 0) {
            entry.reply_board_probs[k] = terminal_probs(r);
        } else if (idx >= 0 && size_t(idx) < candidates.size() && candidates[size_t(idx)] == reply) {
            entry.reply_board_probs[k] = entry.reply_probs[k];
        } else {
            entry.reply_board_probs[k] = e.evaluate_probs(reply, pos);
            zero_impossible_outcomes(entry.reply_board_probs[k], reply);
        }
        const float w = float(ALL_ROLLS[k].weight);
        // Each roll counts by its weight, and the means below divide by 36. mean_probs averages
        // reply_probs, not reply_board_probs.
        for (size_t c = 0; c < 5; ++c) sums[c] += double(w * entry.reply_probs[k][c]);
    }
    for (size_t c = 0; c < 5; ++c) entry.mean_probs[c] = sums[c] / 36.0;
    const auto& m = entry.mean_probs;
    // Same value as equity_of(mean_probs), with the terms in another order.
    entry.mean_equity = 2.0 * m[0] - 1.0 + m[1] - m[3] + m[2] - m[4];
}

// Probabilities of s's best move among candidates after pre, with its index written to index_out
// when one is given. The cubeful choice applies whenever cube states and at least two candidates
// exist. With no candidate, pre itself is evaluated and -1 is reported. A single candidate is
// taken without choosing.
Probs RolloutStrategy::best_move_probs_for_candidates(const Settings& settings, const Board& pre,
                                                      const Boards& candidates, const Strategy& s,
                                                      int32_t* index_out, const CubeInfo* cubes, int n,
                                                      float cube_x) const {
    const BearoffDB* const db = settings.bearoff_db;
    auto report = [&](int32_t idx) {
        if (index_out) *index_out = idx;
    };
    const size_t c = candidates.size();
    if (cubes && n > 0 && c >= 2) {
        std::array<int, MAX_CUBE_STATES> out{};
        s.best_move_index_cubeful_multi(candidates, pre, cubes, std::min(n, MAX_CUBE_STATES), cube_x,
                                        out.data());
        const int idx = out[0] >= 0 && size_t(out[0]) < c ? out[0] : 0;
        report(idx);
        return candidate_probs(s, candidates[size_t(idx)], pre);
    }
    if (c == 0) {
        report(-1);
        Probs p = s.evaluate_probs(pre, pre);
        zero_impossible_outcomes(p, pre);
        return p;
    }
    if (c == 1) {
        report(0);
        return candidate_probs(s, candidates[0], pre);
    }

    // The bearoff path applies only when s is the settings' bearoff strategy and a database is
    // present.
    const bool bearoff_wrapper = settings.bearoff_strategy && &s == settings.bearoff_strategy.get() && db;
    bool any_bearoff = false;
    if (bearoff_wrapper)
        for (const Board& b : candidates) any_bearoff = any_bearoff || db->is_bearoff(b);

    if (bearoff_wrapper && any_bearoff) {
        // Exact values where the database covers the candidate, the base's
        // 1-ply equity elsewhere.
        std::vector<double> base_eq;
        bool all_bearoff = true;
        for (const Board& b : candidates) all_bearoff = all_bearoff && db->is_bearoff(b);
        // The base's batch equities are computed only when some candidate lies outside the
        // database.
        if (!all_bearoff) {
            base_eq.resize(c);
            base_->batch_evaluate_candidates_equity(candidates, pre, base_eq.data());
        }
        double best = NO_SCORE;
        size_t best_idx = 0;
        for (size_t i = 0; i < c; ++i) {
            const Board& b = candidates[i];
            double score;
            const GameResult r = check_game_over(b);
            if (r != 0) {
                // A finished game scores its result value directly.
                score = double(r);
            } else if (db->is_bearoff(b)) {
                Probs p = db->lookup_probs(b, true);
                zero_impossible_outcomes(p, b);
                score = equity_of(p);
            } else {
                score = base_eq[i];
            }
            // The strict comparison keeps the earliest of tied candidates.
            if (score > best) {
                best = score;
                best_idx = i;
            }
        }
        report(int32_t(best_idx));
        const Board& b = candidates[best_idx];
        const GameResult r = check_game_over(b);
        if (r != 0) return terminal_probs(r);
        Probs p = db->is_bearoff(b) ? db->lookup_probs(b, true) : base_->evaluate_probs(b, pre);
        zero_impossible_outcomes(p, b);
        return p;
    }

    // Cubeless 1-ply choice in one batch call; impossible outcomes are cleared only when the index
    // is valid.
    if (bearoff_wrapper || &s == base_.get()) {
        Probs p{};
        const int idx = base_->batch_evaluate_candidates_best_prob(candidates, pre, nullptr, &p);
        if (idx >= 0 && size_t(idx) < c) zero_impossible_outcomes(p, candidates[size_t(idx)]);
        report(idx);
        return p;
    }

    // A deeper strategy re-scores only the few best candidates by 1-ply equity.
    std::vector<double> e(c);
    base_->batch_evaluate_candidates_equity(candidates, pre, e.data());
    double best = NO_SCORE;
    for (double x : e) best = std::max(best, x);
    std::vector<int> survivors;
    for (size_t i = 0; i < c; ++i)
        if (e[i] >= best - 0.12) survivors.push_back(int(i));
    // More than 8 survivors are cut to the 8 best; the stable sort keeps tied candidates in list
    // order.
    if (survivors.size() > 8) {
        std::stable_sort(survivors.begin(), survivors.end(),
                         [&](int a, int b) { return e[size_t(a)] > e[size_t(b)]; });
        survivors.resize(8);
    }
    double best_score = NO_SCORE;
    int best_idx = survivors.empty() ? 0 : survivors[0];
    Probs best_probs{};
    for (int idx : survivors) {
        const Probs p = candidate_probs(s, candidates[size_t(idx)], pre);
        const GameResult r = check_game_over(candidates[size_t(idx)]);
        // Finished games score their result value, and the others score the equity of s's
        // probabilities.
        const double score = r != 0 ? double(r) : equity_of(p);
        if (score > best_score) {
            best_score = score;
            best_idx = idx;
            best_probs = p;
        }
    }
    // With no survivor, the first candidate's probabilities are returned.
    if (survivors.empty()) best_probs = candidate_probs(s, candidates[0], pre);
    report(best_idx);
    return best_probs;
}

// Generates the candidates for the roll and picks among them cubelessly, without reporting the
// index.
Probs RolloutStrategy::best_move_probs(const Settings& settings, const Board& board, int die1, int die2,
                                       const Strategy& s) const {
    return best_move_probs_for_candidates(settings, board, possible_boards(board, die1, die2), s, nullptr, nullptr, 0,
                                          0.0f);
}

}  // namespace orvane
