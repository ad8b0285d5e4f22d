/*
 * Registers the training entry points on a Python module and adds one helper of its own that
 * widens a 196-input network into a 244-input one. register_training adds the result records
 * first, then the TD trainers, supervised training, the game functions and the widening helper,
 * each with its keyword defaults. The trainer bodies are in training_functions; the widening
 * helper builds both networks in memory, copies the output weights whole and each hidden row block
 * by block, then writes the wider network to a file.
 */
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "games.h"
#include "network.h"
#include "registration.h"
#include "training_functions.h"

namespace {

using orvane::NeuralNetwork;

// Input widths of the two layouts. Each hidden row holds one value more than its input count, and
// that last value is carried over separately below.
constexpr int TESAURO_INPUTS = 196;
constexpr int EXTENDED_INPUTS = 244;

// Where each side's block of the 196-input layout sits in the 244-input one:
// points, bar and the first borne-off unit keep their meaning, the inputs
// only the wider layout has keep their fresh random weights.
struct BlockCopy {
    // Start index of the block inside a hidden row of the 196-input network.
    int src_begin;
    // Start index where the block lands inside a hidden row of the 244-input network.
    int dst_begin;
    // Number of consecutive weights copied for the block.
    int length;
};
// Worked through: source 0..97 lands on 0..97 and source 98..195 on 122..219, so target inputs
// 98..121 and 220..243 (24 each) keep their random starting weights.
constexpr BlockCopy WIDENED_BLOCKS[] = {{0, 0, 98}, {98, 122, 98}};

// Returns true or throws runtime_error; it never returns false. It throws if the source file does
// not fit n_hidden and 196 inputs, if the target's folder is missing, or if loading or saving
// fails. seed only sets the random weights that the uncopied inputs keep.
bool create_extended_from_tesauro(const std::string& src_weights, const std::string& dst_weights,
                                  int n_hidden, unsigned seed) {
    // Both networks can be large: the source file and the target's folder
    // are checked before either is built.
    if (!NeuralNetwork::weight_file_fits(src_weights, n_hidden, TESAURO_INPUTS))
        throw std::runtime_error("Failed to load source weights: " + src_weights +
                                 orvane::weight_file_note(src_weights, n_hidden, TESAURO_INPUTS));
    // Checked before the source file is loaded, so a missing folder fails fast.
    if (!orvane::training_bindings::output_folder_exists(dst_weights))
        throw std::runtime_error("Failed to save extended weights: " + dst_weights);
    // Nothing below reads this network's rate or seed; only the weights loaded into it are copied.
    NeuralNetwork src(n_hidden, TESAURO_INPUTS, 0.1f, 42);
    if (!src.load_weights(src_weights))
        throw std::runtime_error("Failed to load source weights: " + src_weights);
    // seed fixes the random starting weights of every input position that WIDENED_BLOCKS does not
    // overwrite.
    NeuralNetwork dst(n_hidden, EXTENDED_INPUTS, 0.01f, seed);

    const auto src_out = src.output_weights();
    // Writes src_out.size() values from the start of the target's output weights; both networks
    // are built with the same n_hidden.
    std::copy(src_out.begin(), src_out.end(), dst.mutable_output_weights().begin());

    const auto src_hidden = src.hidden_weights();
    const auto dst_hidden = dst.mutable_hidden_weights();
    // Row strides in floats: 197 for the source, 245 for the target.
    const std::size_t src_row = TESAURO_INPUTS + 1;
    const std::size_t dst_row = EXTENDED_INPUTS + 1;
    // Example: hidden unit h = 2 reads from offset 394 in the source and writes at offset 490 in
    // the target.
    for (std::size_t h = 0; h < static_cast<std::size_t>(n_hidden); ++h) {
        const float* from = src_hidden.data() + h * src_row;
        float* to = dst_hidden.data() + h * dst_row;
        for (const BlockCopy& block : WIDENED_BLOCKS)
            std::copy_n(from + block.src_begin, block.length, to + block.dst_begin);
        // The final value of each row (source index 196, target index 244) is copied one to one.
        to[EXTENDED_INPUTS] = from[TESAURO_INPUTS];
    }

    // A failed save is reported as an exception, so Python callers never receive false.
    if (!dst.save_weights(dst_weights))
        throw std::runtime_error("Failed to save extended weights: " + dst_weights);
    return true;
}

}  // namespace

// The records are registered first so the functions below that return TDTrainResult have a Python
// type for their result.
void register_training(py::module_& m) {
    namespace tb = orvane::training_bindings;
    tb::register_training_records(m);

    // scenarios defaults to None, which copy_scenarios turns into no benchmark.
    m.def("td_train", &tb::td_train, tb::trainer_doc("Run TD(0) self-play training").c_str(),
          py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden") = 120, py::arg("eps") = 0.1f,
          py::arg("seed") = 42u, py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_test",
          py::arg("models_dir") = "models", py::arg("resume_from") = "", py::arg("scenarios") = py::none());

    // start_board has no default, so every call must supply it; empty bench lists mean no
    // benchmark.
    m.def("td_train_zorvek", &tb::td_train_zorvek,
          tb::trainer_doc("Run single-NN (244-input) TD self-play from a fixed start position (Zizododevodo: "
                          "positive player always on roll, opening doubles allowed)")
              .c_str(),
          py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden") = 400, py::arg("eps") = 0.1f,
          py::arg("seed") = 42u, py::arg("benchmark_interval") = 10000, py::arg("model_name") = "td_zorvek",
          py::arg("models_dir") = "models", py::arg("resume_from") = "", py::arg("start_board"),
          py::arg("bench_boards") = py::list(), py::arg("bench_targets") = py::list());

    // start_boards, ref_weight_paths and ref_hidden_sizes have no defaults and must always be
    // given; start_boards may not be empty.
    m.def("td_train_backgame_truncated", &tb::td_train_backgame_truncated,
          tb::trainer_doc("Truncated TD self-play for one Stage 11 backgame category NN: games start from the given "
                          "backgame positions and end (with a reference-model N-ply cubeless eval as the terminal "
                          "target) when the position leaves every backgame category")
              .c_str(),
          py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden") = 400, py::arg("eps") = 0.1f,
          py::arg("seed") = 42u, py::arg("benchmark_interval") = 10000, py::arg("model_name") = "td_s11_bg",
          py::arg("models_dir") = "models", py::arg("resume_from") = "", py::arg("start_boards"),
          py::arg("randomize_first_mover") = true, py::arg("max_half_moves") = 2000,
          py::arg("anchor_boundary") = false, py::arg("ref_move_games") = 0, py::arg("boundary_extra_plies") = 0,
          py::arg("ref_weight_paths"), py::arg("ref_hidden_sizes"), py::arg("ref_plies") = 3,
          py::arg("ref_threads") = 0, py::arg("bench_boards") = py::list(), py::arg("bench_targets") = py::list());

    // Each of the three networks has its own hidden size and resume path; contact_benchmark None
    // means no benchmark.
    m.def("td_train_multi", &tb::td_train_multi,
          tb::trainer_doc("Run multi-network TD(0) self-play training (contact and crashed networks on 244 inputs, "
                          "race network on 196)")
              .c_str(),
          py::arg("n_games") = 5000, py::arg("alpha") = 0.1f, py::arg("n_hidden_contact") = 120,
          py::arg("n_hidden_crashed") = 120, py::arg("n_hidden_race") = 80, py::arg("eps") = 0.1f,
          py::arg("seed") = 42u, py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_multi",
          py::arg("models_dir") = "models", py::arg("resume_contact") = "", py::arg("resume_crashed") = "",
          py::arg("resume_race") = "", py::arg("contact_benchmark") = py::none());

    // n_inputs may only be 196 or 244; any other value is rejected before training starts.
    m.def("supervised_train", &tb::supervised_train, tb::trainer_doc("Run supervised learning training").c_str(),
          py::arg("boards"), py::arg("targets"), py::arg("weights_path") = "", py::arg("n_hidden") = 120,
          py::arg("n_inputs") = 196, py::arg("alpha") = 0.01f, py::arg("epochs") = 100, py::arg("batch_size") = 512,
          py::arg("seed") = 42u, py::arg("print_interval") = 1, py::arg("save_path") = "",
          py::arg("benchmark_scenarios") = py::none());

    register_training_games(m);

    // n_hidden must match the source file, which is checked by weight_file_fits before any network
    // is built.
    m.def("create_extended_from_tesauro", &create_extended_from_tesauro,
          "Create 244-input extended network weights from 196-input Tesauro weights", py::arg("src_weights"),
          py::arg("dst_weights"), py::arg("n_hidden") = 120, py::arg("seed") = 42u);
}
