/*
 * Forward passes that reuse the shared kernels. forward_save_base evaluates a vector and keeps its
 * hidden sums and a copy of its inputs. forward_from_base then evaluates another vector by adding
 * only the columns of inputs that differ from that base. forward_batch evaluates count vectors
 * stored end to end. The base buffers must come from a forward_save_base call made on the current
 * weights.
 */
#include <cstring>

#include "network.h"
#include "network_kernels.h"

namespace orvane {

using network_detail::HiddenBuffer;
using network_detail::TermList;

Probs NeuralNetwork::forward_save_base(const float* inputs, float* base_hidden, float* base_inputs) const {
    ensure_transposed();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    // base_inputs must hold input_count() floats, and base_hidden hidden_count() floats.
    std::memcpy(base_inputs, inputs, ni * sizeof(float));
    TermList terms(ni);
    const std::size_t count = network_detail::gather_nonzero(inputs, ni, terms);
    // base_hidden receives the sums before activation; activate_and_output only reads them, so
    // they stay reusable as a base.
    network_detail::add_columns(hidden_biases_.data(), base_hidden, transposed_weights_.data(), nh, column_stride(),
                                terms, count);
    return network_detail::activate_and_output(base_hidden, output_weights_.data(), nh);
}

Probs NeuralNetwork::forward_from_base(const float* inputs, const float* base_hidden,
                                       const float* base_inputs) const {
    ensure_transposed();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    HiddenBuffer hidden(nh);
    // Sized by the input count: any number of inputs may differ from the base.
    TermList terms(ni);
    // For example, an input that moves from 1 to 0 lists d = -1, which subtracts that input's
    // column from the base sums.
    const std::size_t count = network_detail::gather_differences(inputs, base_inputs, ni, terms);
    network_detail::add_columns(base_hidden, hidden.data(), transposed_weights_.data(), nh, column_stride(), terms,
                                count);
    return network_detail::activate_and_output(hidden.data(), output_weights_.data(), nh);
}

void NeuralNetwork::forward_batch(const float* inputs, Probs* out, int count) const {
    // A non-positive count returns before the copy is built.
    if (count <= 0) return;
    ensure_transposed();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    HiddenBuffer hidden(nh);
    TermList terms(ni);
    // Vector b starts at inputs + b * ni. The buffers are reused across vectors, since add_columns
    // rewrites every unit starting from the biases.
    for (std::size_t b = 0; b < static_cast<std::size_t>(count); ++b) {
        const float* x = inputs + b * ni;
        const std::size_t n = network_detail::gather_nonzero(x, ni, terms);
        network_detail::add_columns(hidden_biases_.data(), hidden.data(), transposed_weights_.data(), nh, column_stride(),
                                    terms, n);
        out[b] = network_detail::activate_and_output(hidden.data(), output_weights_.data(), nh);
    }
}

}  // namespace orvane
