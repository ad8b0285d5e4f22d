// Boards per second of both encoders and of the game-plan classifier, single
// thread, over a fixed seeded set of positions, and of the 244-input encoder
// over the candidates of positions reached by random play (what a 1-ply
// evaluation encodes).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "encoding.h"
#include "game_plan.h"
#include "moves.h"

using namespace orvane;

namespace {

// Checkers dropped in stacks of one to three, so that blots are about as
// frequent as in played positions; a few on the bar, a few borne off.
Board random_board(std::mt19937& rng) {
    Board b{};
    std::uniform_int_distribution<int> point(1, 24), off(0, 4), coin(0, 19), stack(1, 3);
    for (int side = 0; side < 2; ++side) {
        const int sign = side == 0 ? 1 : -1;
        const int bar = side == 0 ? PLAYER_BAR : OPPONENT_BAR;
        int left = CHECKERS_PER_SIDE - off(rng);
        while (left > 0) {
            if (coin(rng) == 0) {
                ++b[bar];
                --left;
                continue;
            }
            const int p = point(rng);
            if (b[p] * sign < 0) continue;
            const int n = std::min(stack(rng), left);
            b[p] += sign * n;
            left -= n;
        }
    }
    return b;
}

// Every candidate move of the positions of seeded random games.
std::vector<Board> played_candidates(std::size_t count, std::mt19937& rng) {
    const Board start{0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0};
    std::uniform_int_distribution<int> die(1, 6);
    std::vector<Board> out;
    Board board = start;
    while (out.size() < count) {
        const Boards candidates = possible_boards(board, die(rng), die(rng));
        if (candidates.empty()) {
            board = flip(board);
            continue;
        }
        out.insert(out.end(), candidates.begin(), candidates.end());
        const Board next = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng)];
        board = check_game_over(next) != 0 ? start : flip(next);
    }
    return out;
}

template <typename Work>
void run(const char* name, const std::vector<Board>& boards, int rounds, Work work) {
    float sink = 0.0f;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const Board& b : boards) sink += work(b);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_second = double(boards.size()) * rounds / seconds;
    std::printf("%-40s %12.0f boards/s  (checksum %.3f)\n", name, per_second, double(sink));
}

}  // namespace

int main() {
    std::mt19937 rng(20240601);
    std::vector<Board> boards(10000);
    for (Board& b : boards) b = random_board(rng);

    run("compute_tesauro_inputs", boards, 100, [](const Board& b) { return compute_tesauro_inputs(b)[0]; });
    run("compute_extended_contact_inputs", boards, 10,
        [](const Board& b) { return compute_extended_contact_inputs(b)[110]; });
    run("classify_game_plan", boards, 100, [](const Board& b) { return float(classify_game_plan(b)); });
    const std::vector<Board> played = played_candidates(10000, rng);
    run("compute_extended_contact_inputs (play)", played, 10,
        [](const Board& b) { return compute_extended_contact_inputs(b)[110]; });
    return 0;
}
