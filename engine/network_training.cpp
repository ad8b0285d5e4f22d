#include <cmath>
#include <cstring>

#include "network.h"
#include "network_kernels.h"

namespace orvane {

Probs NeuralNetwork::forward_with_gradients(const float* inputs) {
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    std::memcpy(grad_inputs_.data(), inputs, ni * sizeof(float));
    for (std::size_t h = 0; h < nh; ++h) {
        const float* row = hidden_weights_.data() + h * (ni + 1);
        const float a = table_sigmoid(row[ni] + network_detail::dot(inputs, row, ni));
        grad_hidden_[h] = a;
        grad_hidden_slopes_[h] = (1.0f - a) * a;
    }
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
    const std::size_t ni = input_count();
    std::array<float, N_OUTPUTS> delta;
    for (int k = 0; k < N_OUTPUTS; ++k) delta[k] = (target[k] - grad_outputs_[k]) * grad_output_slopes_[k];

    // Errors carried back through the output weights as they were before this step.
    network_detail::LocalBuffer<float, 256> errors(nh);
    float* e = errors.data();
    for (std::size_t h = 0; h < nh; ++h) e[h] = 0.0f;
    for (int k = 0; k < N_OUTPUTS; ++k) {
        const float* row = output_weights_.data() + static_cast<std::size_t>(k) * (nh + 1);
        for (std::size_t h = 0; h < nh; ++h) e[h] = e[h] + delta[k] * row[h];
    }

    for (int k = 0; k < N_OUTPUTS; ++k) {
        const float step = alpha * delta[k];
        float* row = output_weights_.data() + static_cast<std::size_t>(k) * (nh + 1);
        for (std::size_t h = 0; h <= nh; ++h) row[h] = row[h] + step * grad_hidden_[h];
    }

    for (std::size_t h = 0; h < nh; ++h) {
        const float step = (e[h] * grad_hidden_slopes_[h]) * alpha;
        if (step == 0.0f) continue;
        float* row = hidden_weights_.data() + h * (ni + 1);
        for (std::size_t i = 0; i < ni; ++i) row[i] = std::fma(step, grad_inputs_[i], row[i]);
        row[ni] = row[ni] + step;
    }

    transposed_valid_.store(false, std::memory_order_release);
}

}  // namespace orvane
