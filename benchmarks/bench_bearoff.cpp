// Times bearoff database generation (single thread) and lookups.

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bearoff.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

}  // namespace

int main() {
    auto db = std::make_unique<BearoffDB>();
    const auto start = Clock::now();
    db->generate();
    std::printf("generate (single thread): %.2f s\n", seconds_since(start));

    std::mt19937 rng(12345);
    std::vector<Board> boards(4096);
    for (Board& b : boards) b = random_bearoff_board(rng);

    constexpr int ROUNDS = 250;
    float sink = 0.0f;
    auto t = Clock::now();
    for (int r = 0; r < ROUNDS; ++r)
        for (size_t i = 0; i < boards.size(); ++i) sink += db->lookup_probs(boards[i], (i & 1) != 0)[0];
    double elapsed = seconds_since(t);
    std::printf("lookup_probs: %.2f M lookups/s\n", ROUNDS * boards.size() / elapsed / 1e6);

    t = Clock::now();
    int covered = 0;
    for (int r = 0; r < ROUNDS; ++r)
        for (const Board& b : boards) covered += db->is_bearoff(b);
    elapsed = seconds_since(t);
    std::printf("is_bearoff: %.2f M tests/s\n", ROUNDS * boards.size() / elapsed / 1e6);

    std::printf("(checksum %.3f, %d)\n", sink, covered);
    return 0;
}
