#include "bearoff_successors.h"

#include "bearoff.h"

namespace orvane {

namespace {

constexpr int N_POINTS = BearoffDB::N_POINTS;

// Counts, point 1 in the highest nibble: integer order is the board order.
uint32_t lexicographic_key(const int* c) {
    uint32_t key = 0;
    for (int i = 0; i < N_POINTS; ++i) key = (key << 4) | static_cast<uint32_t>(c[i]);
    return key;
}

class Chooser {
public:
    explicit Chooser(const float* mean_rolls) : mean_rolls_(mean_rolls) {}

    void offer(const int* c, int total) {
        const uint32_t index = BearoffDB::index_of_counts(c, total);
        const float mean = mean_rolls_[index];
        if (mean < best_mean_ || (mean == best_mean_ && index != best_index_ && lexicographic_key(c) < best_key_)) {
            best_mean_ = mean;
            best_index_ = index;
            best_key_ = lexicographic_key(c);
        }
    }

    uint32_t best() const { return best_index_; }

private:
    const float* mean_rolls_;
    float best_mean_ = 1e9f;
    uint32_t best_index_ = 0;
    uint32_t best_key_ = 0;
};

// Plays dice[depth..n) on the counts and offers every complete result. With
// no opponent every die can be played, so a play ends only when the dice or
// the checkers run out. Moves of equal dice are taken from non-increasing
// source points: any order of them reaches the same results, and none is lost
// (a move from a lower point never enables one from a higher point).
void play(int* c, int total, const int* dice, int n, int depth, int max_source, Chooser& chooser) {
    if (total == 0 || depth == n) {
        chooser.offer(c, total);
        return;
    }
    const int die = dice[depth];
    int highest = N_POINTS;
    while (c[highest - 1] == 0) --highest;
    const int top = highest < max_source ? highest : max_source;
    const bool same_die_next = depth + 1 < n && dice[depth + 1] == die;
    for (int source = 1; source <= top; ++source) {
        if (c[source - 1] == 0) continue;
        const int dest = source - die;
        // A larger die than needed bears off only from the highest point.
        if (dest < 0 && source != highest) continue;
        --c[source - 1];
        if (dest >= 1) ++c[dest - 1];
        play(c, dest >= 1 ? total : total - 1, dice, n, depth + 1, same_die_next ? source : N_POINTS, chooser);
        if (dest >= 1) --c[dest - 1];
        ++c[source - 1];
    }
}

}  // namespace

uint32_t bearoff_best_successor(const float* mean_rolls, const int* counts, int die1, int die2) {
    BearoffDB::init_binom();
    int c[N_POINTS];
    int total = 0;
    for (int i = 0; i < N_POINTS; ++i) total += c[i] = counts[i];
    Chooser chooser(mean_rolls);
    if (die1 == die2) {
        const int dice[4] = {die1, die1, die1, die1};
        play(c, total, dice, 4, 0, N_POINTS, chooser);
    } else {
        const int forward[2] = {die1, die2};
        const int backward[2] = {die2, die1};
        play(c, total, forward, 2, 0, N_POINTS, chooser);
        play(c, total, backward, 2, 0, N_POINTS, chooser);
    }
    return chooser.best();
}

}  // namespace orvane
