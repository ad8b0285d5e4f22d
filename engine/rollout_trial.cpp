/*
 * Plays one rollout trial: moves alternate under the given dice until the game ends, every cubeful
 * branch is settled, or the ply limit cuts the game and the truncation evaluator scores it. Up to
 * four branches share one sequence of checker plays. Each branch's cube is turned every ply, and
 * cube_actions may double, take or pass it, which finishes the branch with a value. With variance
 * reduction, each ply adds to a running luck the gap between the estimate after the played move
 * and the mean over all 21 rolls, and results come back with that luck removed. First-move and
 * reply caches, guarded by claim_or_wait, let one computation of a roll's move or cube verdict
 * serve other trials. TrialLists gives each nesting level its own thread-local move lists.
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "bearoff.h"
#include "cubeful.h"
#include "moves.h"
#include "rollout.h"
#include "rollout_detail.h"

namespace orvane {

using namespace rollout_detail;

namespace {

// Cap on cubeful branches per trial: n_branches is clamped to it, and every per-branch array is
// sized by it.
constexpr int MAX_BRANCHES = 4;
constexpr MoveFilter TRUNCATION_FILTER{5, 0.08f};

// The 21 move lists of one trial, reused by every trial of the thread. A
// checker strategy that is itself a rollout runs trials inside a trial, so
// each nesting level takes its own set.
class TrialLists {
public:
    // Reuses the set at the current nesting depth and creates it the first time that depth is
    // reached. Sets sit behind unique_ptr, so lists_ stays valid when the vector reallocates. They
    // are kept for later trials on the thread.
    TrialLists() {
        auto& sets = stack();
        size_t& d = depth();
        if (d == sets.size()) sets.push_back(std::make_unique<Set>());
        lists_ = &sets[d]->lists;
        ++d;
    }
    // The depth must unwind in reverse order of construction, which the scoped local in
    // run_trial_unified keeps.
    ~TrialLists() { --depth(); }
    TrialLists(const TrialLists&) = delete;
    TrialLists& operator=(const TrialLists&) = delete;
    // r is a roll index from 0 to 20 and is not range-checked.
    Boards& operator[](int r) { return (*lists_)[size_t(r)]; }

private:
    struct Set {
        std::array<Boards, 21> lists;
        Set() {
            for (Boards& b : lists) b.reserve(24);
        }
    };
    static std::vector<std::unique_ptr<Set>>& stack() {
        thread_local std::vector<std::unique_ptr<Set>> sets;
        return sets;
    }
    static size_t& depth() {
        thread_local size_t d = 0;
        return d;
    }
    std::array<Boards, 21>* lists_;
};

bool money_jacoby(const CubeInfo& c, bool match) {
    return c.jacoby && !match && c.owner == CubeOwner::CENTERED;
}

// Cubeful value of probabilities x seen by the side the branch cube is seen by.
double branch_value(const CubefulBranch& b, const Probs& x, float cube_x, bool match) {
    // Money values are per starting cube: a cube of 4 with a starting cube of 1 multiplies the
    // money equity by 4.
    if (match) return double(cl2cf_match(x, b.cube, cube_x));
    return double(b.cube.cube_value) * double(cl2cf_money(x, b.cube.owner, cube_x, money_jacoby(b.cube, match))) /
           double(b.start_cube_value);
}

// The largest cube a trial turns: a beaver quadruples it, and the result must
// still fit in 32 bits.
constexpr int32_t MAX_TURNABLE_CUBE = std::numeric_limits<int32_t>::max() / 4;

bool may_double(const CubeInfo& c, bool match) {
    if (c.cube_value > MAX_TURNABLE_CUBE) return false;
    if (match) return can_double_match(c.away1, c.away2, c.cube_value, c.owner, c.is_crawford);
    // In money play, the side the cube is seen by may double when the cube is centered or its own.
    return c.owner == CubeOwner::CENTERED || c.owner == CubeOwner::PLAYER;
}

// Value of a branch whose cube was dead all trial, from the trial's cubeless
// result (root side's view, luck subtracted). Money: the cubeless equity at
// the branch's cube, per starting cube. Match: the root side's match-winning
// chance at the branch's cube; being affine in the probabilities, it stays
// unbiased when the luck is subtracted trial by trial.
double dead_branch_value(const CubefulBranch& b, const TrialResult& t, bool cube_seen_by_root, bool match) {
    if (!match) return double(b.cube.cube_value) * t.equity / double(b.start_cube_value);
    // In match play the cube is first brought to the root side's view, and then its match-winning
    // chance is computed.
    const CubeInfo c = cube_seen_by_root ? b.cube : turn_cube(b.cube, match);
    return double(cubeless_mwc(t.probs, c.away1, c.away2, c.cube_value, c.is_crawford));
}

// Both sides have at most two checkers left and one of them 24 pips or fewer.
bool is_endgame(const Board& board) {
    // opp counts the opponent's checkers not yet borne off.
    const int own = player_checkers_on_board(board);
    const int opp = CHECKERS_PER_SIDE - opponent_borne_off(board);
    if (own > 2 || opp > 2) return false;
    const auto pips = pip_counts(board);
    return pips.first <= 24 || pips.second <= 24;
}

}  // namespace

// Settles the cube for each branch that is unfinished, has a live cube and may be doubled by the
// side on roll. A verdict comes from a cube rollout when one is configured. Otherwise it comes
// from a 1-ply estimate, or, for cube_eval.ply above 1, from an n-ply search of the branches the
// 1-ply screen flags. A beaver quadruples the cube and a take doubles it, and both hand the cube
// to the opponent. A pass ends the branch with the doubler's gain from the root's view, minus the
// branch's luck.
void RolloutStrategy::cube_actions(const Settings& st, const Board& board, int ply, bool root_on_roll, bool match,
                                   CubefulBranch* br, int nb, const Move1Cache::Entry* entry,
                                   Move1Cache* move1, int first_roll) const {
    std::array<int, MAX_BRANCHES> eligible{};
    int n_eligible = 0;
    for (int b = 0; b < nb; ++b)
        if (!br[b].finished && cube_live(br[b].cube) && may_double(br[b].cube, match)) eligible[size_t(n_eligible++)] = b;
    if (n_eligible == 0) return;

    std::array<CubeDecision, MAX_BRANCHES> verdict{};
    if (st.cube_eval.rollout_trials >= 1 && st.cube_rollout) {
        for (int i = 0; i < n_eligible; ++i) {
            const CubefulBranch& b = br[eligible[size_t(i)]];
            const RolloutCubeDecision d = st.cube_rollout->cubeful_cube_decision(board, b.cube, {});
            CubeDecision& v = verdict[size_t(i)];
            // dp is the doubler's match-winning chance when the double is passed. The opponent
            // takes when taking gives the doubler no more than that.
            if (match) {
                const double dp = dp_mwc(b.cube.away1, b.cube.away2, b.cube.cube_value, b.cube.is_crawford);
                v.should_double = d.equity_nd < std::min(dp, d.equity_dt);
                v.should_take = dp >= d.equity_dt;
            } else {
                // A beaver applies when the take leaves the doubler behind, and it doubles the
                // take equity: a take equity of -0.3 counts as -0.6.
                v.is_beaver = b.cube.beaver && d.equity_dt < 0.0;
                const double dt = v.is_beaver ? 2.0 * d.equity_dt : d.equity_dt;
                // Doubling is right when the opponent's best reply, the lower of take and pass
                // (1), still beats not doubling.
                v.should_double = d.equity_nd < std::min(dt, 1.0);
                v.should_take = dt <= 1.0;
            }
        }
    } else {
        Probs probs;
        float cube_x;
        // The probabilities are for the side on roll. They come from the reply cache, or the
        // bearoff database, or the base network on the flipped board, inverted back.
        if (entry) {
            probs = entry->probs;
            cube_x = entry->cube_x;
        } else {
            if (st.bearoff_db && st.bearoff_db->is_bearoff(board)) {
                probs = st.bearoff_db->lookup_probs(board, false);
            } else {
                const Board f = flip(board);
                probs = invert(base_->evaluate_probs(f, f));
            }
            const auto pips = pip_counts(board);
            cube_x = cube_efficiency(probs, is_race(board), pips.first, pips.second);
        }
        zero_impossible_outcomes(probs, board);
        if (st.cube_eval.ply <= 1) {
            for (int i = 0; i < n_eligible; ++i)
                verdict[size_t(i)] = cube_decision_1ply(probs, br[eligible[size_t(i)]].cube, cube_x);
        } else {
            // Only branches that the 1-ply screen finds near a double go to the search.
            const bool endgame = is_endgame(board);
            std::array<int, MAX_BRANCHES> slot{};  // eligible position of each searched branch
            std::array<CubeInfo, MAX_BRANCHES> states{};
            int n_search = 0;
            for (int i = 0; i < n_eligible; ++i) {
                const CubeInfo& c = br[eligible[size_t(i)]].cube;
                if (cube_decision_1ply(probs, c, cube_x).should_double ||
                    (endgame && cube_decision_1ply(probs, c, 0.0f).should_double)) {
                    slot[size_t(n_search)] = i;
                    states[size_t(n_search++)] = c;
                }
            }
            std::array<CubeDecision, MAX_BRANCHES> found{};
            auto search = [&] {
                cube_decision_nply_multi(board, states.data(), n_search, st.eval(), st.cube_eval.ply,
                                         found.data(), RolloutStrategy::TRIAL_MOVE_FILTER, 1,
                                         st.move_filter.get(), true);
            };
            if (n_search > 0) {
                // The second ply starts from the same cube states in every
                // trial, so its verdicts are shared through the reply cache.
                if (ply == 1 && move1 && entry && first_roll >= 0 && first_roll <= 20 && nb <= 2) {
                    const size_t fr = size_t(first_roll);
                    // The caller that claims the slot searches, then stores each verdict with a
                    // fingerprint of its cube state and a mask bit for its branch index.
                    const bool filled = claim_or_wait(move1->cube_state[fr], [&] {
                        search();
                        for (int s = 0; s < n_search; ++s) {
                            const int b = eligible[size_t(slot[size_t(s)])];
                            move1->cube_verdict[fr][size_t(b)] = found[size_t(s)];
                            move1->cube_key[fr][size_t(b)] = cube_state_fingerprint(&states[size_t(s)], 1);
                            move1->cube_mask[fr] = uint8_t(move1->cube_mask[fr] | (1u << b));
                        }
                    });
                    if (!filled) {
                        // Another trial filled the slot. Its verdicts are reused only if every
                        // searched branch has its bit set and a matching fingerprint; otherwise
                        // this trial searches for itself.
                        bool usable = true;
                        for (int s = 0; s < n_search && usable; ++s) {
                            const int b = eligible[size_t(slot[size_t(s)])];
                            usable = (move1->cube_mask[fr] >> b & 1u) != 0 &&
                                     move1->cube_key[fr][size_t(b)] == cube_state_fingerprint(&states[size_t(s)], 1);
                        }
                        if (usable) {
                            for (int s = 0; s < n_search; ++s)
                                found[size_t(s)] = move1->cube_verdict[fr][size_t(eligible[size_t(slot[size_t(s)])])];
                        } else {
                            search();
                        }
                    }
                } else {
                    search();
                }
            }
            for (int s = 0; s < n_search; ++s) verdict[size_t(slot[size_t(s)])] = found[size_t(s)];
        }
    }

    for (int i = 0; i < n_eligible; ++i) {
        CubefulBranch& b = br[eligible[size_t(i)]];
        const CubeDecision& v = verdict[size_t(i)];
        if (!v.should_double) continue;
        // This is checked before should_take, so a beaver wins over a plain take.
        if (v.is_beaver) {
            b.cube.cube_value *= 4;
            b.cube.owner = CubeOwner::OPPONENT;
        } else if (v.should_take) {
            b.cube.cube_value *= 2;
            b.cube.owner = CubeOwner::OPPONENT;
        } else {
            double value;
            // A passed double gives the doubler dp in match play, or the current cube per starting
            // cube in money play. Both are turned to the root's view: cube 2, start 1, with the
            // opponent doubling, gives -2.
            if (match) {
                const double dp = dp_mwc(b.cube.away1, b.cube.away2, b.cube.cube_value, b.cube.is_crawford);
                value = root_on_roll ? dp : 1.0 - dp;
            } else {
                const double v1 = double(b.cube.cube_value) / double(b.start_cube_value);
                value = root_on_roll ? v1 : -v1;
            }
            b.value = value - b.luck;
            b.finished = true;
        }
    }
}

// Plays one trial and returns the root side's cubeless result with luck removed, valuing the
// branches in br along the way. dice needs one entry per ply, up to n_dice.
TrialResult RolloutStrategy::run_trial_unified(const Settings& st, const Board& start, bool flip_first,
                                               CubefulBranch* br,
                                               int n_branches, const DicePair* dice, int n_dice,
                                               Move0Cache* move0, Move1Cache* move1) const {
    TrialLists lists;
    // A null br runs a cubeless trial with no branches.
    const int nb = br ? std::clamp(n_branches, 0, MAX_BRANCHES) : 0;
    bool cubeful = false;
    for (int b = 0; b < nb; ++b) cubeful = cubeful || cube_live(br[b].cube);
    // Match or money play is read from the first branch alone.
    const bool match = nb > 0 && is_match(br[0].cube);
    // When no branch cube is live, the branches are valued only once the cubeless result is known,
    // in result_from.
    const bool dead_branches = nb > 0 && !cubeful;
    const bool cubeful_moves_allowed = cubeful && st.config.cubeful_trial_moves;
    const int cubeful_limit =
        st.config.cubeful_late_threshold > 0 ? st.config.cubeful_late_threshold : st.config.ultra_late_threshold;
    const int n_trials = st.config.n_trials;
    const Strategy& eval = st.eval();

    Board board = start;
    // With flip_first the root's opponent rolls first. The board and every cube are turned to its
    // view, and the root is then on roll at odd plies.
    if (flip_first) {
        board = flip(board);
        for (int b = 0; b < nb; ++b) br[b].cube = turn_cube(br[b].cube, match);
    }
    const int root_parity = flip_first ? 1 : 0;
    // A truncation depth below 1 becomes 9999, so in effect there is no cut before the dice run
    // out.
    const int depth_limit = st.config.truncation_depth >= 1 ? st.config.truncation_depth : 9999;
    const int ply_limit = std::min(n_dice, depth_limit);

    // Accumulated luck in the root's view. The equity weights index 0 as 2*p0-1, indices 1 and 2
    // by +1, and indices 3 and 4 by -1, matching mean_eq below.
    double luck[5] = {0, 0, 0, 0, 0};
    double luck_eq = 0.0;

    // `cubes_seen_by_root`: whether the branch cubes are seen by the root side
    // at this point of the trial.
    auto result_from = [&](const Probs& root_probs, bool cubes_seen_by_root) {
        TrialResult t;
        // Once luck is subtracted, these values may leave the range 0..1.
        for (size_t k = 0; k < 5; ++k) t.probs[k] = float(double(root_probs[k]) - luck[k]);
        t.equity = equity_of(root_probs) - luck_eq;
        t.scalar_vr_equity = t.equity;
        // Dead branches are finished here and valued from this luck-adjusted result.
        if (dead_branches) {
            for (int b = 0; b < nb; ++b) {
                if (br[b].finished) continue;
                br[b].value = dead_branch_value(br[b], t, cubes_seen_by_root, match);
                br[b].finished = true;
            }
        }
        return t;
    };

    // The game is cut: `pos` is before the next roll, seen by the side to roll.
    auto truncate = [&](const Board& pos, bool last_mover_root) {
        // moved is the same position seen by the side that just moved. Every estimate below is
        // taken in that view and then mapped to the root's.
        const Board moved = flip(pos);
        auto cubeless_probs = [&] {
            if (st.bearoff_db && st.bearoff_db->is_bearoff(moved)) return st.bearoff_db->lookup_probs(moved, true);
            return st.truncation->evaluate_probs(moved, moved);
        };
        Probs probs;
        if (!cubeful) {
            if (st.bearoff_db && st.bearoff_db->is_bearoff(moved)) {
                probs = st.bearoff_db->lookup_probs(moved, true);
            } else if (st.effective_truncation_ply >= 2) {
                // The n-ply search runs from pos, so its probabilities belong to the side to roll
                // and are inverted to the last mover's.
                float eq = 0.0f;
                Probs p{};
                cubeful_equity_nply_multi(pos, &NO_DOUBLE_CUBE, 1, eval, st.effective_truncation_ply, &eq,
                                          TRUNCATION_FILTER, 1, st.move_filter.get(), false, &p, true, nullptr);
                probs = invert(p);
            } else {
                probs = cubeless_probs();
            }
        } else if (st.effective_truncation_ply >= 2) {
            // One n-ply search yields an equity for each unfinished branch, seen by the side to
            // roll, so the value is flipped when the root moved last.
            std::array<CubeInfo, MAX_BRANCHES> states{};
            std::array<int, MAX_BRANCHES> which{};
            int ns = 0;
            for (int b = 0; b < nb; ++b) {
                if (br[b].finished) continue;
                which[size_t(ns)] = b;
                states[size_t(ns++)] = br[b].cube;
            }
            std::array<float, MAX_BRANCHES> eqs{};
            Probs p{};
            cubeful_equity_nply_multi(pos, states.data(), ns, eval, st.effective_truncation_ply, eqs.data(),
                                      TRUNCATION_FILTER, 1, st.move_filter.get(), false, &p, true, nullptr);
            probs = invert(p);
            for (int s = 0; s < ns; ++s) {
                CubefulBranch& b = br[which[size_t(s)]];
                const float e = eqs[size_t(s)];
                double value;
                if (match) {
                    const double m = eq2mwc(e, b.cube.away1, b.cube.away2, b.cube.cube_value, b.cube.is_crawford);
                    value = last_mover_root ? 1.0 - m : m;
                } else {
                    const double v = double(e) * double(b.cube.cube_value) / double(b.start_cube_value);
                    value = last_mover_root ? -v : v;
                }
                b.value = value - b.luck;
                b.finished = true;
            }
        } else {
            // At 1-ply the cubes are seen by the side to roll, so each is turned back to the last
            // mover to match probs before branch_value.
            probs = cubeless_probs();
            const auto pips = pip_counts(moved);
            const float cube_x = cube_efficiency(probs, is_race(moved), pips.first, pips.second);
            for (int i = 0; i < nb; ++i) {
                CubefulBranch& b = br[i];
                if (b.finished) continue;
                CubefulBranch turned = b;
                turned.cube = turn_cube(b.cube, match);
                const double m = branch_value(turned, probs, cube_x, match);
                const double value = last_mover_root ? m : (match ? 1.0 - m : -m);
                b.value = value - b.luck;
                b.finished = true;
            }
        }
        zero_impossible_outcomes(probs, moved);
        // The cubes are seen by the side to roll, which is the root exactly when the root did not
        // move last.
        return result_from(last_mover_root ? probs : invert(probs), !last_mover_root);
    };

    // When no ply may be played, the position is cut at once; under flip_first the root counts as
    // the last mover.
    if (ply_limit < 1) return truncate(board, root_parity == 1);

    int first_roll = -1;
    std::array<Probs, 21> vr_probs;
    std::array<int32_t, 21> vr_index;
    for (int p = 0;; ++p) {
        const bool root_on_roll = p % 2 == root_parity;

        // The reply cache serves the second ply when the first move was the
        // cached one.
        const Move1Cache::Entry* entry = nullptr;
        // Requires the first-move slot's state to equal 2 and the board to be that slot's move
        // flipped, which means this trial played the cached first move.
        if (p == 1 && move1 && move0 && first_roll >= 0 &&
            move0->state[size_t(first_roll)].load(std::memory_order_acquire) == 2 &&
            board == flip(move0->board[size_t(first_roll)])) {
            // With cubeful moves, the unfinished cubes are turned back to the first mover's view
            // to fill the entry.
            std::array<CubeInfo, MAX_BRANCHES> back{};
            int nback = 0;
            if (cubeful_moves_allowed)
                for (int b = 0; b < nb; ++b)
                    if (!br[b].finished) back[size_t(nback++)] = turn_cube(br[b].cube, match);
            Move1Cache::Entry& e = move1->entries[size_t(first_roll)];
            claim_or_wait(move1->state[size_t(first_roll)], [&] {
                populate_move1_cache_entry(st, *move0, first_roll, e, nback > 0 ? back.data() : nullptr, nback);
            });
            entry = &e;
        }
        const bool race = entry ? entry->is_race : is_race(board);

        // No cube action happens before the first move. If every branch is finished, the trial
        // ends here and scores the position before this roll from the last mover's view.
        if (cubeful && p > 0) {
            cube_actions(st, board, p, root_on_roll, match, br, nb, entry, move1, first_roll);
            bool all_done = true;
            for (int b = 0; b < nb; ++b) all_done = all_done && br[b].finished;
            if (all_done) {
                const Board moved = flip(board);
                Probs probs = eval.evaluate_probs(moved, moved);
                zero_impossible_outcomes(probs, moved);
                return result_from(root_on_roll ? invert(probs) : probs, root_on_roll);
            }
        }

        const int ri = roll_index(dice[p].first, dice[p].second);
        // A negative roll index means the dice are out of range.
        if (ri < 0) throw std::invalid_argument("Dice must be between 1 and 6");
        if (p == 0) first_roll = ri;
        // Variance reduction is skipped on ply 0 when n_trials is a multiple of 36. It is also
        // skipped on odd plies from ultra_late_threshold on when there are more than 287 trials.
        const bool vr = st.enable_vr && !(p == 0 && n_trials % 36 == 0) &&
                        !(p % 2 == 1 && p >= st.config.ultra_late_threshold && n_trials > 287);
        const bool cubeful_moves = cubeful_moves_allowed && p < cubeful_limit;

        std::array<CubeInfo, MAX_BRANCHES> states{};
        std::array<int, MAX_BRANCHES> which{};
        int ns = 0;
        // These are the cubes of the unfinished branches in the mover's view, used by cubeful move
        // choice and by branch luck.
        if (cubeful)
            for (int b = 0; b < nb; ++b)
                if (!br[b].finished) {
                    which[size_t(ns)] = b;
                    states[size_t(ns++)] = br[b].cube;
                }

        if (!entry) {
            // Dice in table order, so that 3-1 and 1-3 share their move list.
            for (int r = vr ? 0 : ri; r <= (vr ? 20 : ri); ++r) {
                lists[r].clear();
                possible_boards_unsorted(board, ALL_ROLLS[size_t(r)].die1, ALL_ROLLS[size_t(r)].die2, lists[r]);
            }
        }

        // checker plays before late_threshold, late_checker plays before ultra_late_threshold, and
        // base_ plays after that.
        const Strategy& mover = p < st.config.ultra_late_threshold
                                    ? (p < st.config.late_threshold ? *st.checker : *st.late_checker)
                                    : *base_;
        // cube_x is computed only when variance reduction or cubeful moves use it.
        const float cube_x = entry ? entry->cube_x : ((vr || cubeful_moves) ? cube_x_of(board, race) : 0.0f);

        // Variance reduction: the mean over all 21 rolls of the evaluation
        // after the best move.
        double mean[5] = {0, 0, 0, 0, 0};
        double mean_eq = 0.0;
        std::array<double, MAX_BRANCHES> branch_mean{};
        // P and best_index point at this trial's arrays, or at the reply cache's arrays when an
        // entry serves this ply.
        const Probs* P = vr_probs.data();
        const int32_t* best_index = vr_index.data();
        if (vr) {
            if (entry) {
                P = entry->reply_probs.data();
                best_index = entry->reply_index.data();
                for (size_t k = 0; k < 5; ++k) mean[k] = entry->mean_probs[k];
                mean_eq = entry->mean_equity;
            } else {
                for (int r = 0; r < 21; ++r)
                    vr_probs[size_t(r)] = best_move_probs_for_candidates(
                        st, board, lists[r], eval, &vr_index[size_t(r)], cubeful_moves ? states.data() : nullptr,
                        cubeful_moves ? ns : 0, cube_x);
                // A weighted mean over the 21 rolls, divided by the 36 outcomes. mean_eq applies
                // the same equity formula to it.
                for (size_t k = 0; k < 5; ++k) {
                    double s = 0.0;
                    for (size_t r = 0; r < 21; ++r) s += double(float(ALL_ROLLS[r].weight) * vr_probs[r][k]);
                    mean[k] = s / 36.0;
                }
                mean_eq = 2.0 * mean[0] - 1.0 + mean[1] + mean[2] - mean[3] - mean[4];
            }
            if (cubeful) {
                // Each live branch's mean cubeful value over the rolls, later compared with its
                // value after the played move.
                for (int s = 0; s < ns; ++s) {
                    double sum = 0.0;
                    for (size_t r = 0; r < 21; ++r)
                        sum += double(ALL_ROLLS[r].weight) * branch_value(br[which[size_t(s)]], P[r], cube_x, match);
                    branch_mean[size_t(s)] = sum / 36.0;
                }
            }
        }

        // Move choice.
        Board played;
        Probs after{};
        bool after_known = false;
        if (entry) {
            played = entry->reply_board[size_t(ri)];
            after = entry->reply_board_probs[size_t(ri)];
            after_known = true;
        } else {
            const Boards& cands = lists[ri];
            // On ply 0 the choice for a roll is made once into move0 under claim_or_wait and then
            // read from the cache.
            auto through_cache = [&](auto choose) {
                std::atomic<int32_t>& st = move0->state[size_t(ri)];
                claim_or_wait(st, [&] { move0->board[size_t(ri)] = choose(); });
                return move0->board[size_t(ri)];
            };
            if (cands.empty()) {
                // No legal move leaves the board unchanged.
                played = board;
            } else if (cands.size() == 1) {
                played = cands[0];
            } else if (cubeful_moves) {
                auto choose = [&] { return cands[size_t(choose_move_index(st, mover, board, cands, states.data(), ns, cube_x))]; };
                played = (p == 0 && move0) ? through_cache(choose) : choose();
            } else if (p == 0 && move0 && &mover != base_.get()) {
                played = through_cache([&] { return cands[size_t(choose_move_index(st, mover, board, cands, nullptr, 0, 0.0f))]; });
            } else if (&mover == base_.get() && vr && best_index[ri] >= 0 && size_t(best_index[ri]) < cands.size()) {
                played = cands[size_t(best_index[ri])];
            } else {
                played = cands[size_t(choose_move_index(st, mover, board, cands, nullptr, 0, 0.0f))];
            }
            // When the played move is the variance-reduction best, its stored probabilities serve
            // as the after-move estimate.
            if (vr && &mover == base_.get() && best_index[ri] >= 0 && size_t(best_index[ri]) < cands.size() &&
                cands[size_t(best_index[ri])] == played) {
                after = P[ri];
                after_known = true;
            }
        }

        const GameResult result = check_game_over(played);
        if (vr) {
            if (!after_known) {
                if (result != 0) {
                    after = terminal_probs(result);
                } else {
                    after = eval.evaluate_probs(played, board);
                    zero_impossible_outcomes(after, played);
                }
            }
            // Luck is the after-move estimate minus the 21-roll mean, in the mover's view. For the
            // opponent it is mapped: the win term changes sign, and indices 1 and 2 swap with 3
            // and 4. For example, an opponent estimate of 0.7 against a mean of 0.6 lowers luck[0]
            // by 0.1.
            double l[5];
            for (size_t k = 0; k < 5; ++k) l[k] = double(after[k]) - mean[k];
            const double l_eq = equity_of(after) - mean_eq;
            if (root_on_roll) {
                for (size_t k = 0; k < 5; ++k) luck[k] += l[k];
                luck_eq += l_eq;
            } else {
                luck[0] -= l[0];
                luck[1] += l[3];
                luck[2] += l[4];
                luck[3] += l[1];
                luck[4] += l[2];
                luck_eq -= l_eq;
            }
            // Branch luck uses the cubes as this mover sees them, before they are turned.
            if (cubeful) {
                for (int s = 0; s < ns; ++s) {
                    CubefulBranch& b = br[which[size_t(s)]];
                    const double v = branch_value(b, after, cube_x, match);
                    b.luck += root_on_roll ? v - branch_mean[size_t(s)] : branch_mean[size_t(s)] - v;
                }
            }
        }

        // The game has ended, so the unfinished branches are scored from the mover's terminal
        // outcome.
        if (result != 0) {
            const Probs outcome = terminal_probs(result);  // the mover's
            if (cubeful) {
                for (int b = 0; b < nb; ++b) {
                    CubefulBranch& br_b = br[b];
                    if (br_b.finished) continue;
                    double value;
                    if (match) {
                        const double m = cubeless_mwc(outcome, br_b.cube.away1, br_b.cube.away2,
                                                      br_b.cube.cube_value, br_b.cube.is_crawford);
                        value = root_on_roll ? m : 1.0 - m;
                    } else {
                        const double points =
                            money_jacoby(br_b.cube, match) ? 2.0 * double(outcome[0]) - 1.0 : double(result);
                        const double v = points * double(br_b.cube.cube_value) / double(br_b.start_cube_value);
                        value = root_on_roll ? v : -v;
                    }
                    br_b.value = value - br_b.luck;
                    br_b.finished = true;
                }
            }
            return result_from(root_on_roll ? outcome : invert(outcome), root_on_roll);
        }

        // The next ply sees the board and the unfinished cubes from the new mover's side.
        board = flip(played);
        for (int b = 0; b < nb; ++b)
            if (!br[b].finished) br[b].cube = turn_cube(br[b].cube, match);
        // The trial is cut after the last allowed ply; the root moved last exactly when it was on
        // roll.
        if (p + 1 >= ply_limit) return truncate(board, root_on_roll);
    }
}

}  // namespace orvane
