// Cubeful N-ply recursion and its entry points.
//
// A node is a position before a roll, seen by the side on roll, with a list
// of cube states. Each state hands two children to the next ply (no double,
// double/take); the 21 rolls are played with one move chosen at 1 ply, the
// children's values come back from the opponent's side, and the node's cube
// action is applied. Leaves use Janowski's conversion.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "backgame_pair_strategy.h"
#include "batch_scoring.h"
#include "bearoff.h"
#include "bearoff_strategy.h"
#include "cancellation.h"
#include "cube.h"
#include "cubeful.h"
#include "cubeful_detail.h"
#include "fork_safety.h"
#include "match_equity.h"
#include "gameplan_pair_strategy.h"
#include "leaf_memo.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "pos_cache.h"
#include "pubeval.h"
#include "routed_network_strategy.h"
#include "scratch_lease.h"

namespace orvane {

// ---------------------------------------------------------------------------
// Cube rules and small helpers shared with the details search.
// ---------------------------------------------------------------------------

namespace detail {

// For each state i this writes out[2i], the no-double child, and out[2i+1], the double/take child.
// An impossible input state yields two impossible children. With flip the children are turned to
// the opponent's view, ready for the next ply.
void child_cube_states(const CubeInfo* states, int n, bool no_double, CubeInfo* out, bool flip) {
    for (int i = 0; i < n; ++i) {
        const CubeInfo& s = states[i];
        CubeInfo& nd = out[2 * i];
        CubeInfo& dt = out[2 * i + 1];
        if (!possible(s)) {
            nd = impossible_state();
            dt = impossible_state();
            continue;
        }
        nd = flip ? seen_by_other_side(s) : s;

        // A double needs the node to allow one, a cube below its limit and a value that can be
        // doubled inside int32. After that, money needs a centred or player-owned cube, and a
        // match defers to can_double_match.
        bool can_double = !no_double && !cube_limit_reached(s) && s.cube_value <= INT32_MAX / 2;
        if (can_double) {
            can_double = money_state(s) ? (s.owner == CubeOwner::CENTERED || s.owner == CubeOwner::PLAYER)
                                        : can_double_match(s.away1, s.away2, s.cube_value, s.owner, s.is_crawford);
        }
        if (!can_double) {
            dt = impossible_state();
            continue;
        }
        dt = s;
        dt.cube_value = 2 * s.cube_value;
        // The taker owns the doubled cube: OPPONENT in the node's view, PLAYER once turned to the
        // taker's view. The aways come from nd, so they are already swapped when flipped.
        dt.owner = flip ? CubeOwner::PLAYER : CubeOwner::OPPONENT;
        dt.away1 = nd.away1;
        dt.away2 = nd.away2;
    }
}

// values holds 2n children's values in the node's view. The node keeps the no-double value unless
// doubling is worth at least as much, in which case the opponent answers with the smaller of take
// and pass. For example, money v = 0.3 with a take child of 0.25 gives dt = 0.5 and dp = 1, so the
// value becomes 0.5.
void apply_cube_action(float* out, int n, const float* values, const CubeInfo* children) {
    for (int i = 0; i < n; ++i) {
        float v = values[2 * i];
        const CubeInfo& dtc = children[2 * i + 1];
        // A double/take child with a positive cube value marks a state that can double.
        if (dtc.cube_value > 0) {
            const CubeInfo& ndc = children[2 * i];
            float dt;
            float dp;
            if (!money_state(ndc)) {
                // Match children are already match chances at the doubled cube, so no scaling is
                // needed.
                dt = values[2 * i + 1];
                dp = dp_mwc(ndc.away1, ndc.away2, ndc.cube_value, ndc.is_crawford);
            } else {
                dt = 2.0f * values[2 * i + 1];
                if (ndc.beaver && dt < 0.0f) dt *= 2.0f;
                dp = 1.0f;
            }
            if (v <= dt && v <= dp) v = dp < dt ? dp : dt;
        }
        out[i] = v;
    }
}

Probs result_probs(int result) {
    // A result of 0 or outside -3..3 gets neutral half-win probabilities with no gammons.
    if (result == 0 || result < -3 || result > 3) return {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    return finished_game_probs(result);
}

// The value of a finished game for one state is match chances in a match. In money it is 2p0 - 1
// under Jacoby with a live centred cube, otherwise the cubeless money equity.
float finished_value(const Probs& p, const CubeInfo& s) {
    if (!possible(s)) return 0.0f;
    if (!money_state(s)) return cubeless_mwc(p, s.away1, s.away2, s.cube_value, s.is_crawford);
    if (!cube_limit_reached(s) && s.jacoby && s.owner == CubeOwner::CENTERED) return 2.0f * p[0] - 1.0f;
    return single_cubeless_equity(p);
}

// sums holds 36-weighted totals of values seen by the side that moves next, so each is averaged
// and turned over. Money negates (a sum of 18 gives -0.5), and a match takes the complement (27
// gives 0.25). fused rounds once through fma.
void sums_to_node_view(const float* sums, const CubeInfo* children, int count, float* out, bool fused) {
    constexpr float INV36 = 1.0f / 36.0f;
    for (int j = 0; j < count; ++j) {
        const CubeInfo& c = children[j];
        if (!possible(c)) {
            out[j] = 0.0f;
        } else if (money_state(c)) {
            out[j] = sums[j] * -INV36;
        } else {
            out[j] = fused ? std::fma(sums[j], -INV36, 1.0f) : 1.0f - sums[j] * INV36;
        }
    }
}

// Scores every candidate with filter and keeps the keep lowest scores in score order, ties going
// to the lower index. kept_index records each kept candidate's position in candidates.
void prefilter_candidates(const Boards& candidates, const Strategy& filter, bool race, int keep,
                          std::vector<std::pair<double, int>>& scores, Boards& kept, std::vector<int>* kept_index) {
    const int count = static_cast<int>(candidates.size());
    scores.clear();
    const ReplyScorer score(filter);
    for (int i = 0; i < count; ++i) scores.emplace_back(score(candidates[static_cast<size_t>(i)], race), i);
    // At least one candidate is kept; for example, keep 15 of 20 keeps 15, and keep 0 keeps 1.
    const int m = std::clamp(keep, 1, std::max(count, 1));
    std::partial_sort(scores.begin(), scores.begin() + std::min(m, count), scores.end());
    kept.clear();
    if (kept_index) kept_index->clear();
    for (int i = 0; i < std::min(m, count); ++i) {
        kept.push_back(candidates[static_cast<size_t>(scores[static_cast<size_t>(i)].second)]);
        if (kept_index) kept_index->push_back(scores[static_cast<size_t>(i)].second);
    }
}

namespace {

// Janowski's cube life of a position; the pip counts matter only in a race.
float position_cube_x(const Board& board, const Probs& p, bool race) {
    if (!race) return cube_efficiency(p, false, 0, 0);
    const auto [pips1, pips2] = pip_counts(board);
    return cube_efficiency(p, true, pips1, pips2);
}

}  // namespace

// Values of a pre-roll `board` from `moved`, the probabilities of flip(board)
// seen by the side that has just moved.
void leaf_cubeful_values(const Board& board, const CubeInfo* states, int n, bool no_double, const Probs& moved,
                         float* out, Probs* probs) {
    const bool race = is_race(board);
    // moved describes flip(board) from the side that just moved, so inverting gives the view of
    // the side now on roll before impossible gammons are cleared.
    Probs p = invert(moved);
    clean_impossible_gammons(board, p);

    // The cube life, worked out only if a child state that can still move
    // the cube asks for it (never in a cubeless search).
    float x0 = -1.0f;
    auto node_cube_x = [&] {
        if (x0 < 0.0f)
            x0 = n >= 1 && possible(states[0]) && states[0].cube_x >= 0.0f ? states[0].cube_x
                                                                           : position_cube_x(board, p, race);
        return x0;
    };

    CubeInfo children[CUBEFUL_MAX_CHILDREN];
    float values[CUBEFUL_MAX_CHILDREN];
    // The children stay unflipped because leaves value them in this node's view.
    child_cube_states(states, n, no_double, children, false);
    for (int j = 0; j < 2 * n; ++j) {
        const CubeInfo& c = children[j];
        if (!possible(c)) {
            values[j] = 0.0f;
        } else if (!cube_limit_reached(c)) {
            const float x = c.cube_x >= 0.0f ? c.cube_x : node_cube_x();
            values[j] = money_state(c)
                            ? cl2cf_money(p, c.owner, x, c.jacoby && c.owner == CubeOwner::CENTERED)
                            : cl2cf_match(p, c, x);
        } else {
            // A cube at its limit carries no cube life, so the cubeless value applies.
            values[j] = money_state(c) ? single_cubeless_equity(p)
                                       : cubeless_mwc(p, c.away1, c.away2, c.cube_value, c.is_crawford);
        }
    }
    apply_cube_action(out, n, values, children);
    if (probs) *probs = p;
}

int parse_env_int(const char* text, int fallback) {
    // A null text gives the fallback; any parsed number is clamped into int range.
    if (text == nullptr) return fallback;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace detail

namespace {

using namespace detail;

constexpr int MAX_CHILDREN = CUBEFUL_MAX_CHILDREN;
constexpr int N_ROLLS = 21;
constexpr int PREFILTER_THRESHOLD = 16;
constexpr int PREFILTER_KEEP = 15;

// The evaluator behind any chain of bear-off wrappers, resolved once per
// search: candidates the wrappers' databases hold are answered exactly, pair
// strategies are asked by network index so that a pinned root network
// reaches the whole tree.
struct EvaluatorChain {
    static constexpr int MAX_WRAPPERS = 8;
    const BearoffStrategy* wrappers[MAX_WRAPPERS] = {};
    int n_wrappers = 0;
    const Strategy* end = nullptr;  // null when a wrapper has no fallback
    const BackgameAwarePairStrategy* backgame = nullptr;
    const GamePlanPairStrategy* pairs = nullptr;
    const RoutedNetworkStrategy* routed = nullptr;  // judges unfinished boards without a second check

    explicit EvaluatorChain(const Strategy& strategy) {
        const Strategy* s = &strategy;
        // Unwraps up to MAX_WRAPPERS nested bear-off strategies through their fallbacks, stopping
        // at the first non-wrapper.
        while (s && n_wrappers < MAX_WRAPPERS) {
            const auto* w = dynamic_cast<const BearoffStrategy*>(s);
            if (!w) break;
            wrappers[n_wrappers++] = w;
            s = w->fallback.get();
        }
        if (s && dynamic_cast<const BearoffStrategy*>(s)) s = nullptr;  // too deep: use the outer strategy
        end = s;
        if (end) {
            // Each cast may come out null; candidate_probs tries backgame, then pairs, then
            // routed.
            backgame = dynamic_cast<const BackgameAwarePairStrategy*>(end);
            pairs = dynamic_cast<const GamePlanPairStrategy*>(end);
            routed = dynamic_cast<const RoutedNetworkStrategy*>(end);
        }
    }

    // Returns the first wrapper whose database covers b, or null.
    const BearoffStrategy* holder(const Board& b) const {
        for (int i = 0; i < n_wrappers; ++i)
            if (wrappers[i]->db && wrappers[i]->db->is_bearoff(b)) return wrappers[i];
        return nullptr;
    }
};

struct EvalCtx {
    const Strategy* strategy;
    const Strategy* filter_strategy;
    int32_t n_plies;
    int32_t n_threads;
    bool deep_prefilter;
    int32_t root_pin;
    const EvaluatorChain* chain;
    uint64_t call_id;  // keys the leaf memo to this search
};

struct DeepSettings {
    int threshold;
    int keep;
};

// Fixed for the life of the process after the first inner node asks.
const DeepSettings& deep_settings() {
    static std::atomic<const DeepSettings*> settings{nullptr};
    return made_once(settings, [] {
        return std::make_unique<const DeepSettings>(DeepSettings{
            parse_env_int(std::getenv("ORVANE_CUBEFUL_DEEP_THRESHOLD"), 16),
            // A keep count below 1 would leave a roll without moves.
            std::max(1, parse_env_int(std::getenv("ORVANE_CUBEFUL_DEEP_KEEP"), 14)),
        });
    });
}

const Strategy& recursion_pubeval() {
    static std::atomic<const PubEval*> pubeval{nullptr};
    // Built once and used as the deep prefilter when the call supplies no filter strategy.
    return made_once(pubeval, [] { return std::make_unique<const PubEval>(PubEval::TESAURO); });
}

// Buffers of the grouped network passes of one roll.
struct NetScratch {
    std::vector<int> index;  // network index per candidate, -1 once answered
    std::vector<float> inputs;
    std::vector<float> base_hidden;
    std::vector<float> base_inputs;
};

struct RollScratch {
    Boards candidates;
    std::vector<std::pair<double, int>> scores;
    Boards kept;
    std::vector<Probs> probs;
    std::vector<float> cubeful;
    NetScratch nets;
    RollScratch() { candidates.reserve(32); }
};


// Impossible states are skipped, so an empty list or one of only impossible states counts as dead.
bool all_dead(const CubeInfo* states, int n) {
    for (int i = 0; i < n; ++i)
        if (possible(states[i]) && !cube_limit_reached(states[i])) return false;
    return true;
}

void cubeless_values(const CubeInfo* states, int n, const Probs& p, float* out) {
    for (int i = 0; i < n; ++i) {
        const CubeInfo& s = states[i];
        if (!possible(s))
            out[i] = 0.0f;
        else if (money_state(s))
            out[i] = single_cubeless_equity(p);
        else
            out[i] = cubeless_mwc(p, s.away1, s.away2, s.cube_value, s.is_crawford);
    }
}

// Probabilities of a post-move board seen by the side that has just moved.
// A pinned network judges every position of the tree that is not a race.
Probs leaf_probabilities(const Strategy& strategy, const EvaluatorChain& chain, const Board& b, bool race, int pin) {
    // With a pinned root network, boards a bear-off database holds still go to the strategy. Only
    // a backgame pair strategy is asked with the pin; any other strategy evaluates normally.
    if (pin >= 0 && !race) {
        if (chain.holder(b)) return strategy.evaluate_probs(b, false);
        if (chain.backgame) return chain.backgame->probs_with_nn(b, pin);
    }
    return strategy.evaluate_probs(b, race);
}

// Pair strategies evaluate the candidates by network index: each network runs
// one full pass per roll, on the first candidate it judges, and every later
// candidate of that network starts from that pass's hidden sums.
template <class Pairs>
void pair_candidate_probs(const Pairs& pairs, const EvaluatorChain& chain, int root_pin, const Boards& candidates,
                          std::vector<Probs>& out, NetScratch& ns) {
    const size_t count = candidates.size();
    ns.index.assign(count, -1);
    // First pass: finished games, database positions and blended networks are answered at once.
    // Every other candidate is tagged with its network index.
    for (size_t i = 0; i < count; ++i) {
        const Board& c = candidates[i];
        if (const GameResult r = check_game_over(c)) {
            out[i] = finished_game_probs(r);
        } else if (const BearoffStrategy* w = chain.holder(c)) {
            out[i] = w->db->lookup_probs(c, true);
        } else {
            const int idx = root_pin >= 0 && !is_race(c) ? root_pin : pairs.select_nn_idx(c);
            if (idx >= 1000)
                out[i] = pairs.probs_with_nn(c, idx);  // a blend of two networks
            else
                ns.index[i] = idx;
        }
    }
    // Second pass: networks are handled in order of first appearance. Each candidate is marked -1
    // once scored, so a network never runs a second full pass within the roll.
    for (size_t i = 0; i < count; ++i) {
        const int idx = ns.index[i];
        if (idx < 0) continue;
        const NeuralNetwork& nn = pairs.network(idx);
        const Encoding encoding = RoutedNetworkStrategy::route_encoding(idx);
        ns.inputs.resize(static_cast<size_t>(nn.n_inputs()));
        ns.base_inputs.resize(static_cast<size_t>(nn.n_inputs()));
        ns.base_hidden.resize(static_cast<size_t>(nn.n_hidden()));
        encode_board(encoding, candidates[i], ns.inputs.data());
        out[i] = nn.forward_save_base(ns.inputs.data(), ns.base_hidden.data(), ns.base_inputs.data());
        for (size_t k = i + 1; k < count; ++k) {
            if (ns.index[k] != idx) continue;
            encode_board(encoding, candidates[k], ns.inputs.data());
            out[k] = nn.forward_from_base(ns.inputs.data(), ns.base_hidden.data(), ns.base_inputs.data());
            ns.index[k] = -1;
        }
    }
}

// 1-ply probabilities of every candidate, seen by the mover.
void candidate_probs(const Strategy& strategy, const EvaluatorChain& chain, int root_pin, uint64_t call_id,
                     const Boards& candidates, std::vector<Probs>& out, NetScratch& ns) {
    out.resize(candidates.size());
    if (chain.backgame) return pair_candidate_probs(*chain.backgame, chain, root_pin, candidates, out, ns);
    if (chain.pairs) return pair_candidate_probs(*chain.pairs, chain, root_pin, candidates, out, ns);
    // The memo is used only with a routed strategy and is keyed by call_id, so entries from
    // another search never answer this one.
    LeafMemo* memo = chain.routed ? &LeafMemo::local() : nullptr;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Board& c = candidates[i];
        if (const GameResult r = check_game_over(c)) {
            out[i] = finished_game_probs(r);
        } else if (const BearoffStrategy* w = chain.holder(c)) {
            out[i] = w->db->lookup_probs(c, true);
        } else if (chain.routed) {
            out[i] = memo->probs(call_id, c, [&] { return chain.routed->unfinished_probs(c); });
        } else {
            // The innermost evaluator is preferred; without one the search's own strategy is
            // asked.
            out[i] = (chain.end ? *chain.end : strategy).evaluate_probs(c, is_race(c));
        }
    }
}

// ((p1 + p2) - 1) + ((2 p0 - p3) - p4), single precision.
float choice_equity(const Probs& p) { return ((p[1] + p[2]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]); }

// The best cubeful candidate for the node's first state; near-ties (1e-6) go
// to the better cubeless equity, then to the earlier candidate. Without a
// possible first state the choice is cubeless.
size_t choose_move(const Boards& candidates, const std::vector<Probs>& probs, const CubeInfo* states, int n,
                   std::vector<float>& cf) {
    const size_t count = candidates.size();
    cf.resize(count);
    const bool cubeful = n >= 1 && possible(states[0]);
    // A cube that can no longer move takes no cube life (a cubeless search).
    const bool cube_life = cubeful && !cube_limit_reached(states[0]);
    float best_cf = -INFINITY;
    for (size_t i = 0; i < count; ++i) {
        if (cubeful) {
            const Board& c = candidates[i];
            // The cube life is taken per candidate board; with a dead cube it is 0 and cl2cf gives
            // the cubeless value.
            const float x = cube_life ? position_cube_x(c, probs[i], is_race(c)) : 0.0f;
            cf[i] = cl2cf(probs[i], states[0], x);
        } else {
            cf[i] = choice_equity(probs[i]);
        }
        best_cf = std::max(best_cf, cf[i]);
    }
    // For example, a best value of 0.4 puts the floor at 0.399999. A NaN fails the test below and
    // is never chosen.
    const float floor = best_cf - 0.000001f;
    size_t best = 0;
    float best_eq = -INFINITY;
    for (size_t i = 0; i < count; ++i) {
        if (!(cf[i] >= floor)) continue;
        const float eq = choice_equity(probs[i]);
        // The strict comparison keeps the earliest candidate among equal cubeless equities.
        if (eq > best_eq) {
            best_eq = eq;
            best = i;
        }
    }
    return best;
}

// One slot per roll, so the threads write separate memory and the node adds them afterwards.
struct RollSlot {
    float values[MAX_CHILDREN];
    Probs probs;
};

// The read-only inputs that a node hands to each of its rolls.
struct NodeTask {
    const Board& board;
    const EvalCtx& ctx;
    const CubeInfo* states;  // the node's, seen by the player
    int n;
    const CubeInfo* children;  // 2n, seen by the opponent
    int depth;
    bool child_parallel;
    const Strategy* prefilter;
    int threshold;
    int keep;
};

void cubeful_eval_recursive(const Board& board, const CubeInfo* states, int n, const EvalCtx& ctx, int depth,
                            bool no_double, float* out, Probs* probs, bool parallel);

void evaluate_roll(const NodeTask& t, int k, RollSlot& slot) {
    // Cancellation is polled once per roll, before any move generation.
    throw_if_cancelled();
    const auto& roll = MultiPlyStrategy::ALL_ROLLS[static_cast<size_t>(k)];
    const ScratchLease<RollScratch> lease;  // an evaluator that searches re-enters on this thread
    RollScratch& sc = *lease;
    sc.candidates.clear();
    possible_boards_unsorted(t.board, roll.die1, roll.die2, sc.candidates);
    const Boards* list = &sc.candidates;
    // The prefilter runs only when the roll has more candidates than the threshold.
    if (t.prefilter && static_cast<int>(sc.candidates.size()) > t.threshold) {
        prefilter_candidates(sc.candidates, *t.prefilter, is_race(t.board), t.keep, sc.scores, sc.kept, nullptr);
        list = &sc.kept;
    }

    // The lease lasts the whole roll: deeper nodes and nested searches take
    // scratch of their own.
    Board move;
    Probs moved{};
    bool have_moved = false;
    // A single legal move needs no choice. Its probabilities are fetched later only if a leaf
    // needs them.
    if (list->size() == 1) {
        move = (*list)[0];
    } else {
        const EvalCtx& c = t.ctx;
        candidate_probs(*c.strategy, *c.chain, c.root_pin, c.call_id, *list, sc.probs, sc.nets);
        const size_t i = choose_move(*list, sc.probs, t.states, t.n, sc.cubeful);
        move = (*list)[i];
        moved = sc.probs[i];
        have_moved = true;
    }

    const int m = 2 * t.n;
    float values[MAX_CHILDREN];
    Probs child_probs;
    const GameResult r = check_game_over(move);
    // Games finished by the move are valued directly: probabilities turned to the opponent's view,
    // and each child state from them.
    if (r != 0) {
        child_probs = invert(finished_game_probs(r));
        for (int j = 0; j < m; ++j) values[j] = finished_value(child_probs, t.children[j]);
    } else {
        const Board next = flip(move);
        // At depth 2 the next ply's children are leaves, valued from the mover's probabilities of
        // the chosen move without another search.
        if (t.depth <= 2) {
            if (!have_moved) moved = leaf_probabilities(*t.ctx.strategy, *t.ctx.chain, move, is_race(next), t.ctx.root_pin);
            leaf_cubeful_values(next, t.children, m, false, moved, values, &child_probs);
        } else {
            cubeful_eval_recursive(next, t.children, m, t.ctx, t.depth - 1, false, values, &child_probs,
                                   t.child_parallel);
        }
    }

    // The rolls carry weights, and the node later divides the weighted sums by 36.
    const float w = static_cast<float>(roll.weight);
    for (int j = 0; j < m; ++j) slot.values[j] = w * values[j];
    for (int i = 0; i < 5; ++i) slot.probs[i] = w * child_probs[i];
}

void inner_node(const Board& board, const CubeInfo* states, int n, const EvalCtx& ctx, int depth, bool no_double,
                bool parallel, float* out, Probs& probs) {
    const int m = 2 * n;
    CubeInfo children[MAX_CHILDREN];
    child_cube_states(states, n, no_double, children, true);

    const DeepSettings& deep = deep_settings();
    const Strategy* prefilter = ctx.filter_strategy;
    int threshold = PREFILTER_THRESHOLD;
    int keep = PREFILTER_KEEP;
    if (ctx.deep_prefilter && depth < ctx.n_plies && !is_race(board)) {
        prefilter = ctx.filter_strategy ? ctx.filter_strategy : &recursion_pubeval();
        threshold = deep.threshold;
        keep = deep.keep;
    }

    const NodeTask task{board, ctx, states, n, children, depth,
                        parallel && depth > 3 && ctx.n_threads > N_ROLLS, prefilter, threshold, keep};
    RollSlot slots[N_ROLLS];
    for_each_roll(N_ROLLS, parallel, std::min<int>(ctx.n_threads, N_ROLLS),
                  [&](int k) { evaluate_roll(task, k, slots[k]); });

    // Added up in roll order, so the result does not depend on the threads.
    float sums[MAX_CHILDREN] = {};
    Probs s{};
    for (const RollSlot& slot : slots) {
        for (int j = 0; j < m; ++j) sums[j] += slot.values[j];
        for (int i = 0; i < 5; ++i) s[i] += slot.probs[i];
    }
    float values[MAX_CHILDREN];
    sums_to_node_view(sums, children, m, values, true);
    // The sums are in the opponent's view. The player's win is 1 minus the opponent's, the
    // player's gammon and backgammon wins are the opponent's gammon and backgammon losses, and the
    // player's losses are the opponent's wins.
    probs = {1.0f - s[0] / 36.0f, s[3] / 36.0f, s[4] / 36.0f, s[1] / 36.0f, s[2] / 36.0f};

    // The children are turned back to the node's view so apply_cube_action reads the node's owners
    // and aways.
    for (int j = 0; j < m; ++j) children[j] = seen_by_other_side(children[j]);
    apply_cube_action(out, n, values, children);
}

// A claimed shared slot that is completed when the node succeeds. A failed
// node leaves it computing: readers may be comparing its key and board, so it
// must not be handed back for rewriting; they give up on it after their wait.
struct SharedClaim {
    SharedPosCache::Slot* slot = nullptr;
    void complete(const Probs& p) {
        SharedPosCache::complete(slot, p);
        slot = nullptr;
    }
};

void cubeful_eval_recursive(const Board& board, const CubeInfo* states, int n, const EvalCtx& ctx, int depth,
                            bool no_double, float* out, Probs* probs, bool parallel) {
    // Caching skips 1-ply nodes and state lists too long for a cache entry.
    const bool use_cache = depth > 1 && n <= CUBEFUL_CACHE_MAX_STATES;
    CubefulCacheKey key{};
    Probs p{};
    if (use_cache) {
        key = cubeful_cache_key(board, states, n, depth, no_double, ctx.strategy->eval_identity(), ctx.root_pin,
                                ctx.deep_prefilter, ctx.filter_strategy ? ctx.filter_strategy->eval_identity() : 0,
                                depth < ctx.n_plies);
        if (cubeful_cache_lookup(key, board, depth, n, no_double, out, p)) {
            if (probs) *probs = p;
            return;
        }
    }

    const GameResult r = check_game_over(board);
    if (r != 0) {
        p = finished_game_probs(r);
        for (int i = 0; i < n; ++i) out[i] = finished_value(p, states[i]);
        if (use_cache) cubeful_cache_store(key, board, depth, n, no_double, out, p);
        if (probs) *probs = p;
        return;
    }

    // At 1 ply the leaf probabilities come from flip(board), as though the opponent had just moved
    // into this position.
    if (depth <= 1) {
        const Probs moved = leaf_probabilities(*ctx.strategy, *ctx.chain, flip(board), is_race(board), ctx.root_pin);
        leaf_cubeful_values(board, states, n, no_double, moved, out, probs);
        return;
    }

    // The cubeless path needs a node that allows doubling and a cache key, with every cube dead.
    // Then the values depend only on the probabilities, which the shared cache holds.
    const bool cubeless = !no_double && use_cache && all_dead(states, n);
    SharedClaim claim;
    if (cubeless) {
        if (SharedPosCache* shared = MultiPlyStrategy::get_shared_cache()) {
            // The shared cache is keyed by the cubeful key mixed with a fixed constant.
            const uint64_t q = key.key ^ 0x9e3779b97f4a7c15ULL;
            SharedPosCache::Slot* slot = nullptr;
            const SharedPosCache::Lookup found = shared->lookup(q, board, p, slot);
            if (found == SharedPosCache::Lookup::HIT) {
                cubeless_values(states, n, p, out);
                cubeful_cache_store(key, board, depth, n, no_double, out, p);
                if (probs) *probs = p;
                return;
            }
            // A claimed slot must be filled by this node; any other result leaves no claim.
            if (found == SharedPosCache::Lookup::CLAIMED) claim.slot = slot;
        }
    }

    inner_node(board, states, n, ctx, depth, no_double, parallel, out, p);
    // The values are recomputed from the probabilities alone, matching what a shared-cache hit
    // would produce.
    if (cubeless) cubeless_values(states, n, p, out);
    if (claim.slot) claim.complete(p);
    if (use_cache) cubeful_cache_store(key, board, depth, n, no_double, out, p);
    if (probs) *probs = p;
}

float match_equity(float mwc, const CubeInfo& s) {
    return mwc2eq(mwc, s.away1, s.away2, s.cube_value, s.is_crawford);
}

// The player's 1-ply probabilities of a pre-roll board, impossible results
// cleared.
Probs one_ply_probs(const Board& board, const Strategy& strategy, int root_pin) {
    const EvaluatorChain chain(strategy);
    Probs p = invert(leaf_probabilities(strategy, chain, flip(board), is_race(board), root_pin));
    clean_impossible_gammons(board, p);
    return p;
}

float one_ply_cube_x(const CubeInfo& s, const Probs& p, const Board& board, bool race) {
    if (s.cube_x >= 0.0f) return s.cube_x;
    const auto [pips1, pips2] = pip_counts(board);
    return cube_efficiency(p, race, pips1, pips2);
}

// nd and dt are the values of the root pair: the state itself and its doubled, opponent-owned
// copy. In money dt is per unit of the doubled cube, so it is scaled by 2, and a beaver on a
// negative value doubles it again.
CubeDecision decide(float nd, float dt, const CubeInfo& s) {
    CubeDecision d;
    if (money_state(s)) {
        d.equity_nd = nd;
        d.equity_dt = 2.0f * dt;
        if (s.beaver && d.equity_dt < 0.0f) {
            d.equity_dt *= 2.0f;
            d.is_beaver = true;
        }
        d.equity_dp = 1.0f;
        if (cube_limit_reached(s) || (s.owner != CubeOwner::CENTERED && s.owner != CubeOwner::PLAYER)) {
            d.should_double = false;
            d.should_take = true;
            d.optimal_equity = nd;
            return d;
        }
        const float m = std::min(1.0f, d.equity_dt);
        d.should_double = nd < m;
        d.should_take = d.equity_dt <= 1.0f;
        d.optimal_equity = std::max(nd, m);
        return d;
    }
    const float dpm = dp_mwc(s.away1, s.away2, s.cube_value, s.is_crawford);
    d.equity_nd = match_equity(nd, s);
    d.equity_dt = match_equity(dt, s);
    d.equity_dp = match_equity(dpm, s);
    if (cube_limit_reached(s) || !can_double_match(s.away1, s.away2, s.cube_value, s.owner, s.is_crawford)) {
        d.should_double = false;
        d.should_take = true;
        d.optimal_equity = d.equity_nd;
    } else if (s.away2 == 1 && s.away1 > 1) {
        d.should_double = true;
        d.should_take = dt <= dp_mwc(s.away1, 1, s.cube_value, false);
        d.optimal_equity = std::min(d.equity_dt, d.equity_dp);
    } else {
        d.should_double = nd < std::min(dpm, dt);
        d.should_take = dt <= dpm;
        d.optimal_equity = d.should_double ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd;
    }
    return d;
}

}  // namespace

namespace detail {
CubeDecision cube_decision_from_values(float nd, float dt, const CubeInfo& s) { return decide(nd, dt, s); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

int max_cubeful_plies(int n_states) {
    // Each ply doubles the state list. The limit is the smallest depth at which n_states · 2^limit
    // exceeds CUBEFUL_MAX_STATES, capped at 7 and never below 1.
    int limit = 1;
    while (limit < 7 && (n_states << limit) <= CUBEFUL_MAX_STATES) ++limit;
    return limit;
}

std::invalid_argument depth_limit_error(int limit) {
    return std::invalid_argument("n_plies must not exceed " + std::to_string(limit));
}

void check_cubeful_capacity(int n_states, int n_plies) {
    const int limit = max_cubeful_plies(n_states);
    if (n_plies > limit) throw depth_limit_error(limit);
}

void cubeful_equity_nply_multi(const Board& board, const CubeInfo* states, int n, const Strategy& strategy,
                               int n_plies, float* out_equities, const MoveFilter& /*filter*/, int n_threads,
                               const Strategy* filter_strategy, bool no_double, Probs* out_probs,
                               bool deep_prefilter, const Board* root_board) {
    if (n <= 0) return;
    // States beyond CUBEFUL_MAX_STATES are ignored.
    n = std::min(n, CUBEFUL_MAX_STATES);
    // A root pin is looked up only when a root board is given.
    const int root_pin = root_board ? strategy.root_pin_for(*root_board) : -1;

    if (n_plies >= 2) {
        check_cubeful_capacity(n, n_plies);
        CubeInfo list[CUBEFUL_MAX_STATES];
        std::copy(states, states + n, list);
        const CallEvaluators evaluators(strategy, filter_strategy);
        const EvaluatorChain chain(evaluators.strategy());
        const EvalCtx ctx{&evaluators.strategy(), evaluators.filter(), n_plies, n_threads, deep_prefilter, root_pin,
                          &chain, LeafMemo::new_call_id()};
        float values[CUBEFUL_MAX_STATES];
        Probs p{};
        // Rolls run in parallel unless the search is 2 plies deep or has a single thread.
        cubeful_eval_recursive(board, list, n, ctx, n_plies, no_double, values, &p, n_plies != 2 && n_threads > 1);
        for (int i = 0; i < n; ++i) {
            const CubeInfo& s = list[i];
            // Recursion returns money equity or match chances; match chances are converted to
            // equity here.
            out_equities[i] = !possible(s) ? 0.0f : money_state(s) ? values[i] : match_equity(values[i], s);
        }
        if (out_probs) *out_probs = p;
        return;
    }

    const Board f = flip(board);
    const bool race = is_race(board);
    // The 1-ply path tests whether flip(board) is finished and inverts that result to the player's
    // view.
    const GameResult r = check_game_over(f);
    Probs p;
    if (r != 0) {
        p = invert(finished_game_probs(r));
        for (int i = 0; i < n; ++i) {
            const CubeInfo& s = states[i];
            if (!possible(s))
                out_equities[i] = 0.0f;
            else if (!money_state(s))
                out_equities[i] = match_equity(cubeless_mwc(p, s.away1, s.away2, s.cube_value, s.is_crawford), s);
            else
                out_equities[i] = s.jacoby && s.owner == CubeOwner::CENTERED ? 2.0f * p[0] - 1.0f
                                                                              : single_cubeless_equity(p);
        }
    } else {
        p = one_ply_probs(board, strategy, root_pin);
        for (int i = 0; i < n; ++i) {
            const CubeInfo& s = states[i];
            if (!possible(s)) {
                out_equities[i] = 0.0f;
                continue;
            }
            const float x = one_ply_cube_x(s, p, board, race);
            out_equities[i] = money_state(s)
                                  ? cl2cf_money(p, s.owner, x, s.jacoby && s.owner == CubeOwner::CENTERED)
                                  : match_equity(cl2cf_match(p, s, x), s);
        }
    }
    if (out_probs) *out_probs = p;
}

void cube_decision_nply_multi(const Board& board, const CubeInfo* states, int n, const Strategy& strategy,
                              int n_plies, CubeDecision* out, const MoveFilter& /*filter*/, int n_threads,
                              const Strategy* filter_strategy, bool deep_prefilter) {
    if (n <= 0) return;
    // Each state becomes two roots, so at most half the state limit fits.
    n = std::min(n, CUBEFUL_MAX_STATES / 2);
    const int root_pin = strategy.root_pin_for(board);

    if (n_plies >= 2) {
        check_cubeful_capacity(2 * n, n_plies);
        CubeInfo roots[CUBEFUL_MAX_STATES];
        // Even roots hold the state as given and odd roots its doubled, opponent-owned copy. A
        // state that cannot be doubled in int32 gets an impossible partner.
        for (int i = 0; i < n; ++i) {
            const CubeInfo& s = states[i];
            roots[2 * i] = s;
            if (possible(s) && s.cube_value <= INT32_MAX / 2) {
                roots[2 * i + 1] = s;
                roots[2 * i + 1].cube_value = 2 * s.cube_value;
                roots[2 * i + 1].owner = CubeOwner::OPPONENT;
            } else {
                roots[2 * i + 1] = impossible_state();
            }
        }
        const CallEvaluators evaluators(strategy, filter_strategy);
        const EvaluatorChain chain(evaluators.strategy());
        const EvalCtx ctx{&evaluators.strategy(), evaluators.filter(), n_plies, n_threads, deep_prefilter, root_pin,
                          &chain, LeafMemo::new_call_id()};
        float values[CUBEFUL_MAX_STATES];
        Probs p{};
        // no_double keeps the root from adding its own double/take children, since decide judges
        // the root's cube action from the root pair.
        cubeful_eval_recursive(board, roots, 2 * n, ctx, n_plies, true, values, &p, n_plies != 2 && n_threads > 1);
        for (int i = 0; i < n; ++i)
            out[i] = possible(states[i]) ? decide(values[2 * i], values[2 * i + 1], states[i]) : CubeDecision{};
        return;
    }

    const bool race = is_race(board);
    const Probs p = one_ply_probs(board, strategy, root_pin);
    for (int i = 0; i < n; ++i) {
        const CubeInfo& s = states[i];
        out[i] = possible(s) ? cube_decision_1ply(p, s, one_ply_cube_x(s, p, board, race)) : CubeDecision{};
    }
}

float cubeful_equity_nply(const Board& board, CubeOwner owner, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
    // Only the owner is set; the other cube fields keep CubeInfo's defaults.
    CubeInfo state;
    state.owner = owner;
    return cubeful_equity_nply(board, state, strategy, n_plies, filter, n_threads, filter_strategy);
}

float cubeful_equity_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
    float equity = 0.0f;
    cubeful_equity_nply_multi(board, &state, 1, strategy, n_plies, &equity, filter, n_threads, filter_strategy,
                              false, nullptr, false, nullptr);
    return equity;
}

Probs cubeful_probs_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                         const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
    return cubeful_probs_and_equity_nply(board, state, strategy, n_plies, filter, n_threads, filter_strategy,
                                         nullptr)
        .first;
}

std::pair<Probs, float> cubeful_probs_and_equity_nply(const Board& board, const CubeInfo& state,
                                                      const Strategy& strategy, int n_plies,
                                                      const MoveFilter& filter, int n_threads,
                                                      const Strategy* filter_strategy, const Board* root_board) {
    float equity = 0.0f;
    Probs probs{};
    cubeful_equity_nply_multi(board, &state, 1, strategy, n_plies, &equity, filter, n_threads, filter_strategy,
                              false, &probs, false, root_board);
    return {probs, equity};
}

CubeDecision cube_decision_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                                const MoveFilter& filter, int n_threads, const Strategy* filter_strategy) {
    CubeDecision d;
    cube_decision_nply_multi(board, &state, 1, strategy, n_plies, &d, filter, n_threads, filter_strategy, false);
    return d;
}

}  // namespace orvane
