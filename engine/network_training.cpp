#include <algorithm>
#include <cmath>
#include <cstring>

#include "network.h"
#include "network_kernels.h"

namespace orvane {

namespace {

bool plain_weight(float w) { return std::isfinite(w) && !(w == 0.0f && std::signbit(w)); }

}  // namespace

// The sparse pass and step read and write the evaluation copy, and stand in
// for the dense formulas only while every input weight is plain.
bool NeuralNetwork::sparse_training() {
    if (input_weights_ == InputWeights::UNCHECKED) {
        ensure_rows();
        const std::size_t ni = input_count();
        bool plain = true;
        for (std::size_t h = 0; h < hidden_count() && plain; ++h) {
            const float* row = hidden_weights_.data() + h * (ni + 1);
            plain = std::all_of(row, row + ni, plain_weight);
        }
        input_weights_ = plain ? InputWeights::PLAIN : InputWeights::SPECIAL;
    }
    return input_weights_ == InputWeights::PLAIN;
}

Probs NeuralNetwork::forward_with_gradients(const float* inputs) {
    const std::size_t ni = input_count();
    std::memcpy(grad_inputs_.data(), inputs, ni * sizeof(float));
    grad_sparse_ = sparse_training();
    return grad_sparse_ ? forward_with_gradients_sparse(inputs) : forward_with_gradients_dense(inputs);
}

Probs NeuralNetwork::forward_with_gradients_dense(const float* inputs) {
    ensure_rows();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    for (std::size_t h = 0; h < nh; ++h) {
        const float* row = hidden_weights_.data() + h * (ni + 1);
        const float a = table_sigmoid(row[ni] + network_detail::dot(inputs, row, ni));
        grad_hidden_[h] = a;
        grad_hidden_slopes_[h] = (1.0f - a) * a;
    }
    return output_layer_with_gradients();
}

// The dense pass's sums, from the non-zero inputs' columns of the copy.
Probs NeuralNetwork::forward_with_gradients_sparse(const float* inputs) {
    ensure_transposed();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    const std::size_t stride = column_stride();
    if (grad_index_.empty()) {
        grad_index_.resize(ni + 8);
        grad_values_.resize(ni + 8);
        grad_lanes_.resize(9 * stride);
    }
    grad_count_ = network_detail::gather_nonzero(inputs, ni, grad_index_.data(), grad_values_.data());

    float* sums = grad_lanes_.data() + 8 * stride;
    network_detail::column_dots(transposed_weights_.data(), stride, ni, grad_index_.data(), grad_values_.data(),
                                grad_count_, grad_lanes_.data(), sums);
    for (std::size_t h = 0; h < nh; ++h) {
        const float a = table_sigmoid(hidden_biases_[h] + sums[h]);
        grad_hidden_[h] = a;
        grad_hidden_slopes_[h] = (1.0f - a) * a;
    }
    return output_layer_with_gradients();
}

Probs NeuralNetwork::output_layer_with_gradients() {
    const std::size_t nh = hidden_count();
    grad_hidden_[nh] = 1.0f;
    Probs out;
    for (int k = 0; k < N_OUTPUTS; ++k) {
        const float* row = output_weights_.data() + static_cast<std::size_t>(k) * (nh + 1);
        const float o = table_sigmoid(row[nh] + network_detail::dot(grad_hidden_.data(), row, nh));
        out[k] = o;
        grad_outputs_[k] = o;
        grad_output_slopes_[k] = (1.0f - o) * o;
    }
    return out;
}

void NeuralNetwork::td_update(const Probs& target, float alpha) {
    const std::size_t nh = hidden_count();
    const std::size_t stride = column_stride();
    std::array<float, N_OUTPUTS> delta;
    for (int k = 0; k < N_OUTPUTS; ++k) delta[k] = (target[k] - grad_outputs_[k]) * grad_output_slopes_[k];

    // Errors carried back through the output weights as they were before this
    // step, then turned in place into each hidden unit's step (0 past the units).
    network_detail::LocalBuffer<float, 256> errors(stride);
    float* e = errors.data();
    for (std::size_t h = 0; h < stride; ++h) e[h] = 0.0f;
    for (int k = 0; k < N_OUTPUTS; ++k) {
        const float* row = output_weights_.data() + static_cast<std::size_t>(k) * (nh + 1);
        for (std::size_t h = 0; h < nh; ++h) e[h] = e[h] + delta[k] * row[h];
    }

    for (int k = 0; k < N_OUTPUTS; ++k) {
        const float step = alpha * delta[k];
        float* row = output_weights_.data() + static_cast<std::size_t>(k) * (nh + 1);
        for (std::size_t h = 0; h <= nh; ++h) row[h] = row[h] + step * grad_hidden_[h];
    }

    float* steps = e;
    bool finite = true;
    for (std::size_t h = 0; h < nh; ++h) {
        steps[h] = (e[h] * grad_hidden_slopes_[h]) * alpha;
        finite = finite && std::isfinite(steps[h]);
    }
    // A non-finite step turns a zero input's weight into NaN, so it needs the
    // dense step; so do weights edited or loaded since the pass.
    if (grad_sparse_ && finite && transposed_valid() && input_weights_ == InputWeights::PLAIN)
        step_hidden_sparse(steps);
    else
        step_hidden_dense(steps);
}

// Units whose step is 0 keep their rows; the others move every input weight
// and the bias. A built evaluation copy takes the same step.
void NeuralNetwork::step_hidden_dense(const float* steps) {
    ensure_rows();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    const bool copy_current = transposed_valid();
    for (std::size_t h = 0; h < nh; ++h) {
        const float step = steps[h];
        if (step == 0.0f) continue;
        float* row = hidden_weights_.data() + h * (ni + 1);
        for (std::size_t i = 0; i < ni; ++i) row[i] = std::fma(step, grad_inputs_[i], row[i]);
        row[ni] = row[ni] + step;
        if (copy_current) hidden_biases_[h] = row[ni];
    }
    if (copy_current) {
        network_detail::TermList terms(ni);
        for (std::size_t i = 0; i < ni; ++i) {
            terms.index()[i] = static_cast<uint32_t>(i);
            terms.value()[i] = grad_inputs_[i];
        }
        network_detail::step_columns(transposed_weights_.data(), column_stride(), steps, terms.index(),
                                     terms.value(), ni);
    }
    input_weights_ = InputWeights::UNCHECKED;
}

// The dense step's result when every weight is plain and every step finite: a
// zero input's multiply-add would leave its weight as it was. Only the copy
// moves; the rows follow when next read.
void NeuralNetwork::step_hidden_sparse(const float* steps) {
    for (std::size_t h = 0; h < hidden_count(); ++h)
        if (steps[h] != 0.0f) hidden_biases_[h] = hidden_biases_[h] + steps[h];
    rows_current_.store(false, std::memory_order_release);
    if (!network_detail::step_columns(transposed_weights_.data(), column_stride(), steps, grad_index_.data(),
                                      grad_values_.data(), grad_count_))
        input_weights_ = InputWeights::SPECIAL;
}

}  // namespace orvane
