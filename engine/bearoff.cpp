#include "bearoff.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace orvane {

int32_t BearoffDB::binom_table_[22][7] = {};
bool BearoffDB::binom_initialized_ = false;

namespace {

std::once_flag binom_once;
// Set once the table is built. Checked before std::call_once, which writes
// thread-local state on every call: the index functions run per candidate.
std::atomic<bool> binom_ready{false};

constexpr float INV_65535 = 1.0f / 65535.0f;
constexpr float EPC_PER_ROLL = 8.166667f;

inline float prob(uint16_t v) { return static_cast<float>(v) * INV_65535; }

}  // namespace

uint64_t ContentStamp::next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

void BearoffDB::init_binom() {
    if (binom_ready.load(std::memory_order_acquire)) return;
    std::call_once(binom_once, [] {
        for (int n = 0; n <= 21; ++n) {
            binom_table_[n][0] = 1;
            for (int k = 1; k <= std::min(n, 6); ++k)
                binom_table_[n][k] = binom_table_[n - 1][k - 1] + binom_table_[n - 1][k];
        }
        binom_initialized_ = true;
        binom_ready.store(true, std::memory_order_release);
    });
}

uint32_t BearoffDB::position_index(const int* c) {
    init_binom();
    int total = 0;
    for (int i = 0; i < N_POINTS; ++i) {
        // Checking each count first keeps the sum of absurd counts from overflowing.
        if (c[i] < 0 || c[i] > MAX_CHECKERS) return N_POSITIONS;
        total += c[i];
    }
    if (total > MAX_CHECKERS) return N_POSITIONS;
    return index_of_counts(c, total);
}

uint32_t BearoffDB::index_of_counts(const int* c, int total) {
    // Positions are ranked by total, then lexicographically descending in
    // (c[0], ..., c[5]); C(total + 5, 6) positions have fewer checkers.
    int r = total + 5;
    uint32_t index = total >= 1 ? static_cast<uint32_t>(binom_table_[r][6]) : 0;
    for (int j = 0; j < 5; ++j) {
        const int k = 5 - j;
        r -= c[j] + 1;
        if (r >= k) index += static_cast<uint32_t>(binom_table_[r][k]);
    }
    return index;
}

void BearoffDB::index_to_position(uint32_t index, int* c) {
    if (index >= N_POSITIONS)
        throw std::invalid_argument("index must be below " + std::to_string(N_POSITIONS));
    init_binom();
    int m[7] = {};
    for (int k = 6; k >= 1; --k) {
        // The bound on index guarantees some n <= 21 with index < C(n, k).
        int n = k;
        while (index >= static_cast<uint32_t>(binom_table_[n][k])) ++n;
        m[k] = n - 1;
        if (m[k] >= k) index -= static_cast<uint32_t>(binom_table_[m[k]][k]);
    }
    for (int i = 0; i < 5; ++i) c[i] = m[6 - i] - m[5 - i] - 1;
    c[5] = m[1];
}

uint32_t BearoffDB::board_to_player_index(const Board& board) {
    int c[N_POINTS];
    for (int i = 0; i < N_POINTS; ++i) c[i] = std::max(0, board[i + 1]);
    return position_index(c);
}

uint32_t BearoffDB::board_to_opponent_index(const Board& board) {
    int c[N_POINTS];
    // Negated in 64 bits: the most negative entry has no 32-bit negation, and
    // any count above 15 already indexes no row.
    for (int i = 0; i < N_POINTS; ++i)
        c[i] = int(std::clamp<int64_t>(-int64_t{board[24 - i]}, 0, MAX_CHECKERS + 1));
    return position_index(c);
}

int BearoffDB::checkers_on_board(uint32_t index) const {
    int c[N_POINTS];
    index_to_position(index, c);
    int total = 0;
    for (int v : c) total += v;
    return total;
}

bool BearoffDB::is_bearoff(const Board& board) const {
    if (!loaded || board[OPPONENT_BAR] != 0 || board[PLAYER_BAR] != 0) return false;
    for (int i = 7; i <= 24; ++i)
        if (board[i] > 0) return false;
    for (int i = 1; i <= 18; ++i)
        if (board[i] < 0) return false;
    // More than 15 checkers on a side's home points has no row.
    return board_to_player_index(board) < N_POSITIONS && board_to_opponent_index(board) < N_POSITIONS;
}

uint32_t BearoffDB::checked_row(uint32_t index) {
    if (index >= N_POSITIONS)
        throw std::invalid_argument("Board has more than 15 checkers on a side's home points");
    return index;
}

const uint16_t* BearoffDB::get_gammon_distribution(uint32_t index) const {
    if (index >= N_POSITIONS) return nullptr;
    const int32_t row = gammon_index[index];
    if (row < 0 || static_cast<size_t>(row) >= gammon_dists.size()) return nullptr;
    return gammon_dists[static_cast<size_t>(row)].data();
}

Probs BearoffDB::lookup_probs(const Board& board, bool post_move) const {
    const uint32_t pi = checked_row(board_to_player_index(board));
    const uint32_t oi = checked_row(board_to_opponent_index(board));
    const Row& P = dist[pi];
    const Row& O = dist[oi];
    // With the player on roll it gets one roll more than the opponent within
    // the same number of turns; after its move the opponent rolls first.
    const int shift = post_move ? 0 : 1;

    float co[N_ROLLS];  // opponent off within n rolls
    float acc = 0.0f;
    for (int n = 0; n < N_ROLLS; ++n) {
        acc += prob(O[n]);
        co[n] = acc;
    }

    float win = prob(P[0]);
    for (int n = 1; n < N_ROLLS; ++n)
        if (P[n] != 0) win += prob(P[n]) * (1.0f - co[n - shift]);

    float gammon_win = 0.0f;
    if (const uint16_t* go = get_gammon_distribution(oi)) {
        gammon_win = prob(P[0]);
        for (int n = 1; n < N_ROLLS; ++n)
            if (P[n] != 0) gammon_win += prob(P[n]) * prob(go[n - shift]);
    }

    float gammon_loss = 0.0f;
    if (const uint16_t* gp = get_gammon_distribution(pi)) {
        for (int n = 1; n < N_ROLLS; ++n)
            if (O[n] != 0) gammon_loss += prob(O[n]) * prob(gp[n - 1 + shift]);
    }
    return {win, gammon_win, 0.0f, gammon_loss, 0.0f};
}

float BearoffDB::get_mean_rolls(const Board& board, int player) const {
    const uint32_t index = player == 0 ? board_to_player_index(board) : board_to_opponent_index(board);
    return mean_rolls[checked_row(index)];
}

float BearoffDB::lookup_epc(const Board& board, int player) const {
    return get_mean_rolls(board, player) * EPC_PER_ROLL;
}

}  // namespace orvane
