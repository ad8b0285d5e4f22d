/*
 * Gives the Strategy base class its default move choice and candidate scoring, all built on
 * evaluate() and evaluate_probs(). Candidates that already end the game are not evaluated:
 * finished_game_probs supplies exact probabilities, and the result itself is the equity.
 * score_candidates is the one loop behind the three batch scorers, and the cubeful choice reads
 * probabilities through the batch-with-probabilities call, zeroes the gammon entries the board
 * rules out with clean_impossible_gammons, then converts to cubeful equity. Five-entry
 * probabilities are weighed as 2*p0 - 1 + p1 + p2 - p3 - p4, so a finished result r scores exactly
 * r. Every argmax here keeps the lowest index on ties.
 */
#include "strategy.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "cube.h"

namespace orvane {

namespace {

// Starting best, below any finite equity; when no candidate beats it (for example an empty list)
// the returned index stays 0.
constexpr double NO_SCORE = -1e30;

// Equity of a candidate from single-precision probabilities, in double.
double candidate_equity(const Probs& p) {
    // Example: {0.6, 0.2, 0.01, 0.1, 0.02} gives 1.2 + (0.21 - 1) - 0.12 = 0.29.
    return 2.0 * double(p[0]) + ((double(p[1]) + double(p[2])) - 1.0) - (double(p[3]) + double(p[4]));
}

// The near-tie break of the cubeful choice works in single precision.
float cubeless_equity_single(const Probs& p) {
    // Same value as candidate_equity, but in float with its own order of additions; regrouping it
    // can change which of two near-tied candidates wins.
    return ((p[2] + p[1]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]);
}

// Exact probabilities for a finished candidate, else the strategy's own.
Probs candidate_probs(const Strategy& s, const Board& candidate, const Board& pre_move_board) {
    GameResult r = check_game_over(candidate);
    // A nonzero result means the candidate ends the game.
    if (r != 0) return finished_game_probs(r);
    return s.evaluate_probs(candidate, pre_move_board);
}

// Cubeful choice among candidates whose cleaned probabilities are known:
// near-ties in cubeful equity go to the better cubeless equity.
int choose_cubeful(const std::vector<Probs>& probs, std::vector<float>& cf, const CubeInfo& cube,
                   float cube_x) {
    const size_t n = probs.size();
    // cf must hold at least probs.size() entries; it is overwritten, not read.
    if (n == 0) return 0;
    float m = -1e30f;
    for (size_t i = 0; i < n; ++i) {
        cf[i] = cl2cf(probs[i], cube, cube_x);
        m = std::max(m, cf[i]);
    }
    // Every candidate within 1e-6 of the best cubeful equity competes on cubeless equity. Example:
    // cubeful 0.3000005 and 0.3 give t = 0.2999995, so both pass and the higher cubeless equity
    // wins; strict > then keeps the lowest index among equal cubeless values.
    const float t = m - 1e-6f;
    float best = -1e30f;
    int index = 0;
    for (size_t i = 0; i < n; ++i) {
        if (cf[i] < t) continue;
        float e = cubeless_equity_single(probs[i]);
        if (e > best) {
            best = e;
            index = int(i);
        }
    }
    return index;
}

// Shared loop of the candidate-scoring defaults.
int score_candidates(const Strategy& s, const Boards& candidates, const Board& pre_move_board,
                     double* out_equities, Probs* out_probs, Probs* out_best_probs) {
    double best = NO_SCORE;
    int index = 0;
    Probs best_probs{};
    for (size_t i = 0; i < candidates.size(); ++i) {
        GameResult r = check_game_over(candidates[i]);
        Probs p;
        double eq;
        if (r != 0) {
            p = finished_game_probs(r);
            // Exact equity of the result, matching candidate_equity of finished_game_probs(r); r =
            // -2 gives 0 + (0 - 1) - 1 = -2.
            eq = double(r);
        } else {
            p = s.evaluate_probs(candidates[i], pre_move_board);
            eq = candidate_equity(p);
        }
        // Each output pointer may be null; a non-null array needs candidates.size() entries.
        if (out_equities) out_equities[i] = eq;
        if (out_probs) out_probs[i] = p;
        if (eq > best) {
            best = eq;
            index = int(i);
            best_probs = p;
        }
    }
    // With no candidates the best probabilities are all zero and the index is 0.
    if (out_best_probs) *out_best_probs = best_probs;
    return index;
}

}  // namespace

// Result 0 and -1 both fall to the default, since a single loss and a game not over have every
// entry zero.
Probs finished_game_probs(GameResult result) {
    switch (result) {
        case 1: return {1, 0, 0, 0, 0};
        case 2: return {1, 1, 0, 0, 0};
        case 3: return {1, 1, 1, 0, 0};
        case -2: return {0, 0, 0, 1, 0};
        case -3: return {0, 0, 0, 1, 1};
        default: return {0, 0, 0, 0, 0};
    }
}

// A side that has borne off a checker cannot be gammoned, so its losing gammon entries go. In a
// race, p4 is dropped when the player has no checkers on its bar or points 19-24 (positive
// counts), and p2 when the opponent has none on its bar or points 1-6 (negative counts).
void clean_impossible_gammons(const Board& board, Probs& p) {
    if (player_borne_off(board) > 0) p[3] = p[4] = 0.0f;
    if (opponent_borne_off(board) > 0) p[1] = p[2] = 0.0f;
    if ((p[4] != 0.0f || p[2] != 0.0f) && is_race(board)) {
        if (p[4] != 0.0f) {
            int back = board[PLAYER_BAR];
            for (int i = 19; i <= 24; ++i) back += std::max(board[i], 0);
            if (back == 0) p[4] = 0.0f;
        }
        if (p[2] != 0.0f) {
            int back = board[OPPONENT_BAR];
            for (int i = 1; i <= 6; ++i) back += std::max(-board[i], 0);
            if (back == 0) p[2] = 0.0f;
        }
    }
}

// Atomic, so each call on any thread gets a distinct id, starting at 1.
int64_t Strategy::next_eval_id() {
    static std::atomic<int64_t> counter{1};
    return counter.fetch_add(1);
}

// -1 is the default of no pin.
int Strategy::root_pin_for(const Board&) const { return -1; }

// Maps an evaluation in [-1, 1] to a win probability: 0.4 gives 0.7; clamping keeps out-of-range
// values inside [0, 1], and every gammon entry is zero.
Probs Strategy::evaluate_probs(const Board& board, bool race) const {
    double p = (evaluate(board, race) + 1.0) * 0.5;
    p = std::clamp(p, 0.0, 1.0);
    return {float(p), 0.0f, 0.0f, 0.0f, 0.0f};
}

// Race or not is judged from the position before the move, not from the candidate.
Probs Strategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    return evaluate_probs(board, is_race(pre_move_board));
}

// Ranks by evaluate() directly, without the finished-game shortcut that score_candidates takes.
int Strategy::best_move_index(const Boards& candidates, bool race) const {
    double best = NO_SCORE;
    int index = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        double e = evaluate(candidates[i], race);
        if (e > best) {
            best = e;
            index = int(i);
        }
    }
    return index;
}

int Strategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    return best_move_index(candidates, is_race(pre_move_board));
}

int Strategy::best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                      const CubeInfo& cube, float cube_x) const {
    const size_t n = candidates.size();
    std::vector<Probs> probs(n);
    // An empty list passes null so nothing is written; choose_cubeful then returns 0.
    batch_evaluate_candidates_equity_probs(candidates, pre_move_board, nullptr,
                                           n ? probs.data() : nullptr);
    for (size_t i = 0; i < n; ++i) clean_impossible_gammons(candidates[i], probs[i]);
    std::vector<float> cf(n);
    return choose_cubeful(probs, cf, cube, cube_x);
}

// out_indices needs n_cubes entries. Probabilities are computed and cleaned once and reused for
// every cube; unlike the single-cube call this reads them through candidate_probs, not the batch
// path.
void Strategy::best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                             const CubeInfo* cubes, int n_cubes, float cube_x,
                                             int* out_indices) const {
    if (n_cubes < 1) return;
    const size_t n = candidates.size();
    if (n == 0) {
        std::fill(out_indices, out_indices + n_cubes, 0);
        return;
    }
    std::vector<Probs> probs(n);
    for (size_t i = 0; i < n; ++i) {
        probs[i] = candidate_probs(*this, candidates[i], pre_move_board);
        clean_impossible_gammons(candidates[i], probs[i]);
    }
    std::vector<float> cf(n);
    // cf is scratch reused across cubes; choose_cubeful refills it each time.
    for (int k = 0; k < n_cubes; ++k) out_indices[k] = choose_cubeful(probs, cf, cubes[k], cube_x);
}

int Strategy::evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                         double* out_equities) const {
    // Equities only; the probability outputs stay null.
    return score_candidates(*this, candidates, pre_move_board, out_equities, nullptr, nullptr);
}

int Strategy::batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                               double* out_equities) const {
    // The default batch form is the plain one.
    return evaluate_candidates_equity(candidates, pre_move_board, out_equities);
}

int Strategy::batch_evaluate_candidates_equity_probs(const Boards& candidates,
                                                     const Board& pre_move_board,
                                                     double* out_equities, Probs* out_probs) const {
    return score_candidates(*this, candidates, pre_move_board, out_equities, out_probs, nullptr);
}

int Strategy::batch_evaluate_candidates_best_prob(const Boards& candidates,
                                                  const Board& pre_move_board, double* out_equities,
                                                  Probs* out_best_probs) const {
    // Fills the probabilities of the winning candidate only.
    return score_candidates(*this, candidates, pre_move_board, out_equities, nullptr, out_best_probs);
}

}  // namespace orvane
