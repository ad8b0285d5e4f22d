#pragma once
// Pieces shared by the TD trainers: the TD step, the self-play game, the
// per-interval tallies and the checkpoint bookkeeping (history, best score,
// console line segments).

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "cancellation.h"
#include "moves.h"
#include "network.h"
#include "play.h"
#include "strategy.h"
#include "training.h"

namespace orvane::td_detail {

using Clock = std::chrono::steady_clock;

// Refuses settings no run can use, before anything is printed or written:
// an interval below 1, an empty or missing folder, and a model name that is
// not a plain file name.
void check_run_settings(int32_t benchmark_interval, const std::string& models_dir,
                        const std::string& model_name);

// Scenario lists are checked once before training rather than at the first checkpoint.
void check_benchmark(const ScenarioList* scenarios);

std::string output_prefix(const std::string& models_dir, const std::string& model_name);

// The network a position is judged by and the counter its updates go to.
struct NetChoice {
    NeuralNetwork* nn = nullptr;
    int counter = 0;
};

// A network is fed the encoding of its own input width (196 or 244).
Probs forward_for_update(NeuralNetwork& nn, const Board& board);
Probs forward_plain(const NeuralNetwork& nn, const Board& board);

// The mover's probabilities seen by the other side.
inline Probs from_other_side(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

// Target of the side that did not make the final move, by game result.
Probs terminal_target(int result);

// Games and results by size since the last checkpoint.
struct IntervalTally {
    int32_t games = 0;
    int32_t singles = 0;
    int32_t gammons = 0;
    int32_t backgammons = 0;

    void record(int result);
    void reset() { *this = IntervalTally{}; }
};

// One TD(0) self-play game from `start`, seen by the side to move first.
// With `opening_roll` the first turn uses an opening roll of two different
// dice (the side with the higher second die moving first); without it the
// first dice are used as drawn. `route` picks the network of a post-move
// position; `update_counts`, when given, gains one per update at the updated
// network's counter. Returns the final move's check_game_over result.
template <class Route>
int play_td_game(const Route& route, const Strategy& chooser, const Board& start, bool opening_roll,
                 std::mt19937& rng, float alpha, Boards& candidates, std::vector<int32_t>* update_counts) {
    Board board = start;
    int d1 = roll_die(rng);
    int d2 = roll_die(rng);
    if (opening_roll) {
        while (d1 == d2) {
            d1 = roll_die(rng);
            d2 = roll_die(rng);
        }
        if (d2 > d1) board = flip(board);
    }
    for (;;) {
        const Board before = flip(board);
        const NetChoice previous = route(before);
        forward_for_update(*previous.nn, before);

        possible_boards(board, d1, d2, candidates);
        const std::size_t pick =
            candidates.size() == 1 ? 0 : static_cast<std::size_t>(chooser.best_move_index(candidates, board));
        const Board moved = candidates[pick];

        const int result = check_game_over(moved);
        const Probs target =
            result != 0 ? terminal_target(result) : from_other_side(forward_plain(*route(moved).nn, moved));
        previous.nn->td_update(target, alpha);
        if (update_counts) ++(*update_counts)[static_cast<std::size_t>(previous.counter)];
        if (result != 0) return result;

        board = flip(moved);
        d1 = roll_die(rng);
        d2 = roll_die(rng);
    }
}

// Update shares in percent of all updates so far; all 0 before the first.
std::vector<double> update_shares(const std::vector<int32_t>& counts);

// Checkpoint bookkeeping of one trainer call.
class Checkpoints {
public:
    Checkpoints(const std::string& models_dir, const std::string& model_name, TDTrainResult& result);

    const std::string& prefix() const { return prefix_; }
    double elapsed() const;
    void add_history(int32_t game, double headline, double elapsed);
    // std::runtime_error naming the file when it cannot be written.
    void write_history() const;
    // A lower non-negative score after the first game; records it as the best.
    bool new_best(double score, int32_t game);
    // Fills games_played and total_seconds after the final checkpoint.
    void finish(int32_t n_games);

private:
    Clock::time_point start_;
    std::string prefix_;
    TDTrainResult& result_;
    double best_ = 1e9;
};

// Console line segments; each leaves standard output in the state the next
// segment expects (fixed notation).
void print_line_start(int32_t game, int width);                     // "Game " and the number; 2 decimals
void print_outcome(const IntervalTally& tally);                     // "  out: ..." when games were played
void print_line_end(double elapsed, bool final_checkpoint);         // time, "(final)", newline and flush
void print_update_shares(const std::vector<double>& shares, const char* const* labels);  // 0 decimals

// Score of a scenario list by `score_benchmarks`; -1 when absent or empty.
double benchmark_score(const Strategy& strategy, const ScenarioList* scenarios, int n_threads);

// A game from a start board must be able to end: std::invalid_argument
// naming `what` otherwise.
void check_start_board(const Board& board, const std::string& what);

// A network whose weights are no longer finite has diverged and could not be
// saved: std::runtime_error naming it (`name` empty for a run's only network),
// raised before the checkpoint writes anything, so the files of the last
// checkpoint stay whole.
void refuse_diverged(const NeuralNetwork& nn, const std::string& name, int32_t game);

// Loads `path` into `nn` when it is not empty; std::runtime_error(message + path) on failure.
void resume_network(NeuralNetwork& nn, const std::string& path, const std::string& message);

// Checkpoint schedule of the main loop: before each game whose index is a
// multiple of the interval, then a final one. A stopped run leaves between
// games or while a checkpoint scores, before it writes anything, so the files
// of the last checkpoint are whole.
template <class CheckpointFn, class GameFn>
void run_schedule(int32_t n_games, int32_t interval, CheckpointFn&& checkpoint, GameFn&& game) {
    for (int32_t i = 0; i < n_games; ++i) {
        throw_if_cancelled();
        if (i % interval == 0) checkpoint(i, false);
        game(i);
    }
    checkpoint(n_games, true);
}

}  // namespace orvane::td_detail
