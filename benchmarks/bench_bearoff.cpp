// Times bearoff database generation (single thread) against the former
// generator on full boards, checks that both give the same tables, and times
// lookups.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "../tests/cpp/bearoff_reference.h"
#include "bearoff.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each side gets an independent uniform index in [0, N_POSITIONS), decoded into six point counts;
// ours go on points 1 to 6 (mine[0] on point 1) and theirs, negated, on points 24 down to 19
// (theirs[0] on point 24). Every other slot of the zero-initialised board stays 0.
Board random_bearoff_board(std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> pick(0, BearoffDB::N_POSITIONS - 1);
    int mine[6], theirs[6];
    BearoffDB::index_to_position(pick(rng), mine);
    BearoffDB::index_to_position(pick(rng), theirs);
    Board b{};
    for (int i = 0; i < 6; ++i) {
        b[1 + i] = mine[i];
        b[24 - i] = -theirs[i];
    }
    return b;
}

// The two tables compare byte for byte over the whole member size, and the gammon members with ==,
// so any single difference reports DIFFER.
bool same_tables(const BearoffDB& a, const BearoffDB& b) {
    return std::memcmp(a.dist.data(), b.dist.data(), sizeof(a.dist)) == 0 &&
           std::memcmp(a.mean_rolls.data(), b.mean_rolls.data(), sizeof(a.mean_rolls)) == 0 &&
           a.gammon_index == b.gammon_index && a.gammon_dists == b.gammon_dists;
}

}  // namespace

int main(int argc, char** argv) {
    // Alternating runs, best of each: the machine may be busy.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    auto db = std::make_unique<BearoffDB>();
    auto old = std::make_unique<BearoffDB>();
    // Starting at 1e9 lets the first round's time become the minimum.
    double best_new = 1e9, best_old = 1e9;
    // The reference runs before the current generator in every round, and the tables are compared
    // only once, after the last round.
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        reference::generate(*old);
        best_old = std::min(best_old, seconds_since(start));
        start = Clock::now();
        db->generate();
        best_new = std::min(best_new, seconds_since(start));
    }
    // A ratio above 1 means the one-sided generator was faster: 2.0 s against 0.5 s prints 4.00x.
    std::printf("generate (single thread): general move generator %.3f s, one-sided %.3f s, ratio %.2fx, tables %s\n",
                best_old, best_new, best_old / best_new, same_tables(*db, *old) ? "identical" : "DIFFER");

    // The fixed seed gives the same 4096 boards on every run.
    std::mt19937 rng(12345);
    std::vector<Board> boards(4096);
    for (Board& b : boards) b = random_bearoff_board(rng);

    constexpr int ROUNDS = 250;
    float sink = 0.0f;
    auto t = Clock::now();
    for (int r = 0; r < ROUNDS; ++r)
        for (size_t i = 0; i < boards.size(); ++i) sink += db->lookup_probs(boards[i], (i & 1) != 0)[0];
    double elapsed = seconds_since(t);
    // 250 rounds of 4096 boards is 1,024,000 lookups; taking 0.5 s, that prints 2.05 M lookups/s.
    std::printf("lookup_probs: %.2f M lookups/s\n", ROUNDS * boards.size() / elapsed / 1e6);

    t = Clock::now();
    int covered = 0;
    for (int r = 0; r < ROUNDS; ++r)
        for (const Board& b : boards) covered += db->is_bearoff(b);
    elapsed = seconds_since(t);
    std::printf("is_bearoff: %.2f M tests/s\n", ROUNDS * boards.size() / elapsed / 1e6);

    // Printing both sums keeps the results of the timed loops in use.
    std::printf("(checksum %.3f, %d)\n", sink, covered);
    return 0;
}
