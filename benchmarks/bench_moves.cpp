// Times the sorted and the unsorted move generator on one thread over a fixed
// set of mid-game, bear-off and bar positions with all 21 rolls.

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "../tests/cpp/random_positions.h"
#include "moves.h"

using namespace orvane;
using orvane::testing::PositionKind;

namespace {

// With three position kinds, the final combined run covers 6000 positions.
constexpr int POSITIONS_PER_KIND = 2000;
constexpr int REPEATS = 5;

struct Roll {
    int d1, d2;
};

// Starting d2 at d1 lists each unordered roll once, 6 + 5 + 4 + 3 + 2 + 1 = 21 rolls, the count
// printed in run.
std::vector<Roll> all_rolls() {
    std::vector<Roll> rolls;
    for (int d1 = 1; d1 <= 6; ++d1)
        for (int d2 = d1; d2 <= 6; ++d2) rolls.push_back({d1, d2});
    return rolls;
}

template <class Generate>
void time_generator(const char* name, const std::vector<Board>& positions, Generate generate) {
    const std::vector<Roll> rolls = all_rolls();
    // One output container is reused across all calls, so only the generator's work is timed, not
    // fresh allocations.
    Boards out;
    std::size_t results = 0;
    // One untimed pass brings scratch and output capacities to their steady state.
    for (const Board& b : positions)
        for (const Roll& r : rolls) generate(b, r.d1, r.d2, out);
    const auto start = std::chrono::steady_clock::now();
    for (int rep = 0; rep < REPEATS; ++rep)
        for (const Board& b : positions)
            for (const Roll& r : rolls) {
                generate(b, r.d1, r.d2, out);
                // Summing out.size() after each call gives the average number of results per roll
                // at the end.
                results += out.size();
            }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For 2000 positions this is 5 x 2000 x 21 = 210,000 calls.
    const double calls = static_cast<double>(REPEATS) * positions.size() * rolls.size();
    std::printf("%-9s %12.0f rolls/s  (%.0f results per roll, %.2f s)\n", name, calls / seconds,
                static_cast<double>(results) / calls, seconds);
}

// Both generators see the same positions and rolls in the same order, so their rates and result
// counts are directly comparable.
void run(const char* label, const std::vector<Board>& positions) {
    std::printf("%s: %zu positions x 21 rolls x %d\n", label, positions.size(), REPEATS);
    time_generator("sorted", positions, [](const Board& b, int d1, int d2, Boards& out) {
        possible_boards(b, d1, d2, out);
    });
    time_generator("unsorted", positions, [](const Board& b, int d1, int d2, Boards& out) {
        possible_boards_unsorted(b, d1, d2, out);
    });
}

}  // namespace

int main() {
    // All three kinds draw from one seeded generator in order, so each set depends on the sets
    // drawn before it.
    std::mt19937 rng(12345);
    const std::pair<const char*, PositionKind> kinds[] = {
        {"mid-game", PositionKind::MidGame}, {"bear-off", PositionKind::BearOff}, {"bar", PositionKind::Bar}};
    std::vector<Board> all;
    for (const auto& [label, kind] : kinds) {
        std::vector<Board> positions;
        for (int i = 0; i < POSITIONS_PER_KIND; ++i) positions.push_back(testing::random_position(rng, kind));
        run(label, positions);
        all.insert(all.end(), positions.begin(), positions.end());
    }
    run("all", all);
    return 0;
}
