/*
 * Exercises the TD trainers end to end with tiny networks in temporary directories, alongside the
 * history CSV writer and the reference equity error. Runs are judged by the weight and history
 * files they write, their captured console lines, and byte-for-byte equality between runs with
 * equal settings. Bad settings must throw before any file appears. reference_td_game replays
 * self-play step by step with the same seeds and starting weights, so the trainers' saved weights
 * can be checked against it. The GPU trainer is expected to report no device and return an empty
 * result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "encoding.h"
#include "gpu_training.h"
#include "moves.h"
#include "network.h"
#include "nn_fixtures.h"
#include "nn_strategy.h"
#include "play.h"
#include "strategy.h"
#include "training.h"

namespace orvane {
namespace {

using testing_fixtures::TempDir;

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string, so comparisons fail instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> lines_of(const std::string& text) {
    // A trailing newline adds no empty last line, so a header plus four rows gives five lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Answers the same probabilities for every position.
class FixedStrategy : public Strategy {
public:
    explicit FixedStrategy(Probs p) : p_(p) {}
    double evaluate(const Board&, bool) const override { return 0.0; }
    // evaluate returns 0, but evaluate_probs returns p_, so any equity derived from probabilities
    // comes from these fixed values.
    Probs evaluate_probs(const Board&, bool) const override { return p_; }
    using Strategy::evaluate_probs;

private:
    Probs p_;
};

// Five games with a checkpoint every two games; files go into dir under the given name.
TDTrainConfig small_td_config(const TempDir& dir, const std::string& name) {
    TDTrainConfig c;
    c.n_games = 5;
    c.n_hidden = 4;
    c.benchmark_interval = 2;
    c.models_dir = dir.file("");
    c.model_name = name;
    return c;
}

TEST(HistoryCsv, HeaderThenOneLinePerEntryInDefaultNotation) {
    TempDir dir;
    const std::string path = dir.file("h.history.csv");
    ASSERT_TRUE(write_history_csv({{0, -1.0, 0.5}, {1000, 12.3456789, 1234.5678}, {2000, 0.000123456, 0.0}}, path));
    // Default stream notation keeps six significant digits: 12.3456789 becomes 12.3457, 1234.5678
    // becomes 1234.57, and 0.000123456 stays as written.
    EXPECT_EQ(read_file(path),
              "game,contact_score,elapsed_seconds\n0,-1,0.5\n1000,12.3457,1234.57\n2000,0.000123456,0\n");
    // Rewritten whole, never appended to.
    ASSERT_TRUE(write_history_csv({}, path));
    EXPECT_EQ(read_file(path), "game,contact_score,elapsed_seconds\n");
    // A path inside a directory that does not exist makes the writer return false.
    EXPECT_FALSE(write_history_csv({}, dir.file("missing/h.csv")));
}

TEST(ReferenceEquityError, MeanAbsoluteErrorTimesThousand) {
    // Equity 2 * 0.75 - 1 + 0.125 - 0.125 = 0.5.
    const FixedStrategy s({0.75f, 0.125f, 0.0f, 0.125f, 0.0f});
    const BenchTargetList entries = {{STARTING_BOARD, 0.49f}, {STARTING_BOARD, 0.53f}};
    // The targets miss 0.5 by 0.01 and 0.03, whose mean 0.02 times 1000 gives 20; an empty list
    // returns -1.
    EXPECT_NEAR(reference_equity_error(s, entries), 20.0, 1e-4);
    EXPECT_EQ(reference_equity_error(s, {}), -1.0);
}

TEST(TdTrain, TrainsWritesCheckpointsAndReproduces) {
    TempDir dir;
    TDTrainConfig c = small_td_config(dir, "run");
    const TDTrainResult r = td_train(c);

    EXPECT_EQ(r.games_played, 5);
    ASSERT_EQ(r.history.size(), 4u);  // before games 0, 2, 4 and the final one
    const std::vector<int> games = {0, 2, 4, 5};
    for (std::size_t i = 0; i < games.size(); ++i) {
        EXPECT_EQ(r.history[i].game_number, games[i]);
        // In this configuration every checkpoint reports -1 as its contact_score.
        EXPECT_EQ(r.history[i].contact_score, -1.0);
    }
    EXPECT_GE(r.total_seconds, r.history.back().elapsed_seconds);

    const auto history = lines_of(read_file(dir.file("run.history.csv")));
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0], "game,contact_score,elapsed_seconds");
    // The last row starts with the final game count, 5.
    EXPECT_EQ(history[4].rfind("5,-1,", 0), 0u);

    const std::string weights = read_file(dir.file("run.weights"));
    // A network built with these arguments supplies the expected file size and the untrained
    // bytes: training must change the bytes but not the length.
    NeuralNetwork fresh(4, 196, 0.1f, 42);
    ASSERT_TRUE(fresh.save_weights(dir.file("fresh.weights")));
    EXPECT_EQ(weights.size(), read_file(dir.file("fresh.weights")).size());
    EXPECT_NE(weights, read_file(dir.file("fresh.weights")));
    EXPECT_FALSE(exists(dir.file("run.weights.best")));

    c.model_name = "again";
    td_train(c);
    // Same settings under another name must give identical bytes.
    EXPECT_EQ(read_file(dir.file("again.weights")), weights);

    // A zero learning rate leaves the fresh weights.
    c.model_name = "still";
    c.alpha = 0.0f;
    td_train(c);
    // With alpha 0 the updates change nothing, so the saved file equals NeuralNetwork(4, 196,
    // 0.1f, 42) byte for byte.
    EXPECT_EQ(read_file(dir.file("still.weights")), read_file(dir.file("fresh.weights")));
}

TEST(TdTrain, NoGamesTakesOnlyTheFinalCheckpoint) {
    TempDir dir;
    TDTrainConfig c = small_td_config(dir, "zero");
    c.n_games = 0;
    ::testing::internal::CaptureStdout();
    const TDTrainResult r = td_train(c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.games_played, 0);
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.history[0].game_number, 0);
    // Even with zero games, one final checkpoint line is printed, and both the weights and the
    // history are written.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(Game      0  contact=-1\.00  time=\d+\.\ds  \(final\)\n)"))) << out;
    EXPECT_TRUE(exists(dir.file("zero.weights")));
    EXPECT_TRUE(exists(dir.file("zero.history.csv")));
}

TEST(TdTrain, RefusesBadSettingsBeforeWritingAnything) {
    TempDir dir;
    // Each setting here must be refused with invalid_argument: an interval of 0, an empty or
    // missing models_dir, or an empty model name.
    const auto refuse = [&](TDTrainConfig c) { EXPECT_THROW(td_train(c), std::invalid_argument); };
    TDTrainConfig c = small_td_config(dir, "bad");
    c.benchmark_interval = 0;
    refuse(c);
    c = small_td_config(dir, "bad");
    c.models_dir = "";
    refuse(c);
    c = small_td_config(dir, "bad");
    c.models_dir = dir.file("no_such_dir");
    refuse(c);
    c = small_td_config(dir, "");
    refuse(c);

    c = small_td_config(dir, "bad");
    c.resume_from = dir.file("missing.weights");
    // An unreadable resume file throws runtime_error naming the path. After all five refusals the
    // directory must still be empty.
    try {
        td_train(c);
        ADD_FAILURE() << "resume from a missing file must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load weights: " + dir.file("missing.weights"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
}

TEST(TdTrain, ResumesFromItsOwnCheckpoint) {
    TempDir dir;
    TDTrainConfig c = small_td_config(dir, "first");
    td_train(c);
    c.model_name = "second";
    c.n_games = 0;
    c.resume_from = dir.file("first.weights");
    td_train(c);
    // Zero games from a resume point saves back exactly the loaded weights, so loading and saving
    // round-trip.
    EXPECT_EQ(read_file(dir.file("second.weights")), read_file(dir.file("first.weights")));
}

TEST(TdTrainMulti, WritesThreeNetworksAndPrintsUpdateShares) {
    TempDir dir;
    MultiTDTrainConfig c;
    c.n_games = 3;
    c.n_hidden_contact = c.n_hidden_crashed = c.n_hidden_race = 4;
    c.benchmark_interval = 10;
    c.models_dir = dir.file("");
    c.model_name = "multi";
    ::testing::internal::CaptureStdout();
    const TDTrainResult r = td_train_multi(c);
    const auto out = lines_of(::testing::internal::GetCapturedStdout());
    // Three games with interval 10 give only the checkpoint before game 0 and the final one.
    ASSERT_EQ(r.history.size(), 2u);
    for (const char* suffix : {"_contact.weights", "_crashed.weights", "_race.weights", ".history.csv"})
        EXPECT_TRUE(exists(dir.file(std::string("multi") + suffix))) << suffix;
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(out[0], "=== Multi-Network TD Training ===");
    // The banner reports 244 inputs for the contact network and 196 for the race network.
    EXPECT_EQ(out[1], "  Contact: 4 hidden, 244 inputs");
    EXPECT_EQ(out[3], "  Race:    4 hidden, 196 inputs");
    EXPECT_EQ(out[7], "");
    // No updates have happened at game 0, so every network's share is 0.
    EXPECT_EQ(out[8].rfind("Game      0  contact=-1.00  upd%: c=0 x=0 r=0  time=", 0), 0u) << out[8];
    EXPECT_TRUE(std::regex_search(out[9], std::regex(R"(upd%: c=\d+ x=\d+ r=\d+  out: s=[\d.]+% g=)"))) << out[9];
}

// The self-play game written out step by step: the value of the position
// before each move is pulled toward the next position's value seen from the
// other side, or toward the result at the end.
void reference_td_game(const std::function<NeuralNetwork&(const Board&)>& net_of, const Strategy& chooser,
                       Board board, bool opening_roll, std::mt19937& rng, float alpha) {
    // Encodes the board to match the network's input count. keep asks for the gradients that the
    // following td_update uses.
    const auto forward = [](NeuralNetwork& nn, const Board& b, bool keep) {
        if (nn.n_inputs() == TESAURO_INPUTS) {
            const auto in = compute_tesauro_inputs(b);
            return keep ? nn.forward_with_gradients(in.data()) : nn.forward(in.data());
        }
        const auto in = compute_extended_contact_inputs(b);
        return keep ? nn.forward_with_gradients(in.data()) : nn.forward(in.data());
    };
    int d1 = roll_die(rng), d2 = roll_die(rng);
    // With an opening roll, doubles are redrawn. If the second die is higher, the board is flipped
    // so the other side plays first.
    while (opening_roll && d1 == d2) {
        d1 = roll_die(rng);
        d2 = roll_die(rng);
    }
    if (opening_roll && d2 > d1) board = flip(board);
    for (;;) {
        // The value learned is that of flip(board), seen from the side opposite the mover, and its
        // network is picked from that same board.
        NeuralNetwork& judged = net_of(flip(board));
        forward(judged, flip(board), true);
        const Boards moves = possible_boards(board, d1, d2);
        // A single legal result is taken without asking the chooser.
        const Board moved = moves.size() == 1 ? moves[0] : moves[size_t(chooser.best_move_index(moves, board))];
        // A positive result means the mover won, so the judged side, which is the opposite side,
        // gets a losing target. A negative result gives it a winning target.
        switch (check_game_over(moved)) {
            case 1: judged.td_update({0, 0, 0, 0, 0}, alpha); return;
            case 2: judged.td_update({0, 0, 0, 1, 0}, alpha); return;
            case 3: judged.td_update({0, 0, 0, 1, 1}, alpha); return;
            case -1: judged.td_update({1, 0, 0, 0, 0}, alpha); return;
            case -2: judged.td_update({1, 1, 0, 0, 0}, alpha); return;
            case -3: judged.td_update({1, 1, 1, 0, 0}, alpha); return;
            default: break;
        }
        const Probs p = forward(net_of(moved), moved, false);
        // moved is seen from the mover's side, so the target swaps win for 1 - win and exchanges
        // the gammon and backgammon win fields with the loss fields.
        judged.td_update({1.0f - p[0], p[3], p[4], p[1], p[2]}, alpha);
        // The other side now moves from its own point of view.
        board = flip(moved);
        d1 = roll_die(rng);
        d2 = roll_die(rng);
    }
}

TEST(TdSelfPlay, TrainersMatchTheGameWrittenOutStepByStep) {
    TempDir dir;
    const auto saved = [&](const NeuralNetwork& nn, const std::string& name) {
        EXPECT_TRUE(nn.save_weights(dir.file(name)));
        return read_file(dir.file(name));
    };

    MultiTDTrainConfig m;
    m.n_games = 6;
    m.n_hidden_contact = 5;
    m.n_hidden_crashed = 6;
    m.n_hidden_race = 4;
    m.seed = 11;
    m.alpha = 0.3f;
    m.models_dir = dir.file("");
    m.model_name = "multi";
    ::testing::internal::CaptureStdout();
    td_train_multi(m);
    // These must use the same hidden sizes, input widths and seeds as the networks the trainer
    // builds, or the weights would differ from the start.
    const auto contact = std::make_shared<NeuralNetwork>(5, 244, 0.1f, 11);
    const auto crashed = std::make_shared<NeuralNetwork>(6, 244, 0.1f, 14);
    const auto race = std::make_shared<NeuralNetwork>(4, 196, 0.1f, 18);
    const MultiNNStrategy multi(contact, crashed, race);
    // One generator drives all six games in turn, so the dice of game g depend on every earlier
    // game.
    std::mt19937 rng(11);
    for (int g = 0; g < m.n_games; ++g)
        reference_td_game(
            [&](const Board& b) -> NeuralNetwork& { return is_race(b) ? *race : is_crashed(b) ? *crashed : *contact; },
            multi, STARTING_BOARD, true, rng, m.alpha);
    EXPECT_EQ(read_file(dir.file("multi_contact.weights")), saved(*contact, "c"));
    EXPECT_EQ(read_file(dir.file("multi_crashed.weights")), saved(*crashed, "x"));
    EXPECT_EQ(read_file(dir.file("multi_race.weights")), saved(*race, "r"));

    // No opening roll: the first dice are played as drawn, by the positive side.
    ZorvekTDTrainConfig z;
    z.n_games = 6;
    z.n_hidden = 5;
    z.seed = 3;
    z.models_dir = dir.file("");
    z.model_name = "z";
    // The start board differs from STARTING_BOARD on points 5 and 6, and without an opening roll
    // the positive side plays first.
    z.start_board = STARTING_BOARD;
    z.start_board[6] = 3;
    z.start_board[5] = 2;
    td_train_zorvek(z);
    ::testing::internal::GetCapturedStdout();
    const auto nn = std::make_shared<NeuralNetwork>(5, 244, 0.1f, 3);
    const NNStrategy single(nn);
    // Reseeding with z.seed restarts the dice exactly as the trainer did.
    rng.seed(3);
    for (int g = 0; g < z.n_games; ++g)
        reference_td_game([&](const Board&) -> NeuralNetwork& { return *nn; }, single, z.start_board, false, rng,
                          z.alpha);
    EXPECT_EQ(read_file(dir.file("z.weights")), saved(*nn, "z_ref"));
}

TEST(TdTrainZorvek, BestCopyOnlyAfterTheFirstGameAndReproducible) {
    TempDir dir;
    const BenchTargetList bench = {{STARTING_BOARD, 0.0f}};
    ZorvekTDTrainConfig c;
    c.n_games = 4;
    c.n_hidden = 4;
    c.benchmark_interval = 2;
    c.models_dir = dir.file("");
    c.model_name = "z";
    c.bench = &bench;

    // A zero-game run has only the checkpoint before any game, which never writes a best copy.
    c.n_games = 0;
    td_train_zorvek(c);
    EXPECT_FALSE(exists(dir.file("z.weights.best")));  // the checkpoint before any game never counts

    c.n_games = 4;
    ::testing::internal::CaptureStdout();
    const TDTrainResult r = td_train_zorvek(c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(dir.file("z.weights.best")));
    EXPECT_NE(out.find("  ** New best (bg="), std::string::npos);
    // Four games at interval 2 give three history entries.
    ASSERT_EQ(r.history.size(), 3u);
    // With a bench list the score is a measured error, not the -1 reported when there is none.
    EXPECT_GE(r.history[0].contact_score, 0.0);

    c.model_name = "z2";
    // A second run under a new name must reproduce the weights, the best copy and every score.
    const TDTrainResult again = td_train_zorvek(c);
    EXPECT_EQ(read_file(dir.file("z2.weights")), read_file(dir.file("z.weights")));
    EXPECT_EQ(read_file(dir.file("z2.weights.best")), read_file(dir.file("z.weights.best")));
    for (std::size_t i = 0; i < r.history.size(); ++i)
        EXPECT_EQ(again.history[i].contact_score, r.history[i].contact_score);

    // Without reference positions nothing is ever a best.
    c.model_name = "z3";
    c.bench = nullptr;
    td_train_zorvek(c);
    EXPECT_FALSE(exists(dir.file("z3.weights.best")));
}

TEST(TdTrainGamePlan, WritesFiveNetworksAndNoBestWithoutBenchmark) {
    TempDir dir;
    GamePlanTDTrainConfig c;
    c.n_games = 2;
    c.n_hidden_purerace = c.n_hidden_racing = c.n_hidden_attacking = c.n_hidden_priming = c.n_hidden_anchoring = 4;
    c.models_dir = dir.file("");
    c.model_name = "gp";
    ::testing::internal::CaptureStdout();
    td_train_gameplan(c);
    const auto out = lines_of(::testing::internal::GetCapturedStdout());
    for (const char* plan : {"purerace", "racing", "attacking", "priming", "anchoring"}) {
        EXPECT_TRUE(exists(dir.file(std::string("gp_") + plan + ".weights"))) << plan;
        EXPECT_FALSE(exists(dir.file(std::string("gp_") + plan + ".weights.best"))) << plan;
    }
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(out[0], "=== Game Plan TD Training (5-NN) ===");
    // The banner shows the default alpha when none is set.
    EXPECT_EQ(out[6], "  Alpha:     0.1");
    EXPECT_EQ(out[10].rfind("Game       0  pr=-1.00  atk=-1.00  prm=-1.00  anc=-1.00  race=-1.00  upd%: pr=0 r=0 a=0 "
                            "p=0 n=0  time=",
                            0),
              0u)
        << out[10];

    c.resume_priming = dir.file("gp_priming.weights");
    // Resume files are checked by input width, so attacking's 244-input weights load into the
    // racing slot.
    c.resume_racing = dir.file("gp_attacking.weights");  // 244 inputs as well: loads
    c.model_name = "gp2";
    c.n_games = 0;
    ::testing::internal::CaptureStdout();
    td_train_gameplan(c);
    const std::string resumed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(resumed.find("  Resumed priming from: " + c.resume_priming), std::string::npos);
    // With zero games the resumed priming network is saved back unchanged.
    EXPECT_EQ(read_file(dir.file("gp2_priming.weights")), read_file(dir.file("gp_priming.weights")));

    // purerace's weights have 196 inputs, so loading them into racing throws runtime_error.
    c.resume_racing = dir.file("gp_purerace.weights");  // 196 inputs: refused
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(td_train_gameplan(c), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
}

TEST(TdTrainGamePlanPair, SharedSlotsAreWrittenOnceAndBestCopiesFollowContactAverage) {
    TempDir dir;
    GamePlanPairTDTrainConfig c;
    c.n_games = 2;
    c.hidden_sizes.fill(3);
    c.benchmark_interval = 1;
    c.models_dir = dir.file("");
    c.model_name = "pair";
    // canonical_map[2] = 1 makes slot 2 train and save with slot 1's network, so slot 2 writes no
    // files of its own.
    c.canonical_map[2] = 1;  // race_att plays with race_race's network
    ::testing::internal::CaptureStdout();
    const TDTrainResult r = td_train_gameplan_pair(c);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(exists(dir.file("pair_purerace.weights")));
    EXPECT_TRUE(exists(dir.file("pair_race_race.weights.best")));
    EXPECT_FALSE(exists(dir.file("pair_race_att.weights")));
    EXPECT_FALSE(exists(dir.file("pair_race_att.weights.best")));
    EXPECT_NE(out.find("  NN sharing:\n    race_att -> race_race\n\n"), std::string::npos) << out;
    // Without benchmarks contact_avg is 0: one new best, at the first checkpoint after game 0.
    EXPECT_EQ(r.history.size(), 3u);
    // Counts every "** New best" in the captured output.
    std::size_t bests = 0;
    for (std::size_t at = out.find("** New best"); at != std::string::npos; at = out.find("** New best", at + 1))
        ++bests;
    EXPECT_EQ(bests, 1u);
    EXPECT_NE(out.find("Game       0  upd%:  time="), std::string::npos) << out;  // right-aligned after the banner

    // Each of these values for slot 3 must throw invalid_argument.
    for (int bad : {5, 0, -1}) {
        GamePlanPairTDTrainConfig b = c;
        b.canonical_map[3] = bad;  // a later slot, purerace, out of range
        EXPECT_THROW(td_train_gameplan_pair(b), std::invalid_argument) << bad;
    }
}

TEST(TdTrainGamePlanPair, ASlotMayOnlyShareTheNetworkOfASlotThatKeepsItsOwn) {
    // race_prim -> race_att -> race_race would train race_race's network and
    // label its updates, scores and files as race_att's: refused up front.
    TempDir dir;
    GamePlanPairTDTrainConfig c;
    c.n_games = 3;
    c.hidden_sizes.fill(3);
    c.models_dir = dir.file("");
    c.canonical_map[2] = 1;
    c.canonical_map[3] = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(td_train_gameplan_pair(c), std::invalid_argument);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The refusal comes before any banner or file.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
}

TEST(TdTrainBackgame, CutsGamesAndCountsThemByHowTheyEnded) {
    TempDir dir;
    BackgameTDTrainConfig c;
    c.n_games = 3;
    c.n_hidden = 3;
    c.benchmark_interval = 10;
    c.models_dir = dir.file("");
    c.model_name = "bg";
    c.start_boards = {STARTING_BOARD};
    // One half-move per game cuts all three games, which the summary shows as trunc=100.0%,
    // capped=3 and len=1.0.
    c.max_half_moves = 1;
    c.ref_plies = 2;
    c.ref_threads = 1;
    // Nineteen reference networks: the first with 196 inputs, the rest with 244, each with two
    // hidden units.
    for (int i = 0; i < 19; ++i) {
        const std::string path = dir.file("ref" + std::to_string(i) + ".weights");
        ASSERT_TRUE(NeuralNetwork(2, i == 0 ? 196 : 244, 0.1f, unsigned(i)).save_weights(path));
        c.ref_weight_paths.push_back(path);
        c.ref_hidden_sizes.push_back(2);
    }

    ::testing::internal::CaptureStdout();
    const TDTrainResult r = td_train_backgame_truncated(c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.games_played, 3);
    EXPECT_NE(out.find("=== Stage 11 truncated backgame TD (single 244-input NN) ===\n"), std::string::npos);
    EXPECT_NE(out.find("  Seeds:   1 start positions\n"), std::string::npos);
    EXPECT_NE(out.find("  Target:  reference 2-ply cubeless post-move eval on region exit\n"), std::string::npos);
    EXPECT_NE(out.find("  bg=-1.00  trunc=100.0% term=0.0% capped=3  len=1.0  time="), std::string::npos) << out;
    EXPECT_TRUE(exists(dir.file("bg.weights")));
    EXPECT_FALSE(exists(dir.file("bg.weights.best")));

    BackgameTDTrainConfig bad = c;
    bad.start_boards.clear();
    // An empty start list, an empty reference list, or a hidden-size list shorter than the path
    // list each throw runtime_error.
    EXPECT_THROW(td_train_backgame_truncated(bad), std::runtime_error);
    bad = c;
    bad.ref_weight_paths.clear();
    EXPECT_THROW(td_train_backgame_truncated(bad), std::runtime_error);
    bad = c;
    bad.ref_hidden_sizes.pop_back();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(td_train_backgame_truncated(bad), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
}

TEST(GpuTraining, ReportsNoDeviceAndTrainsNothing) {
    // With no device the trainer returns best_score 1e9, best_epoch -1, zero epochs and time, and
    // empty paths, and writes nothing.
    EXPECT_FALSE(cuda_available());
    TempDir dir;
    SupervisedTrainConfig c;
    c.save_path = dir.file("never.weights");
    const SupervisedTrainResult r = cuda_supervised_train(c);
    EXPECT_EQ(r.best_score, 1e9);
    EXPECT_EQ(r.best_epoch, -1);
    EXPECT_EQ(r.epochs_completed, 0);
    EXPECT_EQ(r.total_seconds, 0.0);
    EXPECT_TRUE(r.weights_path.empty());
    EXPECT_TRUE(r.best_weights_path.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
}

}  // namespace
}  // namespace orvane
