// Cubeful N-ply cube decisions per second (money, centred cube) on positions
// reached by seeded random play, with a five-network game-plan strategy
// (random weights, hidden 128): 2 and 3 plies, one thread and all threads.
// Every decision starts from an empty cache on the calling thread; pool
// workers keep theirs, as they do in real use.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "board.h"
#include "cubeful.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "network.h"
#include "play.h"

using namespace orvane;

namespace {

// Pre-roll positions from random games.
std::vector<Board> random_positions(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> die(1, 6);
    std::vector<Board> out;
    Board board = STARTING_BOARD;
    while (int(out.size()) < count) {
        Boards candidates = possible_boards(board, die(rng), die(rng));
        const Board next = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
        if (check_game_over(next) != 0) {
            board = STARTING_BOARD;
            continue;
        }
        board = flip(next);
        if (rng() % 3 == 0) out.push_back(board);
    }
    return out;
}

void run(const char* label, const std::vector<Board>& positions, const Strategy& strategy, int plies, int threads) {
    const MoveFilter filter = MOVE_FILTER_TINY;
    const CubeInfo cube;
    double checksum = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Board& b : positions) {
        clear_cubeful_eval_cache();
        checksum += cube_decision_nply(b, cube, strategy, plies, filter, threads, nullptr).optimal_equity;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-32s %3d threads  %8.2f decisions/s  (%zu in %.2f s, checksum %.4f)\n", label, threads,
                double(positions.size()) / seconds, positions.size(), seconds, checksum);
}

}  // namespace

int main() {
    std::vector<std::shared_ptr<NeuralNetwork>> nets;
    for (int i = 0; i < 5; ++i) nets.push_back(std::make_shared<NeuralNetwork>(128, i == 0 ? 196 : 244, 0.1f, 11u + i));
    const GamePlanStrategy strategy(nets[0], nets[1], nets[2], nets[3], nets[4]);
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));

    const std::vector<Board> two = random_positions(200, 7);
    run("cube decision 2-ply", two, strategy, 2, 1);
    run("cube decision 2-ply", two, strategy, 2, all);
    const std::vector<Board> three = random_positions(24, 9);
    run("cube decision 3-ply", three, strategy, 3, 1);
    run("cube decision 3-ply", three, strategy, 3, all);
    return 0;
}
