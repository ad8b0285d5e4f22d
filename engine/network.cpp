/*
 * Holds a one-hidden-layer network's weights in two layouts. The row-major hidden rows store each
 * unit's input weights followed by its bias. The input-major copy, with the biases kept apart, is
 * what the forward passes read. Two atomic flags, rebuilt under transpose_mutex_ with
 * double-checked locking, track which layout is current: rows_current_ false means training has
 * moved the copy ahead of the rows, and transposed_valid_ false means the copy must be rebuilt
 * from the rows. Weight files are a three-int32 header (hidden, inputs, outputs) followed by the
 * raw hidden and output floats.
 */
#include "network.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "atomic_file.h"
#include "network_kernels.h"

namespace orvane {

using network_detail::HiddenBuffer;
using network_detail::TermList;

namespace {

// Weights go to and from files as raw bytes, so a file is only portable between hosts of the byte
// order asserted here.
static_assert(std::endian::native == std::endian::little,
              "weight files hold little-endian values written byte for byte");

// Normal variates by the polar method, written out so that a seed gives the
// same weights whatever standard library or compiler builds it.
class PolarNormal {
public:
    explicit PolarNormal(unsigned seed) : gen_(seed) {}

    // Each accepted point (a, b) inside the unit disc yields two variates. The second is kept in
    // reserve_ and returned by the following call, so calls alternate between drawing a point and
    // draining the reserve.
    float next() {
        if (has_reserve_) {
            has_reserve_ = false;
            return reserve_;
        }
        float a, b, s;
        do {
            a = 2.0f * uniform() - 1.0f;
            b = 2.0f * uniform() - 1.0f;
            // s = a*a + b*b, with the b*b term fused so only one rounding follows it.
            s = std::fma(b, b, a * a);
        } while (s > 1.0f || s == 0.0f);
        // ln in double rounded to float: correctly rounded, so no libm's
        // last-bit differences can reach the weights.
        const float ln_s = static_cast<float>(std::log(static_cast<double>(s)));
        // Since 0 < s <= 1, ln_s <= 0 and the root's argument is never negative; at s = 1 the
        // multiplier m is 0.
        const float m = std::sqrt(-2.0f * ln_s / s);
        reserve_ = a * m;
        has_reserve_ = true;
        return b * m;
    }

private:
    float uniform() {
        // gen_() gives 32-bit values, and dividing by 2^32 maps them into [0, 1]. Rounding to
        // float can turn values near the top into exactly 1.0, which is clamped to the largest
        // float below 1 so that 2u - 1 stays below 1.
        const float u = static_cast<float>(gen_()) / 4294967296.0f;
        return u < 1.0f ? u : std::nextafter(1.0f, 0.0f);
    }

    std::mt19937 gen_;
    float reserve_ = 0.0f;
    bool has_reserve_ = false;
};

// a * b, or an exception when the product does not fit.
std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::invalid_argument("NeuralNetwork shape is too large");
    return r;
}

std::size_t checked_sum(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::invalid_argument("NeuralNetwork shape is too large");
    return r;
}

// Returns n unchanged so it can sit in a member initialiser; a value of zero or below throws.
int validated_size(int n, const char* what) {
    if (n < 1) throw std::invalid_argument(std::string("NeuralNetwork ") + what + " must be at least 1");
    return n;
}

// Every count the network stores or writes, checked once: the two weight
// arrays, the transposed copy and the file's byte length.
std::size_t checked_file_bytes(int n_hidden, int n_inputs) {
    const std::size_t h = static_cast<std::size_t>(n_hidden);
    const std::size_t i = static_cast<std::size_t>(n_inputs);
    const std::size_t hidden = checked_product(h, i + 1);
    const std::size_t output = checked_product(NeuralNetwork::N_OUTPUTS, h + 1);
    // Twelve header bytes plus four per float. For example, 2 hidden units and 3 inputs give
    // hidden = 2 * 4 = 8 floats.
    const std::size_t total_bytes = checked_sum(12, checked_product(sizeof(float), checked_sum(hidden, output)));
    // The byte count must also fit a stream read or seek, and the float count must fit a vector.
    if (total_bytes > static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max()) ||
        checked_sum(hidden, output) > std::vector<float>().max_size())
        throw std::invalid_argument("NeuralNetwork shape is too large");
    return total_bytes;
}

std::size_t checked_hidden_weight_count(int n_hidden, int n_inputs) {
    // Called only for its exceptions; once it passes, the plain product below cannot overflow.
    checked_file_bytes(n_hidden, n_inputs);
    return static_cast<std::size_t>(n_hidden) * (static_cast<std::size_t>(n_inputs) + 1);
}

bool read_exact(std::istream& in, void* dst, std::size_t bytes) {
    in.read(static_cast<char*>(dst), static_cast<std::streamsize>(bytes));
    // A file that ends early leaves gcount short, so a truncated file reads as false rather than
    // as partly filled weights.
    return static_cast<std::size_t>(in.gcount()) == bytes;
}

bool header_matches(std::istream& in, int n_hidden, int n_inputs) {
    int32_t header[3];
    return read_exact(in, header, sizeof(header)) && header[0] == n_hidden && header[1] == n_inputs &&
           header[2] == NeuralNetwork::N_OUTPUTS;
}

// A NaN or infinite weight would turn every evaluation into garbage without a word.
bool all_finite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// A bad shape throws from the initialiser list instead of allocating. The gradient buffers start
// at zero.
NeuralNetwork::NeuralNetwork(int n_hidden, int n_inputs, float eps, unsigned seed)
    : n_hidden_(validated_size(n_hidden, "n_hidden")),
      n_inputs_(validated_size(n_inputs, "n_inputs")),
      hidden_weights_(checked_hidden_weight_count(n_hidden, n_inputs)),
      output_weights_(N_OUTPUTS * (hidden_count() + 1)),
      grad_inputs_(input_count(), 0.0f),
      grad_hidden_(hidden_count() + 1, 0.0f),
      grad_hidden_slopes_(hidden_count(), 0.0f) {
    PolarNormal normal(seed);
    // Adding +0.0f turns a -0.0f product (eps 0, say) into +0.0f, keeping -0 out of the weights.
    // Hidden weights are drawn first, then output weights, from one stream.
    for (float& w : hidden_weights_) w = normal.next() * eps + 0.0f;
    for (float& w : output_weights_) w = normal.next() * eps + 0.0f;
}

// Training may have left the rows behind the input-major copy, so they are brought up to date
// before being exposed.
std::span<const float> NeuralNetwork::hidden_weights() const {
    ensure_rows();
    return hidden_weights_;
}

std::span<float> NeuralNetwork::mutable_hidden_weights() {
    ensure_rows();
    // The caller may write through the span, so the input-major copy is marked stale and rebuilt
    // on the next forward pass.
    transposed_valid_.store(false, std::memory_order_release);
    input_weights_ = InputWeights::UNCHECKED;
    return hidden_weights_;
}

// Scatters row h into column position h of the input-major layout. For example, with 2 inputs and
// a stride of 8, row h's weights go to T[h] and T[8 + h], and its bias to hidden_biases_[h].
void NeuralNetwork::build_transposed_weights() const {
    // Rows behind the copy mean training has moved the copy: it already holds the weights.
    if (!rows_current_.load(std::memory_order_acquire)) return;
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    const std::size_t stride = column_stride();
    // assign also zero-fills the entries between the last unit and the stride.
    transposed_weights_.assign(ni * stride, 0.0f);
    hidden_biases_.resize(nh);
    for (std::size_t h = 0; h < nh; ++h) {
        const float* row = hidden_weights_.data() + h * (ni + 1);
        for (std::size_t i = 0; i < ni; ++i) transposed_weights_[i * stride + h] = row[i];
        hidden_biases_[h] = row[ni];
    }
}

// Copies the input-major copy back into the rows, the reverse of build_transposed_weights. The
// relaxed re-check is enough because the lock orders it after any writer's release.
void NeuralNetwork::ensure_rows() const {
    if (rows_current_.load(std::memory_order_acquire)) return;
    std::lock_guard<ForkSafeLock> lock(transpose_mutex_);
    if (rows_current_.load(std::memory_order_relaxed)) return;
    const std::size_t ni = input_count();
    const std::size_t stride = column_stride();
    for (std::size_t h = 0; h < hidden_count(); ++h) {
        float* row = hidden_weights_.data() + h * (ni + 1);
        for (std::size_t i = 0; i < ni; ++i) row[i] = transposed_weights_[i * stride + h];
        row[ni] = hidden_biases_[h];
    }
    // The release store publishes the rewritten rows to the acquire loads of other threads.
    rows_current_.store(true, std::memory_order_release);
}

void NeuralNetwork::ensure_transposed() const {
    if (transposed_valid_.load(std::memory_order_acquire)) return;
    std::lock_guard<ForkSafeLock> lock(transpose_mutex_);
    if (transposed_valid_.load(std::memory_order_relaxed)) return;
    // Taken over in a forked child from a thread of the parent that may have
    // been resizing the copy: it is rebuilt in fresh storage, the old left as
    // it is. Unless the rows are behind: then it holds the weights, whole.
    if (transpose_mutex_.took_over() && rows_current_.load(std::memory_order_relaxed)) {
        new (&transposed_weights_) decltype(transposed_weights_)();
        new (&hidden_biases_) decltype(hidden_biases_)();
    }
    // When the rows are behind, this call returns at once and the existing copy, which already
    // holds the weights, is marked valid.
    build_transposed_weights();
    transposed_valid_.store(true, std::memory_order_release);
}

// Only non-zero inputs add their weight columns to the biases, so the cost grows with the number
// of non-zero inputs. The buffers are locals, so concurrent calls share only the weights.
Probs NeuralNetwork::forward(const float* inputs) const {
    ensure_transposed();
    const std::size_t nh = hidden_count();
    const std::size_t ni = input_count();
    HiddenBuffer hidden(nh);
    TermList terms(ni);
    const std::size_t count = network_detail::gather_nonzero(inputs, ni, terms);
    network_detail::add_columns(hidden_biases_.data(), hidden.data(), transposed_weights_.data(), nh, column_stride(),
                                terms, count);
    return network_detail::activate_and_output(hidden.data(), output_weights_.data(), nh);
}

bool NeuralNetwork::weights_finite() const {
    ensure_rows();  // training may have moved the input-major copy ahead of the rows
    return all_finite(hidden_weights_) && all_finite(output_weights_);
}

// Non-finite weights are refused before any file is opened; otherwise the result is commit()'s.
bool NeuralNetwork::save_weights(const std::string& path) const {
    if (!weights_finite()) return false;
    AtomicFile file(path);
    // This is the same header layout that header_matches and weight_file_fit check.
    const int32_t header[3] = {n_hidden_, n_inputs_, N_OUTPUTS};
    file.write(header, sizeof(header));
    file.write(hidden_weights_.data(), hidden_weights_.size() * sizeof(float));
    file.write(output_weights_.data(), output_weights_.size() * sizeof(float));
    return file.commit();
}

void save_network(const NeuralNetwork& nn, const std::string& path) {
    if (!nn.save_weights(path)) throw std::runtime_error("Failed to save weights: " + path);
}

bool NeuralNetwork::load_weights(const std::string& path) {
    if (!is_file_path(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in || !header_matches(in, n_hidden_, n_inputs_)) return false;
    // Read everything before touching the network, so a bad file changes nothing.
    std::vector<float> hidden(hidden_weights_.size());
    std::vector<float> output(output_weights_.size());
    if (!read_exact(in, hidden.data(), hidden.size() * sizeof(float))) return false;
    if (!read_exact(in, output.data(), output.size() * sizeof(float))) return false;
    if (!all_finite(hidden) || !all_finite(output)) return false;
    hidden_weights_.swap(hidden);
    output_weights_.swap(output);
    // rows_current_ must be true before the rebuild, or build_transposed_weights would return
    // without copying.
    rows_current_.store(true, std::memory_order_release);
    input_weights_ = InputWeights::UNCHECKED;
    build_transposed_weights();
    transposed_valid_.store(true, std::memory_order_release);
    return true;
}

namespace {

struct FileFit {
    bool fits = false;
    std::string fault;  // why not, when the file could be read; empty otherwise
};

// Invalid shapes throw even before the path is looked at. A file that cannot be opened gives fits
// false with an empty fault.
FileFit weight_file_fit(const std::string& path, int n_hidden, int n_inputs) {
    validated_size(n_hidden, "n_hidden");
    validated_size(n_inputs, "n_inputs");
    const std::size_t bytes = checked_file_bytes(n_hidden, n_inputs);
    if (!is_file_path(path)) return {};
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // With ate the stream opens at the end, so tellg is the file size; a failed tellg gives -1,
    // which the size < 0 test catches.
    const std::streamoff size = in.tellg();
    in.seekg(0);
    int32_t header[3];
    if (size < 0 || !read_exact(in, header, sizeof(header))) return {false, "the file is too short for a header"};
    // Builds messages such as "the file has 64 hidden units, 128 given".
    const auto has = [](int32_t value, const char* what, int asked, const char* how) {
        return FileFit{false, "the file has " + std::to_string(value) + " " + what + ", " + std::to_string(asked) +
                                  " " + how};
    };
    if (header[0] != n_hidden) return has(header[0], "hidden units", n_hidden, "given");
    if (header[1] != n_inputs) return has(header[1], "inputs", n_inputs, "expected");
    if (header[2] != NeuralNetwork::N_OUTPUTS) return has(header[2], "outputs", NeuralNetwork::N_OUTPUTS, "expected");
    // Only a short file is rejected; trailing bytes past the expected length pass.
    if (static_cast<std::uint64_t>(size) < bytes) return {false, "the file is shorter than its header says"};
    return {true, ""};
}

}  // namespace

bool NeuralNetwork::weight_file_fits(const std::string& path, int n_hidden, int n_inputs) {
    return weight_file_fit(path, n_hidden, n_inputs).fits;
}

std::runtime_error diverged_error(const std::string& which, const std::string& when) {
    return std::runtime_error("Training diverged: " + which + " has weights that are not finite at " + when +
                              "; the files of the last checkpoint are kept");
}

std::string weight_file_note(const std::string& path, int n_hidden, int n_inputs) {
    const std::string fault = weight_file_fit(path, n_hidden, n_inputs).fault;
    // The result is empty when the file fits or could not be read; otherwise it is the fault in
    // parentheses with a leading space, ready to append.
    return fault.empty() ? fault : " (" + fault + ")";
}

// e = 2*p[0] - 1 + p[1] - p[3] + p[2] - p[4], accumulated in double in this fixed order. For
// example, p = {0.5, 0, 0, 0, 0} gives 0.
double NeuralNetwork::compute_equity(const Probs& p) {
    double e = 2.0 * static_cast<double>(p[0]);
    e = e - 1.0;
    e = e + static_cast<double>(p[1]);
    e = e - static_cast<double>(p[3]);
    e = e + static_cast<double>(p[2]);
    e = e - static_cast<double>(p[4]);
    return e;
}

}  // namespace orvane
