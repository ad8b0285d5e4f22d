#include "moves.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace orvane {

namespace {

constexpr int MAX_MOVES = 4;
constexpr std::size_t SCRATCH_RESERVE = 16;

constexpr uint32_t FILTER_SLOTS = 2048;
constexpr uint32_t FILTER_MASK = FILTER_SLOTS - 1;

// Boards from Python may hold any int32 values; wrap instead of overflowing.
inline int32_t plus_one(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

// One vector per level of a play: the one-die moves of the level's board.
using LevelScratch = std::array<Boards, MAX_MOVES>;

void reserve_levels(LevelScratch& levels) {
    for (Boards& level : levels)
        if (level.capacity() < SCRATCH_RESERVE) level.reserve(SCRATCH_RESERVE);
}

struct FilterTable {
    std::array<uint32_t, FILTER_SLOTS> stamps;
    std::array<int32_t, FILTER_SLOTS> positions;
    uint32_t epoch = 0;

    FilterTable() {
        stamps.fill(0);
        positions.fill(-1);
    }
};

inline bool has_player_checker(const Board& b) {
#ifdef __AVX2__
    auto positive = [&](int from) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + from));
        return _mm256_cmpgt_epi32(v, _mm256_setzero_si256());
    };
    const __m256i any = _mm256_or_si256(_mm256_or_si256(positive(1), positive(9)), positive(17));
    return !_mm256_testz_si256(any, any) || b[PLAYER_BAR] > 0;
#else
    return player_on_any(b, 1, 25);
#endif
}

// Lands one checker on `point` (1..24), hitting a lone opponent checker there.
inline void land(Board& b, int point) {
    if (b[point] == -1) {
        b[OPPONENT_BAR] = plus_one(b[OPPONENT_BAR]);
        b[point] = 0;
    }
    b[point] = plus_one(b[point]);
}

// The first entry at which two boards differ, 26 when they are equal.
inline int first_difference(const Board& a, const Board& b) {
#ifdef __AVX2__
    for (int base = 0; base < 24; base += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.data() + base));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + base));
        const unsigned equal = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, y))));
        if (equal != 0xffu) return base + __builtin_ctz(~equal);
    }
    if (a[24] != b[24]) return 24;
    return a[25] != b[25] ? 25 : 26;
#else
    for (int i = 0; i < 26; ++i)
        if (a[i] != b[i]) return i;
    return 26;
#endif
}

inline bool same_board(const Board& a, const Board& b) { return first_difference(a, b) == 26; }

inline bool board_less(const Board& a, const Board& b) {
    const int i = first_difference(a, b);
    return i < 26 && a[i] < b[i];
}

// A hash for the tables below, which find equal boards by comparing them in
// full, so any function of the board will do; eight lanes keep it short.
uint32_t board_hash(const Board& b) {
#ifdef __AVX2__
    const __m256i k0 = _mm256_setr_epi32(0x9e3779b1, 0x85ebca77, 0xc2b2ae3d, 0x27d4eb2f, 0x165667b1, 0xd3a2646c,
                                         0xfd7046c5, 0xb55a4f09);
    const __m256i k1 = _mm256_setr_epi32(0x68e31da4, 0x1b873593, 0xcc9e2d51, 0xe6546b64, 0x85ebca6b, 0xc2b2ae35,
                                         0x27d4eb2d, 0x165667c5);
    const __m256i k2 = _mm256_setr_epi32(0x2545f491, 0x4f6cdd1d, 0x9e6c63d0, 0x876a9e37, 0x79b97f4a, 0x7c15a5b3,
                                         0x6a09e667, 0xbb67ae85);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data()));
    const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 8));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 16));
    __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, k0), _mm256_mullo_epi32(mid, k1)),
                                 _mm256_mullo_epi32(hi, k2));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_xor_si128(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    uint32_t h = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
#else
    uint32_t h = 0;
    for (int i = 0; i < 24; ++i) h = h * 0x9e3779b1u + static_cast<uint32_t>(b[i]);
#endif
    h += static_cast<uint32_t>(b[24]) * 0x85ebca6bu + static_cast<uint32_t>(b[25]) * 0xc2b2ae35u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

// Boards already expanded at one depth of a play. Under the same remaining
// dice an equal board yields the same plays again, so its subtree is skipped;
// this removes the permutations of doubles without changing which plays are
// found or the order in which each is first found. The table stops taking
// boards when it gets crowded, which only costs the pruning.
class DepthMemo {
public:
    DepthMemo() { stamps_.fill(0); }

    void reset() {
        if (++epoch_ == 0) {
            stamps_.fill(0);
            epoch_ = 1;
        }
        seen_.clear();
    }

    bool seen_before(const Board& b) {
        uint32_t slot = board_hash(b) & MASK;
        while (stamps_[slot] == epoch_) {
            if (same_board(seen_[index_[slot]], b)) return true;
            slot = (slot + 1) & MASK;
        }
        if (seen_.size() >= MAX_LOAD) return false;
        stamps_[slot] = epoch_;
        index_[slot] = static_cast<uint32_t>(seen_.size());
        seen_.push_back(b);
        return false;
    }

private:
    static constexpr uint32_t SLOTS = 2048;
    static constexpr uint32_t MASK = SLOTS - 1;
    static constexpr std::size_t MAX_LOAD = SLOTS * 3 / 4;

    std::array<uint32_t, SLOTS> stamps_;
    std::array<uint32_t, SLOTS> index_;
    Boards seen_;
    uint32_t epoch_ = 0;
};

// Depths 2 and 3 are the only ones that can repeat with dice left to play
// (one-die moves of one board always differ; depth 4 ends every play).
struct Memos {
    std::array<DepthMemo, MAX_MOVES - 2> depth;
    void reset() {
        for (DepthMemo& m : depth) m.reset();
    }
};

struct Scratch {
    LevelScratch levels;
    Memos memos;
};

// Plays dice[0..n) one after another from `board`, handing every complete
// play to `sink`. A board without player checkers is complete at once: bearing
// off the last checker ends the play even with dice left.
template <class Sink>
class SequencePlayer {
public:
    SequencePlayer(Scratch& scratch, Sink& sink) : scratch_(scratch), sink_(sink) {}

    void play(const Board& board, const int* dice, int n) {
        dice_ = dice;
        n_ = n;
        scratch_.memos.reset();
        play_from(board, 0);
    }

private:
    void play_from(const Board& board, int depth) {
        if (!has_player_checker(board)) {
            sink_(board);
            return;
        }
        Boards& level = scratch_.levels[static_cast<std::size_t>(depth)];
        level.clear();
        possible_boards_one_die(board, dice_[depth], level);
        const int next = depth + 1;
        if (next == n_) {
            for (const Board& b : level) sink_(b);
            return;
        }
        for (const Board& b : level) {
            if (next >= 2 && scratch_.memos.depth[static_cast<std::size_t>(next - 2)].seen_before(b)) continue;
            play_from(b, next);
        }
    }

    Scratch& scratch_;
    Sink& sink_;
    const int* dice_ = nullptr;
    int n_ = 0;
};

// The rule of a roll: both dice (in either order) if possible, else the larger
// die alone, else the smaller; doubles as many times as possible up to four.
// `out` must be empty; the sink receives the multi-die plays, fallbacks and the
// unchanged board go straight to `out`.
template <class Sink>
void generate(const Board& board, int die1, int die2, Scratch& scratch, Sink& sink, Boards& out) {
    SequencePlayer<Sink> player(scratch, sink);
    if (die1 == die2) {
        const int dice[MAX_MOVES] = {die1, die1, die1, die1};
        for (int n = MAX_MOVES; n >= 1 && !sink.found; --n) player.play(board, dice, n);
    } else {
        const int forward[2] = {die1, die2};
        const int backward[2] = {die2, die1};
        player.play(board, forward, 2);
        player.play(board, backward, 2);
        if (!sink.found) {
            possible_boards_one_die(board, std::max(die1, die2), out);
            if (out.empty()) possible_boards_one_die(board, std::min(die1, die2), out);
        }
    }
    if (out.empty() && !sink.found) out.push_back(board);
}

// Keeps the first occurrence of every board, in order.
void remove_later_duplicates(Boards& out) {
    std::vector<uint32_t> order(out.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return board_less(out[a], out[b]); });
    std::vector<char> drop(out.size(), 0);
    for (std::size_t k = 1; k < order.size(); ++k)
        if (same_board(out[order[k]], out[order[k - 1]])) drop[order[k]] = 1;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!drop[i]) out[kept++] = out[i];
    out.resize(kept);
}

// Open addressing over the per-thread slots, stamped with the call's epoch so
// that nothing needs clearing between calls. Only positions with more than 15
// checkers a side can fill every slot; from then on boards are appended as
// they come and deduplicated once generation is over.
struct FilterSink {
    Boards& out;
    FilterTable& table;
    uint32_t used = 0;
    bool overflowed = false;
    bool found = false;

    void operator()(const Board& b) {
        found = true;
        if (overflowed || used == FILTER_SLOTS) {
            overflowed = true;
            out.push_back(b);
            return;
        }
        uint32_t slot = board_hash(b) & FILTER_MASK;
        while (table.stamps[slot] == table.epoch) {
            if (same_board(out[static_cast<std::size_t>(table.positions[slot])], b)) return;
            slot = (slot + 1) & FILTER_MASK;
        }
        table.stamps[slot] = table.epoch;
        table.positions[slot] = static_cast<int32_t>(out.size());
        out.push_back(b);
        ++used;
    }
};

// Ascending lexicographic order of distinct boards. Sorting indices keeps the
// 104-byte boards from being swapped around; they are moved once at the end.
void sort_distinct(Boards& out) {
    const std::size_t n = out.size();
    if (n < 2) return;
    thread_local std::vector<uint32_t> order;
    thread_local Boards sorted;
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return board_less(out[a], out[b]); });
    sorted.clear();
    for (uint32_t i : order) sorted.push_back(out[i]);
    out.swap(sorted);
}

// Every distinct result in the order of generation.
void generate_distinct(const Board& board, int die1, int die2, Boards& out) {
    thread_local Scratch scratch;
    thread_local FilterTable table;
    reserve_levels(scratch.levels);
    if (++table.epoch == 0) {
        table.stamps.fill(0);
        table.epoch = 1;
    }
    out.clear();
    FilterSink sink{out, table};
    generate(board, die1, die2, scratch, sink, out);
    if (sink.overflowed) remove_later_duplicates(out);
}

}  // namespace

void possible_boards_one_die(const Board& board, int die, Boards& out) {
    if (board[PLAYER_BAR] > 0) {
        const int entry = 25 - die;
        if (board[entry] <= -2) return;
        Board b = board;
        land(b, entry);
        b[PLAYER_BAR] -= 1;
        out.push_back(b);
        return;
    }

    // Bit p set when point p holds a player checker.
    uint32_t held = 0;
#ifdef __AVX2__
    auto positive = [&](int from) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(board.data() + from));
        const __m256i above = _mm256_cmpgt_epi32(v, _mm256_setzero_si256());
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(above)));
    };
    held = (positive(1) | positive(9) << 8 | positive(17) << 16) << 1;
#else
    for (int p = 1; p <= 24; ++p) held |= uint32_t(board[p] > 0) << p;
#endif
    const bool all_home = (held >> 7) == 0;

    for (uint32_t left = held; left; left &= left - 1) {
        const int source = std::countr_zero(left);
        const int dest = source - die;
        if (dest >= 1) {
            if (board[dest] < -1) continue;
            Board b = board;
            b[source] -= 1;
            land(b, dest);
            out.push_back(b);
            continue;
        }
        if (!all_home) continue;
        // A larger die than needed bears off only from the highest point.
        if (dest < 0 && (held >> (source + 1)) != 0) continue;
        Board b = board;
        b[source] -= 1;
        out.push_back(b);
    }
}

void possible_boards(const Board& board, int die1, int die2, Boards& out) {
    // Filtering duplicates as they come is cheaper than sorting them away.
    generate_distinct(board, die1, die2, out);
    sort_distinct(out);
}

Boards possible_boards(const Board& board, int die1, int die2) {
    Boards out;
    out.reserve(32);
    possible_boards(board, die1, die2, out);
    return out;
}

void possible_boards_unsorted(const Board& board, int die1, int die2, Boards& out) {
    generate_distinct(board, die1, die2, out);
}

}  // namespace orvane
