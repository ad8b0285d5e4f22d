// The single-network, three-network and start-position trainers.

#include <iomanip>
#include <iostream>
#include <memory>

#include "encoding.h"
#include "nn_strategy.h"
#include "position_features.h"
#include "td_common.h"

namespace orvane {

using namespace td_detail;

// Checks the settings before any network or file is touched, then trains one Tesauro-input network
// by self-play from STARTING_BOARD, with a benchmark, printout and save after each interval of
// games.
TDTrainResult td_train(const TDTrainConfig& config) {
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    check_benchmark(config.scenarios);
    TDTrainResult result;
    // Built first, so its clock also covers network setup; it clears result and fills it through
    // the reference until finish.
    Checkpoints checkpoints(config.models_dir, config.model_name, result);

    // The network and the rng share config.seed, so a run repeats exactly for a given seed.
    auto nn = std::make_shared<NeuralNetwork>(config.n_hidden, TESAURO_INPUTS, config.eps, config.seed);
    // An empty resume_from keeps the fresh weights; a file that fails to load throws, with this
    // text as the message prefix.
    resume_network(*nn, config.resume_from, "Failed to load weights: ");
    const NNStrategy strategy(nn);
    std::mt19937 rng(config.seed);
    const std::string weights_path = checkpoints.prefix() + ".weights";

    Boards candidates;
    candidates.reserve(32);
    IntervalTally tally;
    // Every board goes to the one network with index 0; no update counter is passed (nullptr), so
    // the index is not tallied.
    const auto route = [&](const Board&) { return NetChoice{nn.get(), 0}; };

    // Divergence is checked before anything is written, so non-finite weights throw instead of
    // replacing the saved file; the tally is reset last, so each printed outcome covers only the
    // games since the previous checkpoint.
    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        refuse_diverged(*nn, "", game);
        const double elapsed = checkpoints.elapsed();
        const double score = benchmark_score(strategy, config.scenarios, 0);
        checkpoints.add_history(game, score, elapsed);
        print_line_start(game, 6);
        std::cout << "  contact=" << score;
        print_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        save_network(*nn, weights_path);
        checkpoints.write_history();
        tally.reset();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t) {
        tally.record(play_td_game(route, strategy, STARTING_BOARD, true, rng, config.alpha, candidates, nullptr));
    });
    checkpoints.finish(config.n_games);
    return result;
}

// Follows td_train, but each position goes to the contact, crashed or race network that
// classify_pos_type picks, and the benchmark scores the combined strategy.
TDTrainResult td_train_multi(const MultiTDTrainConfig& config) {
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    check_benchmark(config.contact_benchmark);
    TDTrainResult result;
    Checkpoints checkpoints(config.models_dir, config.model_name, result);

    std::cout << "=== Multi-Network TD Training ===" << std::endl;
    std::cout << "  Contact: " << config.n_hidden_contact << " hidden, " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Crashed: " << config.n_hidden_crashed << " hidden, " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Race:    " << config.n_hidden_race << " hidden, " << TESAURO_INPUTS << " inputs" << std::endl;
    std::cout << "  Alpha:   " << config.alpha << std::endl;
    std::cout << "  Games:   " << config.n_games << std::endl;
    std::cout << "  Seed:    " << config.seed << std::endl;
    std::cout << std::endl;

    // Indexed by PosType: contact, crashed, race.
    const std::array<std::shared_ptr<NeuralNetwork>, 3> nets = {
        std::make_shared<NeuralNetwork>(config.n_hidden_contact, EXTENDED_INPUTS, config.eps, config.seed),
        std::make_shared<NeuralNetwork>(config.n_hidden_crashed, EXTENDED_INPUTS, config.eps, config.seed + 3u),
        std::make_shared<NeuralNetwork>(config.n_hidden_race, TESAURO_INPUTS, config.eps, config.seed + 7u)};
    const std::array<const std::string*, 3> resume = {&config.resume_contact, &config.resume_crashed,
                                                      &config.resume_race};
    const std::array<const char*, 3> names = {"contact", "crashed", "race"};
    // A network with an empty resume path keeps its seeded weights and is not reported.
    for (std::size_t i = 0; i < nets.size(); ++i) {
        if (resume[i]->empty()) continue;
        resume_network(*nets[i], *resume[i], std::string("Failed to load ") + names[i] + " weights: ");
        std::cout << "  Resumed " << names[i] << " from: " << *resume[i] << std::endl;
    }

    // The strategy gets the networks in the same contact, crashed, race order that route indexes.
    const MultiNNStrategy strategy(nets[0], nets[1], nets[2]);
    std::mt19937 rng(config.seed);
    std::array<std::string, 3> weight_paths;
    for (std::size_t i = 0; i < nets.size(); ++i)
        weight_paths[i] = checkpoints.prefix() + "_" + names[i] + ".weights";

    Boards candidates;
    candidates.reserve(32);
    IntervalTally tally;
    // One counter per network, passed to play_td_game; it is never reset, so printed shares are
    // cumulative over the run while outcomes cover one interval.
    std::vector<int32_t> updates(3, 0);
    // The PosType value is the index into nets and updates, so its order must match those arrays.
    const auto route = [&](const Board& b) {
        const int type = int(classify_pos_type(b));
        return NetChoice{nets[static_cast<std::size_t>(type)].get(), type};
    };

    // print_update_shares reads one label per share, so there must be an entry for each of the
    // three counters.
    static constexpr const char* SHARE_LABELS[] = {"  upd%: c=", " x=", " r="};
    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        // All three are checked before any is saved, so one diverged network stops the run before
        // any weights file is replaced.
        for (std::size_t i = 0; i < nets.size(); ++i) refuse_diverged(*nets[i], names[i], game);
        const double elapsed = checkpoints.elapsed();
        // Only the contact benchmark is scored, but through the full three-network strategy.
        const double score = benchmark_score(strategy, config.contact_benchmark, 0);
        checkpoints.add_history(game, score, elapsed);
        print_line_start(game, 6);
        std::cout << "  contact=" << score;
        // With updates {600, 300, 100} this prints c=60 x=30 r=10.
        print_update_shares(update_shares(updates), SHARE_LABELS);
        print_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        for (std::size_t i = 0; i < nets.size(); ++i) save_network(*nets[i], weight_paths[i]);
        checkpoints.write_history();
        tally.reset();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t) {
        tally.record(play_td_game(route, strategy, STARTING_BOARD, true, rng, config.alpha, candidates, &updates));
    });
    checkpoints.finish(config.n_games);
    return result;
}

// Trains one extended-input network by self-play from config.start_board and scores it against
// reference equities. It also keeps a separate copy of the best-scoring weights.
TDTrainResult td_train_zorvek(const ZorvekTDTrainConfig& config) {
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    check_start_board(config.start_board, "start_board");
    TDTrainResult result;
    Checkpoints checkpoints(config.models_dir, config.model_name, result);

    // print_line_start leaves std::fixed on cout; resetting it here keeps the header in default
    // notation.
    std::cout << std::defaultfloat;
    init_escape_tables();
    std::cout << "=== Zizododevodo TD Training (single 244-input NN) ===" << std::endl;
    std::cout << "  Hidden:  " << config.n_hidden << ", " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Alpha:   " << config.alpha << std::endl;
    std::cout << "  Games:   " << config.n_games << std::endl;
    std::cout << "  Seed:    " << config.seed << std::endl;
    if (!config.resume_from.empty()) std::cout << "  Resume:  " << config.resume_from << std::endl;
    std::cout << std::endl;

    auto nn = std::make_shared<NeuralNetwork>(config.n_hidden, EXTENDED_INPUTS, config.eps, config.seed);
    resume_network(*nn, config.resume_from, "Failed to load weights: ");
    const NNStrategy strategy(nn);
    std::mt19937 rng(config.seed);
    const std::string weights_path = checkpoints.prefix() + ".weights";
    const std::string best_path = weights_path + ".best";

    Boards candidates;
    candidates.reserve(32);
    IntervalTally tally;
    const auto route = [&](const Board&) { return NetChoice{nn.get(), 0}; };

    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        refuse_diverged(*nn, "", game);
        const double elapsed = checkpoints.elapsed();
        // Without bench the score is -1, which new_best refuses, so no best file is written.
        const double score = config.bench ? reference_equity_error(strategy, *config.bench) : -1.0;
        checkpoints.add_history(game, score, elapsed);
        print_line_start(game, 7);
        std::cout << "  bg=" << score;
        print_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        save_network(*nn, weights_path);
        // A checkpoint at game 0 never counts as best.
        if (checkpoints.new_best(score, game)) {
            save_network(*nn, best_path);
            // setprecision(2), with the fixed flag from print_line_start still set, prints two
            // decimals.
            std::cout << "  ** New best (bg=" << std::setprecision(2) << score << ")" << std::endl;
        }
        checkpoints.write_history();
        tally.reset();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t) {
        tally.record(
            play_td_game(route, strategy, config.start_board, false, rng, config.alpha, candidates, nullptr));
    });
    checkpoints.finish(config.n_games);
    return result;
}

}  // namespace orvane
