// Trainers of the game-plan families: five networks by the mover's plan, and
// seventeen by the pair of both sides' plans.

#include <iomanip>
#include <iostream>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "encoding.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"
#include "td_common.h"

namespace orvane {

using namespace td_detail;

namespace {

// Plans 1, 3 and 4 have their own network; 2 and anything unexpected go to attacking.
int plan_network(GamePlan plan) {
    switch (plan) {
        case PURERACE: return 0;
        case RACING: return 1;
        case PRIMING: return 3;
        // The returned index selects the network, its name and its slot in the update counts, all
        // kept in the same order.
        case ANCHORING: return 4;
        default: return 2;
    }
}

// Refuses maps whose slots would be left without a network, fed inputs of
// the wrong width or labelled by another slot: slot 0 keeps its own network,
// every other slot uses its own or that of a lower slot from 1 up that keeps
// its own (a chain 3 -> 2 -> 1 would train slot 1's network under slot 2's name).
void check_canonical_map(const GamePlanPairTDTrainConfig& config) {
    // Example: canonical_map[5] = 3 passes when canonical_map[3] = 3, but fails at i = 5 when
    // canonical_map[3] = 2; canonical_map[2] = 4 fails the range check.
    const auto& map = config.canonical_map;
    if (map[0] != 0) throw std::invalid_argument("canonical_map[0] must be 0 (purerace has its own network)");
    for (int i = 1; i < GamePlanPairTDTrainConfig::N_SLOTS; ++i) {
        const int k = map[static_cast<std::size_t>(i)];
        if (k < 1 || k > i)
            throw std::invalid_argument("canonical_map[" + std::to_string(i) + "] must be between 1 and " +
                                        std::to_string(i));
        if (map[static_cast<std::size_t>(k)] != k)
            throw std::invalid_argument("canonical_map[" + std::to_string(i) + "] names slot " + std::to_string(k) +
                                        ", which itself maps elsewhere");
    }
}

}  // namespace

TDTrainResult td_train_gameplan(const GamePlanTDTrainConfig& config) {
    // Settings and benchmarks are refused before Checkpoints is built or anything is printed.
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    for (const ScenarioList* b : {config.purerace_benchmark, config.attacking_benchmark, config.priming_benchmark,
                                  config.anchoring_benchmark, config.race_benchmark})
        check_benchmark(b);
    TDTrainResult result;
    Checkpoints checkpoints(config.models_dir, config.model_name, result);

    std::cout << std::defaultfloat;
    std::cout << "=== Game Plan TD Training (5-NN) ===" << std::endl;
    std::cout << "  PureRace:  " << config.n_hidden_purerace << " hidden, " << TESAURO_INPUTS << " inputs" << std::endl;
    std::cout << "  Racing:    " << config.n_hidden_racing << " hidden, " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Attacking: " << config.n_hidden_attacking << " hidden, " << EXTENDED_INPUTS << " inputs"
              << std::endl;
    std::cout << "  Priming:   " << config.n_hidden_priming << " hidden, " << EXTENDED_INPUTS << " inputs" << std::endl;
    std::cout << "  Anchoring: " << config.n_hidden_anchoring << " hidden, " << EXTENDED_INPUTS << " inputs"
              << std::endl;
    std::cout << "  Alpha:     " << double(config.alpha) << std::endl;
    std::cout << "  Games:     " << config.n_games << std::endl;
    std::cout << "  Seed:      " << config.seed << std::endl;
    std::cout << std::endl;

    constexpr std::size_t N = GamePlanStrategy::N_PLANS;
    const std::array<const char*, N> names = {"purerace", "racing", "attacking", "priming", "anchoring"};
    const std::array<int, N> hidden = {config.n_hidden_purerace, config.n_hidden_racing, config.n_hidden_attacking,
                                       config.n_hidden_priming, config.n_hidden_anchoring};
    // Each network gets its own seed, config.seed plus its offset, so the five start from
    // different weights.
    const std::array<unsigned, N> seed_offsets = {0, 1, 2, 3, 7};
    const std::array<const std::string*, N> resume = {&config.resume_purerace, &config.resume_racing,
                                                      &config.resume_attacking, &config.resume_priming,
                                                      &config.resume_anchoring};
    std::array<std::shared_ptr<NeuralNetwork>, N> nets;
    for (std::size_t i = 0; i < N; ++i)
        nets[i] = std::make_shared<NeuralNetwork>(hidden[i], i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, config.eps,
                                                  config.seed + seed_offsets[i]);
    for (std::size_t i = 0; i < N; ++i) {
        // A network without a resume path keeps its fresh weights.
        if (resume[i]->empty()) continue;
        resume_network(*nets[i], *resume[i], std::string("Failed to load ") + names[i] + " weights: ");
        std::cout << "  Resumed " << names[i] << " from: " << *resume[i] << std::endl;
    }

    // The strategy shares the trained networks, so it chooses moves and is benchmarked with the
    // current weights.
    const GamePlanStrategy strategy(nets[0], nets[1], nets[2], nets[3], nets[4]);
    std::mt19937 rng(config.seed);
    std::array<std::string, N> weight_paths;
    for (std::size_t i = 0; i < N; ++i) weight_paths[i] = checkpoints.prefix() + "_" + names[i] + ".weights";

    Boards candidates;
    candidates.reserve(32);
    IntervalTally tally;
    std::vector<int32_t> updates(N, 0);
    const auto route = [&](const Board& b) {
        // Routes by the plan of the given board; the index doubles as the counter slot in updates.
        const int k = plan_network(classify_game_plan(b));
        return NetChoice{nets[static_cast<std::size_t>(k)].get(), k};
    };

    // Labels follow the network order purerace, racing, attacking, priming, anchoring.
    static constexpr const char* SHARE_LABELS[] = {"  upd%: pr=", " r=", " a=", " p=", " n="};
    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        // Every network is checked before any scoring or saving, so one diverged network stops the
        // checkpoint with no file written.
        for (std::size_t i = 0; i < N; ++i) refuse_diverged(*nets[i], names[i], game);
        const double elapsed = checkpoints.elapsed();
        const double pr = benchmark_score(strategy, config.purerace_benchmark, 0);
        const double atk = benchmark_score(strategy, config.attacking_benchmark, 0);
        const double prm = benchmark_score(strategy, config.priming_benchmark, 0);
        const double anc = benchmark_score(strategy, config.anchoring_benchmark, 0);
        const double race = benchmark_score(strategy, config.race_benchmark, 0);
        // The attacking score is the headline that history and new_best use; the other four are
        // only printed.
        checkpoints.add_history(game, atk, elapsed);
        print_line_start(game, 7);
        std::cout << "  pr=" << pr << "  atk=" << atk << "  prm=" << prm << "  anc=" << anc << "  race=" << race;
        print_update_shares(update_shares(updates), SHARE_LABELS);
        print_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        tally.reset();
        // All five are saved together, and on a new best all five best copies are written together
        // too.
        for (std::size_t i = 0; i < N; ++i) save_network(*nets[i], weight_paths[i]);
        if (checkpoints.new_best(atk, game)) {
            for (std::size_t i = 0; i < N; ++i) save_network(*nets[i], weight_paths[i] + ".best");
            std::cout << "  ** New best (atk=" << atk << ")" << std::endl;
        }
        checkpoints.write_history();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t) {
        // Every game starts from the standard board with an opening roll.
        tally.record(play_td_game(route, strategy, STARTING_BOARD, true, rng, config.alpha, candidates, &updates));
    });
    checkpoints.finish(config.n_games);
    return result;
}

TDTrainResult td_train_gameplan_pair(const GamePlanPairTDTrainConfig& config) {
    check_run_settings(config.benchmark_interval, config.models_dir, config.model_name);
    // Map and benchmarks are refused before Checkpoints is built or anything is printed.
    check_canonical_map(config);
    for (const ScenarioList* b : config.benchmarks) check_benchmark(b);
    TDTrainResult result;
    Checkpoints checkpoints(config.models_dir, config.model_name, result);

    constexpr int N = GamePlanPairTDTrainConfig::N_SLOTS;
    const auto& names = game_plan_pair_names();
    const auto& map = config.canonical_map;
    // Indexes any container by int through a size_t cast and returns a reference, so it can also
    // be assigned to.
    const auto at = [](auto& array, int i) -> auto& { return array[static_cast<std::size_t>(i)]; };
    const auto is_canonical = [&](int i) { return at(map, i) == i; };
    // Slot 0, pure race, is the only slot fed the narrower encoding.
    const auto inputs_of = [](int slot) { return slot == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS; };

    std::cout << std::defaultfloat;
    std::cout << "=== Game Plan Pair TD Training (17-NN) ===" << std::endl;
    for (int i = 0; i < N; ++i)
        std::cout << "  " << std::left << std::setw(12) << at(names, i) << std::right << ": " << at(config.hidden_sizes, i)
                  << " hidden, " << inputs_of(i) << " inputs" << std::endl;
    std::cout << "  Alpha:     " << double(config.alpha) << std::endl;
    std::cout << "  Games:     " << config.n_games << std::endl;
    std::cout << "  Seed:      " << config.seed << std::endl;
    std::cout << std::endl;
    // The sharing block appears only when some slot borrows another's network.
    if (map != GamePlanPairTDTrainConfig::identity_map()) {
        std::cout << "  NN sharing:" << std::endl;
        for (int i = 0; i < N; ++i)
            if (!is_canonical(i)) std::cout << "    " << at(names, i) << " -> " << at(names, at(map, i)) << std::endl;
        std::cout << std::endl;
    }

    GamePlanPairStrategy::Networks nets;
    // A shared slot reuses the network of its canonical slot. check_canonical_map guarantees that
    // slot is lower and canonical, so this loop has already created it.
    for (int i = 0; i < N; ++i)
        at(nets, i) = is_canonical(i) ? std::make_shared<NeuralNetwork>(at(config.hidden_sizes, i), inputs_of(i),
                                                                        config.eps, config.seed + unsigned(i))
                                      : at(nets, at(map, i));
    for (int i = 0; i < N; ++i) {
        const std::string& path = at(config.resume_paths, i);
        // Resume paths of shared slots are ignored; their network is loaded through its canonical
        // slot.
        if (!is_canonical(i) || path.empty()) continue;
        resume_network(*at(nets, i), path, std::string("Failed to load ") + at(names, i) + " weights: ");
        std::cout << "  Resumed " << at(names, i) << " from: " << path << std::endl;
    }

    const GamePlanPairStrategy strategy(nets);
    std::mt19937 rng(config.seed);
    std::array<std::string, N> weight_paths;
    for (int i = 0; i < N; ++i) at(weight_paths, i) = checkpoints.prefix() + "_" + at(names, i) + ".weights";

    Boards candidates;
    candidates.reserve(32);
    IntervalTally tally;
    std::vector<int32_t> updates(N, 0);
    const auto route = [&](const Board& b) {
        // Updates of a shared slot are counted under its canonical slot, so shared slots show no
        // share of their own.
        const int k = at(map, game_plan_pair_slot(b));
        return NetChoice{at(nets, k).get(), k};
    };

    const auto checkpoint = [&](int32_t game, bool final_checkpoint) {
        for (int i = 0; i < N; ++i)
            if (is_canonical(i)) refuse_diverged(*at(nets, i), at(names, i), game);
        const double elapsed = checkpoints.elapsed();
        std::array<double, N> scores;
        // Shared slots keep -1 and so drop out of every mean below.
        scores.fill(-1.0);
        for (int i = 0; i < N; ++i)
            if (is_canonical(i)) at(scores, i) = benchmark_score(strategy, at(config.benchmarks, i), 1);

        // Mean of the non-negative scores of slots first through last inclusive; -1 when none of
        // them was scored.
        const auto mean_of_scored = [&](int first, int last) {
            double sum = 0.0;
            int n = 0;
            for (int i = first; i <= last; ++i)
                if (at(scores, i) >= 0.0) {
                    sum += at(scores, i);
                    ++n;
                }
            return n > 0 ? sum / n : -1.0;
        };
        // When no contact slot was scored the headline is 0 rather than -1.
        const double contact_avg = std::max(0.0, mean_of_scored(1, N - 1));
        checkpoints.add_history(game, contact_avg, elapsed);

        print_line_start(game, 7);
        if (scores[0] >= 0.0) std::cout << "  pr=" << scores[0];
        static constexpr const char* GROUPS[] = {"race", "att", "prim", "anch"};
        // Slots 1-4, 5-8, 9-12 and 13-16 form the race, att, prim and anch groups in turn; a group
        // with no scored slot is not printed.
        for (int g = 0; g < 4; ++g) {
            const double avg = mean_of_scored(1 + 4 * g, 4 + 4 * g);
            if (avg >= 0.0) std::cout << "  " << GROUPS[g] << "=" << avg;
        }
        std::cout << "  upd%:" << std::setprecision(0);
        const std::vector<double> shares = update_shares(updates);
        // Shares under 0.5% are left out, since they would print as 0 at zero decimals; labels are
        // the first two characters of the slot name.
        for (int i = 0; i < N; ++i)
            if (at(shares, i) >= 0.5) std::cout << " " << std::string(at(names, i)).substr(0, 2) << "=" << at(shares, i);
        print_outcome(tally);
        print_line_end(elapsed, final_checkpoint);
        tally.reset();

        for (int i = 0; i < N; ++i)
            if (is_canonical(i)) save_network(*at(nets, i), at(weight_paths, i));
        if (checkpoints.new_best(contact_avg, game)) {
            for (int i = 0; i < N; ++i)
                if (is_canonical(i)) save_network(*at(nets, i), at(weight_paths, i) + ".best");
            std::cout << "  ** New best (contact_avg=" << contact_avg << ")" << std::endl;
        }
        checkpoints.write_history();
    };
    run_schedule(config.n_games, config.benchmark_interval, checkpoint, [&](int32_t) {
        // The route maps every post-move position to its canonical slot's network before each
        // update.
        tally.record(play_td_game(route, strategy, STARTING_BOARD, true, rng, config.alpha, candidates, &updates));
    });
    checkpoints.finish(config.n_games);
    return result;
}

}  // namespace orvane
