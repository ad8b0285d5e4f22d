/*
 * Scores candidate boards with one network and returns the index of the best equity, or -1 when
 * there are none. Finished games take their result as equity with no network pass, and the others
 * are encoded in the chosen input layout. The batched version sets finished games aside first,
 * runs the first unfinished one through forward_save_base and each later one through
 * forward_from_base, reusing per-thread buffers. Optional output arrays receive each candidate's
 * equity and probabilities by candidate index.
 */
#include "batch_scoring.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoding.h"

namespace orvane {

namespace {

// Starting best below any equity makes the first candidate win the comparison.
constexpr double NO_SCORE = -1e30;

// Per-thread buffers of the batched pass; they keep their capacity between calls.
struct BatchScratch {
    std::vector<int> pending;
    std::vector<float> inputs;
    std::vector<float> base_hidden;
    std::vector<float> base_inputs;
};

BatchScratch& batch_scratch() {
    // One set per thread, so concurrent scorers never share buffers.
    thread_local BatchScratch scratch;
    return scratch;
}

// Records one candidate's result and keeps the best, strictly greater only.
struct BestTracker {
    double* out_equities;
    Probs* out_probs;
    double best = NO_SCORE;
    int index = 0;
    Probs best_probs{};

    void add(int i, double equity, const Probs& probs) {
        if (out_equities) out_equities[i] = equity;
        if (out_probs) out_probs[i] = probs;
        // Strictly greater keeps the earliest of equal equities: equities 0.2, 0.5, 0.5 select
        // index 1.
        if (equity > best) {
            best = equity;
            index = i;
            best_probs = probs;
        }
    }
};

}  // namespace

int encoding_size(Encoding encoding) {
    // Every encoding other than TESAURO_196 uses the extended inputs.
    return encoding == Encoding::TESAURO_196 ? TESAURO_INPUTS : EXTENDED_INPUTS;
}

// out must hold encoding_size(encoding) floats.
void encode_board(Encoding encoding, const Board& board, float* out) {
    if (encoding == Encoding::TESAURO_196) {
        const auto x = compute_tesauro_inputs(board);
        std::copy(x.begin(), x.end(), out);
    } else {
        const auto x = compute_extended_contact_inputs(board);
        std::copy(x.begin(), x.end(), out);
    }
}

Probs network_probs(const NeuralNetwork& nn, Encoding encoding, const Board& board) {
    if (encoding == Encoding::TESAURO_196) return nn.forward(compute_tesauro_inputs(board).data());
    return nn.forward(compute_extended_contact_inputs(board).data());
}

void require_network(const std::shared_ptr<NeuralNetwork>& nn, Encoding encoding, const char* what) {
    if (!nn) throw std::invalid_argument(std::string(what) + " network is missing");
    const int expected = encoding_size(encoding);
    // The check catches a network loaded for one encoding but used with the other.
    if (nn->n_inputs() != expected)
        throw std::invalid_argument(std::string(what) + " network must have " + std::to_string(expected) +
                                    " inputs, got " + std::to_string(nn->n_inputs()));
}

int score_candidates_sequential(const Boards& candidates, const NeuralNetwork& nn, Encoding encoding,
                                double* out_equities) {
    if (candidates.empty()) return -1;
    BestTracker best{out_equities, nullptr};
    for (size_t i = 0; i < candidates.size(); ++i) {
        const GameResult r = check_game_over(candidates[i]);
        if (r != 0) {
            // The result itself is the equity; no probabilities are recorded here.
            best.add(int(i), double(r), {});
        } else {
            best.add(int(i), NeuralNetwork::compute_equity(network_probs(nn, encoding, candidates[i])), {});
        }
    }
    return best.index;
}

int score_candidates_batched(const Boards& candidates, const NeuralNetwork& nn, Encoding encoding,
                             double* out_equities, Probs* out_probs, Probs* out_best_probs) {
    const size_t n = candidates.size();
    if (n == 0) return -1;
    BestTracker best{out_equities, out_probs};

    // A single candidate skips the scratch buffers and the base pass, and its index is always 0.
    if (n == 1) {
        const GameResult r = check_game_over(candidates[0]);
        if (r != 0) {
            best.add(0, double(r), finished_game_probs(r));
        } else {
            const Probs p = network_probs(nn, encoding, candidates[0]);
            best.add(0, NeuralNetwork::compute_equity(p), p);
        }
        if (out_best_probs) *out_best_probs = best.best_probs;
        return 0;
    }

    BatchScratch& s = batch_scratch();
    // Cleared on each call, since the buffers keep a previous call's contents.
    s.pending.clear();
    s.pending.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const GameResult r = check_game_over(candidates[i]);
        if (r != 0) {
            best.add(int(i), double(r), finished_game_probs(r));
        } else {
            s.pending.push_back(int(i));
        }
    }

    if (!s.pending.empty()) {
        // Sized to this network on each call, because the scratch may last have served a network
        // of another size.
        s.inputs.resize(size_t(nn.n_inputs()));
        s.base_inputs.resize(size_t(nn.n_inputs()));
        s.base_hidden.resize(size_t(nn.n_hidden()));
        bool first = true;
        for (int i : s.pending) {
            encode_board(encoding, candidates[size_t(i)], s.inputs.data());
            // The first pass must save the base before any forward_from_base reads it. Finished
            // games never reach here, so the base comes from the first unfinished candidate.
            const Probs p = first ? nn.forward_save_base(s.inputs.data(), s.base_hidden.data(), s.base_inputs.data())
                                  : nn.forward_from_base(s.inputs.data(), s.base_hidden.data(), s.base_inputs.data());
            first = false;
            best.add(i, NeuralNetwork::compute_equity(p), p);
        }
    }

    // For a finished winner these are the probabilities from finished_game_probs.
    if (out_best_probs) *out_best_probs = best.best_probs;
    return best.index;
}

}  // namespace orvane
