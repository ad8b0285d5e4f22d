#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "games.h"
#include "network.h"
#include "registration.h"

namespace {

using orvane::NeuralNetwork;

constexpr int TESAURO_INPUTS = 196;
constexpr int EXTENDED_INPUTS = 244;

// Where each side's block of the 196-input layout sits in the 244-input one:
// points, bar and the first borne-off unit keep their meaning, the inputs
// only the wider layout has keep their fresh random weights.
struct BlockCopy {
    int src_begin;
    int dst_begin;
    int length;
};
constexpr BlockCopy WIDENED_BLOCKS[] = {{0, 0, 98}, {98, 122, 98}};

bool create_extended_from_tesauro(const std::string& src_weights, const std::string& dst_weights,
                                  int n_hidden, unsigned seed) {
    NeuralNetwork src(n_hidden, TESAURO_INPUTS, 0.1f, 42);
    if (!src.load_weights(src_weights))
        throw std::runtime_error("Failed to load source weights: " + src_weights);
    NeuralNetwork dst(n_hidden, EXTENDED_INPUTS, 0.01f, seed);

    const auto src_out = src.output_weights();
    std::copy(src_out.begin(), src_out.end(), dst.mutable_output_weights().begin());

    const auto src_hidden = src.hidden_weights();
    const auto dst_hidden = dst.mutable_hidden_weights();
    const std::size_t src_row = TESAURO_INPUTS + 1;
    const std::size_t dst_row = EXTENDED_INPUTS + 1;
    for (std::size_t h = 0; h < static_cast<std::size_t>(n_hidden); ++h) {
        const float* from = src_hidden.data() + h * src_row;
        float* to = dst_hidden.data() + h * dst_row;
        for (const BlockCopy& block : WIDENED_BLOCKS)
            std::copy_n(from + block.src_begin, block.length, to + block.dst_begin);
        to[EXTENDED_INPUTS] = from[TESAURO_INPUTS];
    }

    if (!dst.save_weights(dst_weights))
        throw std::runtime_error("Failed to save extended weights: " + dst_weights);
    return true;
}

}  // namespace

void register_training(py::module_& m) {
    register_training_games(m);
    m.def("create_extended_from_tesauro", &create_extended_from_tesauro,
          "Create 244-input extended network weights from 196-input Tesauro weights", py::arg("src_weights"),
          py::arg("dst_weights"), py::arg("n_hidden") = 120, py::arg("seed") = 42u);
}
