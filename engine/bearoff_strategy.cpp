/*
 * Wraps another Strategy and answers from a bearoff database wherever the database covers a
 * position, forwarding every other call to the fallback. Single-board evaluations test just that
 * board. Move choices test the whole candidate list with answers_all, then either rank every
 * candidate from database probabilities or pass the whole list to the fallback. The evaluation
 * identity mixes in the fallback's identity and the database's content generation, so results
 * keyed by it can be told apart when either one differs.
 */
#include "bearoff_strategy.h"

#include <limits>
#include <utility>
#include <vector>

#include "cube.h"

namespace orvane {

BearoffStrategy::BearoffStrategy(std::shared_ptr<Strategy> fallback_strategy, const BearoffDB* database)
    : fallback(std::move(fallback_strategy)), db(database) {}

int64_t BearoffStrategy::eval_identity() const {
    uint64_t h = uint64_t(Strategy::eval_identity());
    // Each value is folded in by adding a fixed odd constant and shifted copies of h, then xoring.
    // Multiplying the inputs by odd constants first spreads their bits before mixing.
    auto fold = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    fold(uint64_t(fallback->eval_identity()) * 0xbf58476d1ce4e5b9ULL);
    // Without a database only the base and fallback identities contribute.
    if (db) fold(db->content_generation() * 0x94d049bb133111ebULL);
    return int64_t(h);
}

int BearoffStrategy::root_pin_for(const Board& board) const { return fallback->root_pin_for(board); }

// With a null database nothing is answered here, so every call goes to the fallback.
bool BearoffStrategy::answers(const Board& board) const { return db != nullptr && db->is_bearoff(board); }

bool BearoffStrategy::answers_all(const Boards& candidates) const {
    // An empty list returns false so the fallback handles it, rather than best_from_db returning
    // index 0 for a list it never checked.
    if (candidates.empty()) return false;
    for (const Board& b : candidates)
        if (!answers(b)) return false;
    return true;
}

// Strategies judge a position after a move, with the opponent to roll.
Probs BearoffStrategy::db_probs(const Board& board) const { return db->lookup_probs(board, true); }

namespace {

double cubeless_equity(const Probs& p) {
    // For example, p = {0.6, 0.1, 0, 0.05, ...} gives 2·0.6 − 1 + 0.1 − 0.05 = 0.25.
    return 2.0 * p[0] - 1.0 + static_cast<double>(p[1]) - static_cast<double>(p[3]);
}

}  // namespace

double BearoffStrategy::evaluate(const Board& board, bool race) const {
    if (answers(board)) return cubeless_equity(db_probs(board));
    return fallback->evaluate(board, race);
}

Probs BearoffStrategy::evaluate_probs(const Board& board, bool race) const {
    if (answers(board)) return db_probs(board);
    return fallback->evaluate_probs(board, race);
}

Probs BearoffStrategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    if (answers(board)) return db_probs(board);
    return fallback->evaluate_probs(board, pre_move_board);
}

int BearoffStrategy::best_from_db(const Boards& candidates) const {
    // Starting at -1e9 lets the first candidate always take the lead. The strict > keeps the
    // earliest of equal equities.
    double best = -1e9;
    int index = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double e = cubeless_equity(db_probs(candidates[i]));
        if (e > best) {
            best = e;
            index = static_cast<int>(i);
        }
    }
    return index;
}

// A list is never scored half from the database and half from the fallback.
int BearoffStrategy::best_move_index(const Boards& candidates, bool race) const {
    if (answers_all(candidates)) return best_from_db(candidates);
    return fallback->best_move_index(candidates, race);
}

int BearoffStrategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    if (answers_all(candidates)) return best_from_db(candidates);
    return fallback->best_move_index(candidates, pre_move_board);
}

int BearoffStrategy::best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                             const CubeInfo& cube, float cube_x) const {
    // An empty list returns 0 here without entering the multi-cube search.
    if (candidates.empty()) return 0;
    int index = 0;
    best_move_index_cubeful_multi(candidates, pre_move_board, &cube, 1, cube_x, &index);
    return index;
}

void BearoffStrategy::best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                                    const CubeInfo* cubes, int n_cubes, float cube_x,
                                                    int* out_indices) const {
    // With no cube states nothing is written to out_indices.
    if (n_cubes < 1) return;
    if (candidates.empty()) {
        for (int s = 0; s < n_cubes; ++s) out_indices[s] = 0;
        return;
    }
    if (!answers_all(candidates)) {
        fallback->best_move_index_cubeful_multi(candidates, pre_move_board, cubes, n_cubes, cube_x, out_indices);
        return;
    }
    // Probabilities are looked up once per candidate and reused for every cube state. cl2cf turns
    // them into a cubeful value for that cube and cube_x, and ties keep the earliest candidate.
    std::vector<Probs> probs;
    probs.reserve(candidates.size());
    for (const Board& b : candidates) probs.push_back(db_probs(b));
    for (int s = 0; s < n_cubes; ++s) {
        float best = -std::numeric_limits<float>::infinity();
        int index = 0;
        for (size_t i = 0; i < probs.size(); ++i) {
            const float v = cl2cf(probs[i], cubes[s], cube_x);
            if (v > best) {
                best = v;
                index = static_cast<int>(i);
            }
        }
        out_indices[s] = index;
    }
}

}  // namespace orvane
