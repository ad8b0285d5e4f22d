// Games per second, PubEval against PubEval: one thread, then every hardware
// thread through the parallel game runner.
#include <chrono>
#include <cstdio>
#include <thread>

#include "play.h"
#include "pubeval.h"

using namespace orvane;

namespace {

// Both sides are the same PubEval weights and the seed is fixed, so the games can be repeated; the
// ppg column is player one's average.
void run(const char* label, int n_games, int n_threads) {
    const PubEval a(PubEval::TESAURO), b(PubEval::TESAURO);
    const auto t0 = std::chrono::steady_clock::now();
    const GameStats s = play_games_parallel(a, b, n_games, 42u, n_threads);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-22s %7d games %8.3f s %10.0f games/s  (p1 ppg %+.3f)\n", label, s.n_games, seconds,
                s.n_games / seconds, s.avg_ppg());
}

}  // namespace

int main() {
    const int hw = int(std::thread::hardware_concurrency());
    std::printf("hardware threads: %d\n", hw);
    run("1 thread", 4000, 1);
    char label[64];
    // The label shows game_thread_count(0, hw) when it is positive, otherwise 1; the run passes 0
    // threads and scales the game count by hw, or by 1 when hw is 0.
    std::snprintf(label, sizeof label, "%d threads", game_thread_count(0, hw) > 0 ? game_thread_count(0, hw) : 1);
    run(label, 4000 * (hw > 0 ? hw : 1), 0);
    return 0;
}
