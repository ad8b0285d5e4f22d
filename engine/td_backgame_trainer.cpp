// Truncated self-play for back-game networks: games run only while they stay
// in the back-game region; the position where a game is cut is valued by a
// reference N-ply search instead of being played out.

#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "backgame.h"
#include "backgame_pair_strategy.h"
#include "encoding.h"
#include "multiply_strategy.h"
#include "nn_strategy.h"
#include "position_features.h"
#include "td_common.h"

namespace orvane {

using namespace td_detail;

namespace {

// Counts for the current checkpoint interval, cleared after each line is printed; every game is
// either truncated or finished, and capped games are a subset of truncated ones.
struct BackgameTally {
    int32_t games = 0;
    int32_t truncated = 0;
    int32_t finished = 0;
    int32_t capped = 0;
    int64_t half_moves = 0;
};

// Holds references only, so everything it names must outlive it; candidates is scratch refilled on
// every move.
struct BackgameRun {
    const BackgameTDTrainConfig& config;
    NeuralNetwork& nn;
    const Strategy& trained_chooser;
    const Strategy& reference_chooser;
    const Strategy& reference_search;
    std::mt19937& rng;
    Boards& candidates;
    BackgameTally& tally;

    void play(int32_t game) {
        const auto& starts = config.start_boards;
        // Start boards are cycled by game index: with three boards, game 7 starts from board 1.
        Board board = starts[static_cast<std::size_t>(game) % starts.size()];
        if (config.randomize_first_mover && std::uniform_int_distribution<int>(0, 1)(rng) == 1) board = flip(board);
        // The first ref_move_games games pick moves with the reference strategy, the rest with the
        // network being trained.
        const Strategy& chooser = game < config.ref_move_games ? reference_chooser : trained_chooser;

        int32_t streak = 0;
        int32_t half_moves = 0;
        for (;;) {
            const int d1 = roll_die(rng);
            const int d2 = roll_die(rng);
            // Records the network's output for the position as the side that just moved sees it;
            // every exit of this turn calls td_update, which moves that recorded output toward a
            // target from the same side, so this must come first.
            forward_for_update(nn, flip(board));

            possible_boards(board, d1, d2, candidates);
            const std::size_t pick =
                candidates.size() == 1 ? 0 : static_cast<std::size_t>(chooser.best_move_index(candidates, board));
            const Board moved = candidates[pick];
            ++half_moves;

            if (const int result = check_game_over(moved); result != 0) {
                nn.td_update(terminal_target(result), config.alpha);
                // A game that ends naturally counts as finished, not truncated.
                end_game(half_moves, false, false);
                return;
            }

            // Counts consecutive half-moves that leave the back-game region; any move back inside
            // resets it. With boundary_extra_plies 2 the game is cut on the third such move in a
            // row.
            streak = backgame_category(moved) == BACKGAME_NONE ? streak + 1 : 0;
            const bool capped = half_moves >= config.max_half_moves;
            if (streak > config.boundary_extra_plies || capped) {
                // The reference value is taken for the mover after the move; from_other_side turns
                // it into the target of the side whose output was recorded.
                const Probs reference = reference_search.evaluate_probs(moved, moved);
                nn.td_update(from_other_side(reference), config.alpha);
                // Optionally also trains the network on the cut position itself, from the mover's
                // side, toward the same reference.
                if (config.anchor_boundary) {
                    forward_for_update(nn, moved);
                    nn.td_update(reference, config.alpha);
                }
                end_game(half_moves, true, capped);
                return;
            }

            // Ordinary TD step: the network's own post-move value, seen from the other side, is
            // the target.
            nn.td_update(from_other_side(forward_plain(nn, moved)), config.alpha);
            board = flip(moved);
        }
    }

    void end_game(int32_t half_moves, bool truncated, bool capped) {
        ++tally.games;
        if (truncated) {
            ++tally.truncated;
            if (capped) ++tally.capped;
        } else {
            ++tally.finished;
        }
        tally.half_moves += half_moves;
    }
};

void print_backgame_outcome(const BackgameTally& t) {
    // Nothing is printed for an interval with no games, which also avoids dividing by zero.
    if (t.games <= 0) return;
    const double n = double(t.games);
    // One decimal, since print_line_start leaves fixed notation.
    std::cout << std::setprecision(1) << "  trunc=" << double(t.truncated) * 100.0 / n
              << "% term=" << double(t.finished) * 100.0 / n << "%";
    if (t.capped > 0) std::cout << " capped=" << t.capped;
    std::cout << "  len=" << double(t.half_moves) / n;
}

}  // namespace

TDTrainResult td_train_backgame_truncated(const BackgameTDTrainConfig& config) {
    TDTrainResult result;
    Checkpoints checkpoints(config.models_dir, config.model_name, result);
    std::cout << std::defaultfloat;
    // Tables are built before any position is classified.
    init_escape_tables();
    if (config.start_boards.empty()) throw std::runtime_error("td_train_backgame_truncated: no start boards");
    if (config.ref_weight_paths.empty()) throw std::runtime_error("td_train_backgame_truncated: no reference weights");
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    for (std::size_t i = 0; i < config.start_boards.size(); ++i)
        check_start_board(config.start_boards[i], "start_boards[" + std::to_string(i) + "]");

    std::cout << "=== Stage 11 truncated backgame TD (single 244-input NN) ===" << std::endl;
    std::cout << "  Hidden:  " << config.n_hidden << ", " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Alpha:   " << config.alpha << std::endl;
    std::cout << "  Games:   " << config.n_games << std::endl;
    std::cout << "  Seeds:   " << config.start_boards.size() << " start positions" << std::endl;
    std::cout << "  Target:  reference " << config.ref_plies << "-ply cubeless post-move eval on region exit"
              << std::endl;
    std::cout << "  Seed:    " << config.seed << std::endl;
    if (!config.resume_from.empty()) std::cout << "  Resume:  " << config.resume_from << std::endl;
    std::cout << std::endl;

    auto nn = std::make_shared<NeuralNetwork>(config.n_hidden, EXTENDED_INPUTS, config.eps, config.seed);
    // An empty resume path keeps the fresh weights.
    resume_network(*nn, config.resume_from, "Failed to load weights: ");
    const NNStrategy strategy(nn);
    const auto reference =
        std::make_shared<BackgameAwarePairStrategy>(config.ref_weight_paths, config.ref_hidden_sizes, false);
    const MultiPlyStrategy reference_search(reference, config.ref_plies, MoveFilter{5, 0.08f}, false,
                                            config.ref_parallel_evaluate, config.ref_threads);

    std::mt19937 rng(config.seed);
    const std::string weights_path = checkpoints.prefix() + ".weights";
    const std::string best_path = weights_path + ".best";
    Boards candidates;
    candidates.reserve(32);
    BackgameTally tally;
    // The game closure plays through this bundle, so its tally is the same object the checkpoint
    // prints and clears.
    BackgameRun run{config, *nn, strategy, *reference, reference_search, rng, candidates, tally};

    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        // Checked before anything is scored or written, so a diverged network leaves the previous
        // checkpoint's files as they were.
        refuse_diverged(*nn, "", game);
        const double elapsed = checkpoints.elapsed();
        // Without a benchmark the score is -1, which new_best never accepts.
        const double score = config.bench ? reference_equity_error(strategy, *config.bench) : -1.0;
        checkpoints.add_history(game, score, elapsed);
        print_line_start(game, 7);
        std::cout << "  bg=" << score;
        print_backgame_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        // Cleared after printing so each line reports only its own interval.
        tally = BackgameTally{};
        save_network(*nn, weights_path);
        if (checkpoints.new_best(score, game)) {
            save_network(*nn, best_path);
            std::cout << "  ** New best (bg=" << std::setprecision(2) << score << ")" << std::endl;
        }
        checkpoints.write_history();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t game) { run.play(game); });
    checkpoints.finish(config.n_games);
    return result;
}

}  // namespace orvane
