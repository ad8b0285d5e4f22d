#pragma once
// A fully connected network with one hidden layer of sigmoid units and five
// sigmoid outputs, read as the cumulative outcome probabilities.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include "cache_aligned.h"
#include "fork_safety.h"
#include "probs.h"

namespace orvane {

class NeuralNetwork {
public:
    static constexpr int N_OUTPUTS = 5;

    // Weights drawn from N(0, eps) by an mt19937 seeded with `seed`; the same
    // arguments always give the same network. Throws std::invalid_argument for
    // sizes below 1 or shapes too large to address.
    NeuralNetwork(int n_hidden, int n_inputs, float eps, unsigned seed);

    NeuralNetwork(const NeuralNetwork&) = delete;
    NeuralNetwork& operator=(const NeuralNetwork&) = delete;

    int n_hidden() const { return n_hidden_; }
    int n_inputs() const { return n_inputs_; }

    // `inputs` holds n_inputs() values. Safe to call from many threads at once.
    Probs forward(const float* inputs) const;

    // Also hands back a copy of `inputs` and the hidden sums before activation,
    // a base for `forward_from_base` on nearby vectors of this same network.
    Probs forward_save_base(const float* inputs, float* base_hidden, float* base_inputs) const;
    Probs forward_from_base(const float* inputs, const float* base_hidden, const float* base_inputs) const;

    // `count` vectors of n_inputs() values laid end to end; out[b] is forward()
    // of vector b.
    void forward_batch(const float* inputs, Probs* out, int count) const;

    // Training: a pass that records what `td_update` needs, then one
    // back-propagation step towards `target`, which keeps a built evaluation
    // copy current (the rows follow when next read). Single writer; not
    // thread-safe.
    Probs forward_with_gradients(const float* inputs);
    void td_update(const Probs& target, float alpha);

    // Both report failure by returning false. A save replaces the file whole
    // or not at all; a failed load, or a file holding a NaN or infinite
    // weight, leaves the network exactly as it was.
    // A network whose weights are not all finite is not saved (a file that
    // would not load): save_weights returns false and writes nothing.
    bool save_weights(const std::string& path) const;
    bool load_weights(const std::string& path);
    bool weights_finite() const;

    // Whether `path` holds a weight file of this shape, judged from its header
    // and length without reading the weights, so that callers loading several
    // networks refuse a bad file before building any. Throws like the
    // constructor for a shape no network can have.
    static bool weight_file_fits(const std::string& path, int n_hidden, int n_inputs);

    // Row h of the hidden layer: the weights of inputs 0..n_inputs-1 into unit
    // h, then its bias. Row k of the output layer: the weights of hidden units
    // 0..n_hidden-1 into output k, then its bias.
    std::span<const float> hidden_weights() const;
    std::span<const float> output_weights() const { return output_weights_; }
    // Marks the evaluation copy stale; edit the weights before the next pass
    // or training step, and ask again after any in between.
    std::span<float> mutable_hidden_weights();
    std::span<float> mutable_output_weights() { return output_weights_; }

    // Fills the input-major copy from the hidden weights (nothing to do while
    // training steps have left the copy ahead of the rows). Neither locks nor
    // touches the validity flag: callers do both.
    void build_transposed_weights() const;
    // Builds the copy under the lock unless it is already valid, as the first
    // pass would; lets an owner prepare a network before sharing it.
    void ensure_transposed() const;
    bool transposed_valid() const { return transposed_valid_.load(std::memory_order_acquire); }

    // 2 p0 - 1 + p1 - p3 + p2 - p4 in double precision, left to right.
    static double compute_equity(const Probs& probs);

private:
    std::size_t hidden_count() const { return static_cast<std::size_t>(n_hidden_); }
    std::size_t input_count() const { return static_cast<std::size_t>(n_inputs_); }
    // Columns of the input-major copy start on cache lines.
    std::size_t column_stride() const { return (hidden_count() + 15) & ~std::size_t{15}; }

    // Brings the rows up to the copy under the lock unless they are current.
    void ensure_rows() const;

    int n_hidden_;
    int n_inputs_;
    // The rows and the input-major copy: whichever changed last leads. Edits
    // and loads change the rows and mark the copy stale, the next pass
    // rebuilds it; training steps change the copy and mark the rows stale,
    // the next reader of the rows rebuilds them. At least one is current.
    mutable std::vector<float> hidden_weights_;
    std::vector<float> output_weights_;

    mutable std::vector<float, CacheAlignedAllocator<float>> transposed_weights_;
    mutable std::vector<float, CacheAlignedAllocator<float>> hidden_biases_;
    mutable std::atomic<bool> transposed_valid_{false};
    mutable std::atomic<bool> rows_current_{true};
    mutable ForkSafeLock transpose_mutex_;

    // Whether the training step may visit only the non-zero inputs and get the
    // bits of the dense formulas: it may when every input weight is finite and
    // none is -0, for then a zero input's product adds nothing and its
    // multiply-add leaves the weight as it was.
    enum class InputWeights : unsigned char { UNCHECKED, PLAIN, SPECIAL };
    bool sparse_training();
    Probs forward_with_gradients_dense(const float* inputs);
    Probs forward_with_gradients_sparse(const float* inputs);
    Probs output_layer_with_gradients();
    void step_hidden_dense(const float* steps);
    void step_hidden_sparse(const float* steps);

    std::vector<float> grad_inputs_;
    std::vector<float> grad_hidden_;
    std::array<float, N_OUTPUTS> grad_outputs_{};
    std::array<float, N_OUTPUTS> grad_output_slopes_{};
    std::vector<float> grad_hidden_slopes_;
    InputWeights input_weights_ = InputWeights::UNCHECKED;
    // The non-zero inputs of the last training pass, and that pass's scratch
    // (sized at the first sparse pass).
    std::vector<uint32_t> grad_index_;
    std::vector<float> grad_values_;
    std::size_t grad_count_ = 0;
    bool grad_sparse_ = false;
    std::vector<float, CacheAlignedAllocator<float>> grad_lanes_;
};

// A training run's checkpoint: std::runtime_error naming the file when it
// cannot be written, so a run never goes on as if it had been saved; the
// file's earlier contents stay whole.
void save_network(const NeuralNetwork& nn, const std::string& path);

// The error that stops a training run whose network has diverged (weights no
// longer finite, so it cannot be saved), raised before that save: `which`
// names the network, `when` the game or epoch.
std::runtime_error diverged_error(const std::string& which, const std::string& when);

// What a loader adds to its message after the path when a weight file cannot
// load into a network of this shape: " (the file has 40 hidden units, 120
// given)" and the like; empty when the file fits or cannot be read at all,
// where the path says it all.
std::string weight_file_note(const std::string& path, int n_hidden, int n_inputs);

}  // namespace orvane
