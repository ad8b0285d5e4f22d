#pragma once
// Small networks and boards shared by the neural strategy tests.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "network.h"

namespace orvane::testing_fixtures {

// A fresh directory under the system's temporary directory, removed at exit.
class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("orvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

inline std::shared_ptr<NeuralNetwork> random_network(int n_hidden, int n_inputs, unsigned seed) {
    return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.3f, seed);
}

// Outputs that ignore the inputs: output k is the logistic of bias k.
// Biases of +-10 give exact 1s and 0s.
inline std::shared_ptr<NeuralNetwork> constant_network(int n_inputs, const std::array<float, 5>& biases) {
    auto nn = std::make_shared<NeuralNetwork>(1, n_inputs, 0.1f, 1u);
    for (float& w : nn->mutable_hidden_weights()) w = 0.0f;
    auto out = nn->mutable_output_weights();
    for (int k = 0; k < 5; ++k) {
        out[size_t(k) * 2] = 0.0f;
        out[size_t(k) * 2 + 1] = biases[size_t(k)];
    }
    return nn;
}

// Equity exactly 1.0 for every position.
inline std::shared_ptr<NeuralNetwork> single_win_network(int n_inputs) {
    return constant_network(n_inputs, {10.0f, -10.0f, -10.0f, -10.0f, -10.0f});
}

inline std::string save(const TempDir& dir, const std::string& name, const NeuralNetwork& nn) {
    const std::string path = dir.file(name);
    if (!nn.save_weights(path)) throw std::runtime_error("cannot write fixture " + path);
    return path;
}

inline Board start_board() {
    Board b{};
    b[24] = 2; b[13] = 5; b[8] = 3; b[6] = 5;
    b[1] = -2; b[12] = -5; b[17] = -3; b[19] = -5;
    return b;
}

// Race: the player on 1..6, the opponent on 19..24.
inline Board race_board() {
    Board b{};
    b[1] = 3; b[2] = 3; b[3] = 3; b[4] = 2; b[5] = 2; b[6] = 2;
    b[19] = -3; b[20] = -3; b[21] = -3; b[22] = -2; b[23] = -2; b[24] = -2;
    return b;
}

// Contact, crashed: two checkers back and the rest piled deep in the home board.
inline Board crashed_board() {
    Board b{};
    b[24] = 2; b[1] = 3; b[2] = 3; b[3] = 3; b[4] = 2; b[5] = 2;
    b[20] = -5; b[21] = -5; b[22] = -5;
    return b;
}

// Both a race and crashed (by the opponent's side).
inline Board race_and_crashed_board() {
    Board b{};
    b[1] = 3; b[2] = 3; b[3] = 3; b[4] = 3; b[5] = 3;
    b[6] = -15;
    return b;
}

// Finished games, from the view of the side the board is seen from.
inline Board finished_board(int result) {
    Board b{};
    const int r = result < 0 ? -result : result;
    if (r == 1) { b[20] = -14; }                   // opponent has one off
    if (r == 2) { b[20] = -15; }                   // opponent has none off
    if (r == 3) { b[20] = -14; b[OPPONENT_BAR] = 1; }  // and one on its bar
    return result < 0 ? flip(b) : b;
}

// A few distinct post-move boards reached from `pre` by shifting one checker.
inline Boards shifted_candidates(const Board& pre, int max_count) {
    Boards out;
    for (int from = 24; from >= 2 && int(out.size()) < max_count; --from) {
        if (pre[from] <= 0) continue;
        for (int pips = 1; pips <= 6 && int(out.size()) < max_count; ++pips) {
            const int to = from - pips;
            if (to < 1 || pre[to] < -1) continue;
            Board b = pre;
            b[from] -= 1;
            if (b[to] == -1) {
                b[to] = 1;
                b[OPPONENT_BAR] += 1;
            } else {
                b[to] += 1;
            }
            out.push_back(b);
        }
    }
    return out;
}

}  // namespace orvane::testing_fixtures
