/*
 * Checks a sigmoid network with one hidden layer and five outputs in several ways: its passes
 * against a double-precision scalar reference, its training step bit for bit against
 * DenseTrainer's dense single-precision formulas, and its weight files, threads, forks and
 * low-level kernels. Hidden weights are stored row by row, each row holding n_inputs weights
 * followed by a bias. Output rows likewise hold n_hidden + 1 entries, so every index here has the
 * form row * (width + 1) + column. The network also keeps an input-major evaluation copy, which
 * passes build and edits invalidate; copy_of gives a fresh network with the same weights to show
 * that copy is current. Each training check runs forward_with_gradients before td_update, just as
 * DenseTrainer's step relies on the state its pass left.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../engine/network_kernels.h"
#include "forked_children.h"
#include "network.h"
#include "sigmoid.h"

using namespace orvane;

namespace {

// Sparse vector shaped like a position encoding: mostly zeros, a few unit
// values and some fractions.
std::vector<float> sparse_inputs(int n_inputs, unsigned seed, int nonzero = 40) {
    // Indices are drawn with replacement, so a repeat overwrites an entry and fewer than nonzero
    // entries may end up set. Every third draw (k = 0, 3, 6, ...) stores exactly 1.0, and the
    // others store a value in [-1.5, 1.5). A nonzero larger than n_inputs, as used later with 2 *
    // ni, still need not fill every entry.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> index(0, n_inputs - 1);
    std::uniform_real_distribution<float> value(-1.5f, 1.5f);
    std::vector<float> x(n_inputs, 0.0f);
    for (int k = 0; k < nonzero; ++k) x[index(gen)] = (k % 3 == 0) ? 1.0f : value(gen);
    return x;
}

// Plain double-precision pass over the stored weights.
Probs reference_forward(const NeuralNetwork& net, const std::vector<float>& x) {
    // Hidden unit h reads hw from h * (ni + 1), with its bias at offset ni, and output k reads ow
    // from k * (nh + 1), with its bias at offset nh. Sums start from the bias and are carried in
    // double, so the network's float results are compared within a tolerance rather than exactly.
    const int nh = net.n_hidden();
    const int ni = net.n_inputs();
    const auto hw = net.hidden_weights();
    const auto ow = net.output_weights();
    std::vector<double> a(nh);
    for (int h = 0; h < nh; ++h) {
        double s = hw[h * (ni + 1) + ni];
        for (int i = 0; i < ni; ++i) s += double(x[i]) * hw[h * (ni + 1) + i];
        a[h] = 1.0 / (1.0 + std::exp(-s));
    }
    Probs out;
    for (int k = 0; k < 5; ++k) {
        double s = ow[k * (nh + 1) + nh];
        for (int h = 0; h < nh; ++h) s += a[h] * ow[k * (nh + 1) + h];
        // An output sum at or beyond ±8 gives exactly 1 or 0, while the hidden units above use the
        // plain exponential. For a sum of 8, the exponential alone would give about 0.999665
        // instead of 1.
        out[k] = float(s >= 8 ? 1.0 : s <= -8 ? 0.0 : 1.0 / (1.0 + std::exp(-s)));
    }
    return out;
}

// Compares all five outputs within an absolute tolerance and labels each failure with the caller's
// tag and the output index.
void expect_probs_near(const Probs& a, const Probs& b, double tol, const std::string& what) {
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " output " << k;
}

// Snapshot of every weight, hidden rows first and then output rows, used to show that a call
// changed nothing or that two networks hold the same values.
std::vector<float> weights_of(const NeuralNetwork& net) {
    std::vector<float> w(net.hidden_weights().begin(), net.hidden_weights().end());
    w.insert(w.end(), net.output_weights().begin(), net.output_weights().end());
    return w;
}

// A fresh network holding the same weights, its evaluation copy built from them.
std::unique_ptr<NeuralNetwork> copy_of(const NeuralNetwork& net) {
    // The seed and spread passed here do not matter, since every weight is overwritten. Writing
    // through the mutable views leaves the twin to build its evaluation copy from these weights on
    // its first pass, which is the result the checks compare against.
    auto twin = std::make_unique<NeuralNetwork>(net.n_hidden(), net.n_inputs(), 0.1f, 1);
    std::ranges::copy(net.hidden_weights(), twin->mutable_hidden_weights().begin());
    std::ranges::copy(net.output_weights(), twin->mutable_output_weights().begin());
    return twin;
}

// Bit patterns make comparisons exact where float equality blurs them: -0 and +0 differ, and two
// NaNs with the same bits compare equal.
std::vector<uint32_t> bits_of(std::span<const float> values) {
    std::vector<uint32_t> bits;
    for (float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

// The training pass and step as dense formulas over plain arrays: every
// input visited, the hidden sums by network_detail::dot on the rows.
struct DenseTrainer {
    int nh, ni;
    // w and ow are private copies of the network's rows taken at construction and changed only by
    // step. a holds nh activations plus a constant 1 at index nh, and slopes, o and oslopes keep
    // the sigmoid slopes a(1 - a) that step needs from the last pass.
    std::vector<float> w, ow, x, a, slopes;
    Probs o{}, oslopes{};

    // a is sized nh + 1 for the constant bias input; x stays empty until pass copies an input into
    // it.
    explicit DenseTrainer(const NeuralNetwork& net)
        : nh(net.n_hidden()), ni(net.n_inputs()), w(net.hidden_weights().begin(), net.hidden_weights().end()),
          ow(net.output_weights().begin(), net.output_weights().end()), a(size_t(nh) + 1), slopes(size_t(nh)) {}

    // Each hidden sum adds the bias to network_detail::dot over the row's first ni weights, and
    // each output sum does the same over the activations. The last check requires the network's
    // gradients pass to give these bits exactly.
    Probs pass(const std::vector<float>& in) {
        x = in;
        for (int h = 0; h < nh; ++h) {
            const float* row = &w[size_t(h) * (ni + 1)];
            a[h] = table_sigmoid(row[ni] + network_detail::dot(x.data(), row, size_t(ni)));
            slopes[h] = (1.0f - a[h]) * a[h];
        }
        // The constant 1 lets step update each output bias with the same row[h] += alpha * d[k] *
        // a[h] rule as the weights, taking h = nh.
        a[nh] = 1.0f;
        for (int k = 0; k < 5; ++k) {
            const float* row = &ow[size_t(k) * (nh + 1)];
            o[k] = table_sigmoid(row[nh] + network_detail::dot(a.data(), row, size_t(nh)));
            oslopes[k] = (1.0f - o[k]) * o[k];
        }
        return o;
    }

    // Reads x, a, slopes, o and oslopes from the last pass, so it must follow pass on the same
    // input. The errors e carried back to the hidden units are summed over the output weights
    // before those weights are updated; swapping the two loops would back-propagate through the
    // new weights instead.
    void step(const Probs& target, float alpha) {
        float d[5];
        for (int k = 0; k < 5; ++k) d[k] = (target[k] - o[k]) * oslopes[k];
        std::vector<float> e(size_t(nh), 0.0f);
        for (int k = 0; k < 5; ++k)
            for (int h = 0; h < nh; ++h) e[h] = e[h] + d[k] * ow[size_t(k) * (nh + 1) + h];
        for (int k = 0; k < 5; ++k) {
            float* row = &ow[size_t(k) * (nh + 1)];
            for (int h = 0; h <= nh; ++h) row[h] = row[h] + (alpha * d[k]) * a[h];
        }
        for (int h = 0; h < nh; ++h) {
            const float step = (e[h] * slopes[h]) * alpha;
            // A unit with a zero step keeps its row untouched, as a saturated unit whose slope (1
            // - a) * a is 0 does. Skipping matters for exactness: adding +0 to a -0 bias would
            // give +0.
            if (step == 0.0f) continue;
            float* row = &w[size_t(h) * (ni + 1)];
            // Input weights each take one fused multiply-add, while the bias takes a plain
            // addition. The network's update must round the same way for the bit comparisons to
            // hold.
            for (int i = 0; i < ni; ++i) row[i] = std::fma(step, x[i], row[i]);
            row[ni] = row[ni] + step;
        }
    }
};

// Each instance gets its own directory, named by process id and a per-process counter, so two
// instances never share a name. The destructor deletes the directory with everything inside it.
class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() /
                      ("orvane_net_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// A missing or unreadable file yields an empty vector rather than an error.
std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any existing file with exactly these bytes; used to plant damaged weight files.
void write_bytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(NeuralNetwork, SeedDeterminesWeights) {
    const NeuralNetwork a(20, 30, 0.1f, 7), b(20, 30, 0.1f, 7), c(20, 30, 0.1f, 8);
    // Equal seeds must give identical weights, and different seeds different ones.
    EXPECT_EQ(weights_of(a), weights_of(b));
    EXPECT_NE(weights_of(a), weights_of(c));
    // Spread follows eps.
    double sq = 0;
    // A 100 x 196 network holds 100 * 197 + 5 * 101 = 20205 weights. Their root mean square must
    // lie within 0.003 of the eps of 0.1 passed to the constructor.
    const auto w = weights_of(NeuralNetwork(100, 196, 0.1f, 42));
    for (float v : w) sq += double(v) * v;
    EXPECT_NEAR(std::sqrt(sq / w.size()), 0.1, 0.003);
}

TEST(NeuralNetwork, ConstructorRefusesBadShapes) {
    // Zero or negative sizes in either place, and INT_MAX x INT_MAX, whose weight count does not
    // fit in 32 bits, must all throw invalid_argument instead of building a network.
    const std::pair<int, int> bad[] = {{0, 10}, {10, 0}, {-1, 196}, {120, -5}, {INT_MAX, INT_MAX}};
    for (auto [h, i] : bad) EXPECT_THROW(NeuralNetwork(h, i, 0.1f, 1), std::invalid_argument) << h << "x" << i;
}

TEST(NeuralNetwork, ForwardMatchesScalarReference) {
    // The widths include a single unit, sizes that are and are not multiples of eight, and 600
    // units. Each is checked against four sparse inputs and against all zeros.
    for (int nh : {1, 7, 12, 100, 120, 600}) {
        const NeuralNetwork net(nh, 244, 0.1f, 3);
        for (unsigned s = 0; s < 4; ++s) {
            const auto x = sparse_inputs(244, s);
            expect_probs_near(net.forward(x.data()), reference_forward(net, x), 2e-6, "nh=" + std::to_string(nh));
        }
        // All-zero inputs: the hidden sums are the biases.
        const std::vector<float> zero(244, 0.0f);
        expect_probs_near(net.forward(zero.data()), reference_forward(net, zero), 2e-6, "zeros");
    }
}

TEST(NeuralNetwork, DenseInputsBeyondAnyFixedList) {
    // Every input non-zero, more than any fixed-size list of 256 would hold.
    const NeuralNetwork net(16, 600, 0.05f, 5);
    std::vector<float> x(600);
    // Inputs run from 0.25 to 0.25 + 0.0005 * 599 = 0.5495, so none is zero.
    for (int i = 0; i < 600; ++i) x[i] = 0.25f + 0.0005f * i;
    expect_probs_near(net.forward(x.data()), reference_forward(net, x), 2e-6, "dense");
}

TEST(NeuralNetwork, SaveBaseEqualsForwardAndFromBaseTracksIt) {
    for (int nh : {7, 80, 128, 250, 600}) {
        const NeuralNetwork net(nh, 244, 0.1f, 11);
        const auto base = sparse_inputs(244, 100);
        std::vector<float> base_hidden(nh), base_inputs(244);
        // forward_save_base returns the same probabilities as forward. It also writes the nh
        // hidden sums and a copy of the inputs into the caller's buffers, which forward_from_base
        // later reads as its starting point.
        const Probs saved = net.forward_save_base(base.data(), base_hidden.data(), base_inputs.data());
        EXPECT_EQ(saved, net.forward(base.data())) << nh;
        EXPECT_EQ(base_inputs, base);
        // Given the base itself, forward_from_base has nothing to change and must reproduce the
        // saved result exactly. Other inputs are held only to 2e-6, since starting from saved sums
        // may round differently from a fresh pass.
        EXPECT_EQ(net.forward_from_base(base.data(), base_hidden.data(), base_inputs.data()), saved);

        // A few changes, a change to zero, and more than 64 changes at once.
        std::vector<std::vector<float>> candidates;
        auto few = base;
        few[3] = 1.0f, few[150] = 0.5f;
        // Zeroes the first non-zero entry of the base, so one change removes an input entirely.
        for (std::size_t i = 0; i < few.size(); ++i)
            if (base[i] != 0.0f) { few[i] = 0.0f; break; }
        candidates.push_back(few);
        auto many = base;
        // Every third of the 244 entries changes, 82 in all.
        for (int i = 0; i < 244; i += 3) many[i] = many[i] + 0.5f;
        candidates.push_back(many);
        // A vector drawn from another seed, unrelated to the base.
        candidates.push_back(sparse_inputs(244, 101));
        for (const auto& x : candidates) {
            const Probs inc = net.forward_from_base(x.data(), base_hidden.data(), base_inputs.data());
            expect_probs_near(inc, net.forward(x.data()), 2e-6, "from base nh=" + std::to_string(nh));
        }
        // The base buffers are read only.
        EXPECT_EQ(base_inputs, base);
    }
}

TEST(NeuralNetwork, BatchSlotsEqualSinglePasses) {
    const NeuralNetwork net(100, 196, 0.1f, 2);
    std::vector<float> block;
    std::vector<Probs> single;
    for (unsigned s = 0; s < 5; ++s) {
        // Seeds run 0, 1, 2, 0, 1, so slots 3 and 4 repeat slots 0 and 1. Each repeated vector
        // must get the same result in either slot.
        const auto x = sparse_inputs(196, s % 3);  // repeated vectors at other positions
        block.insert(block.end(), x.begin(), x.end());
        single.push_back(net.forward(x.data()));
    }
    // -1 lies outside any sigmoid's range, so a sentinel left intact shows the slot was never
    // written.
    const Probs sentinel{-1, -1, -1, -1, -1};
    std::vector<Probs> out(6, sentinel);
    net.forward_batch(block.data(), out.data(), 5);
    for (int b = 0; b < 5; ++b) EXPECT_EQ(out[b], single[b]) << b;
    EXPECT_EQ(out[5], sentinel);
    // A count of zero or below writes nothing, even past the filled slots.
    net.forward_batch(block.data(), out.data() + 5, 0);
    net.forward_batch(block.data(), out.data() + 5, -3);
    EXPECT_EQ(out[5], sentinel);
}

TEST(NeuralNetwork, WeightFileRoundTripAndLayout) {
    TempDir dir;
    const std::string path = dir.file("net.weights");
    const NeuralNetwork net(120, 196, 0.1f, 9);
    ASSERT_TRUE(net.save_weights(path));
    const auto bytes = read_bytes(path);
    // A 12-byte header of three int32 values (hidden count, input count and 5 outputs) is followed
    // by 120 * 197 + 5 * 121 = 24245 floats, 96992 bytes in all.
    ASSERT_EQ(bytes.size(), 12u + 4u * (120 * 197 + 5 * 121));
    const int32_t* header = reinterpret_cast<const int32_t*>(bytes.data());
    EXPECT_EQ(header[0], 120);
    EXPECT_EQ(header[1], 196);
    EXPECT_EQ(header[2], 5);

    // A different seed makes the load observable: every weight must change to the saved ones.
    NeuralNetwork loaded(120, 196, 0.1f, 1234);
    const auto x = sparse_inputs(196, 4);
    loaded.forward(x.data());  // the copy is built before the load and must follow it
    ASSERT_TRUE(loaded.load_weights(path));
    EXPECT_EQ(weights_of(loaded), weights_of(net));
    EXPECT_EQ(loaded.forward(x.data()), net.forward(x.data()));

    // Extra bytes after the weights are ignored.
    auto longer = bytes;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    write_bytes(dir.file("long.weights"), longer);
    NeuralNetwork again(120, 196, 0.1f, 77);
    EXPECT_TRUE(again.load_weights(dir.file("long.weights")));
    EXPECT_EQ(weights_of(again), weights_of(net));
}

TEST(NeuralNetwork, RefusedFilesLeaveNetworkUnchanged) {
    TempDir dir;
    const NeuralNetwork source(120, 196, 0.1f, 9);
    ASSERT_TRUE(source.save_weights(dir.file("good.weights")));
    const auto good = read_bytes(dir.file("good.weights"));

    auto wrong_outputs = good;
    // Rewrites the header's output count from 5 to 4.
    reinterpret_cast<int32_t*>(wrong_outputs.data())[2] = 4;
    write_bytes(dir.file("outputs4.weights"), wrong_outputs);
    // These copies are cut one float short, right after the hidden block (12 + 4 * 120 * 197
    // bytes), and inside the header after two of its three fields.
    write_bytes(dir.file("short.weights"), std::vector<char>(good.begin(), good.end() - 4));
    write_bytes(dir.file("hidden_only.weights"), std::vector<char>(good.begin(), good.begin() + 12 + 4 * 120 * 197));
    write_bytes(dir.file("header_cut.weights"), std::vector<char>(good.begin(), good.begin() + 8));
    auto all_nan = good;
    // Every weight becomes NaN while the header stays valid.
    std::fill(reinterpret_cast<float*>(all_nan.data() + 12), reinterpret_cast<float*>(all_nan.data() + all_nan.size()),
              std::numeric_limits<float>::quiet_NaN());
    write_bytes(dir.file("nan.weights"), all_nan);
    auto one_inf = good;
    // Only the last float of the file, the final output bias, becomes infinite, so the check must
    // reach every weight up to the end.
    reinterpret_cast<float*>(one_inf.data() + one_inf.size())[-1] = std::numeric_limits<float>::infinity();
    write_bytes(dir.file("inf.weights"), one_inf);

    struct Case { int nh; int ni; std::string file; };
    // Two good files opened with the wrong hidden or input count, then each damaged file, then a
    // name that was never written.
    const Case cases[] = {
        {80, 196, "good.weights"},  {120, 244, "good.weights"}, {120, 196, "outputs4.weights"},
        {120, 196, "short.weights"}, {120, 196, "hidden_only.weights"}, {120, 196, "header_cut.weights"},
        {120, 196, "missing.weights"}, {120, 196, "nan.weights"},      {120, 196, "inf.weights"},
    };
    // Each network runs a pass first, so its evaluation copy exists. After the refused load, both
    // the stored weights and the pass result must be exactly as before, so no part of a bad file
    // may have been written in.
    for (const Case& c : cases) {
        NeuralNetwork net(c.nh, c.ni, 0.1f, 5);
        const auto x = sparse_inputs(c.ni, 8);
        const Probs before = net.forward(x.data());
        const auto weights = weights_of(net);
        EXPECT_FALSE(net.load_weights(dir.file(c.file))) << c.file;
        EXPECT_EQ(weights_of(net), weights) << c.file;
        EXPECT_EQ(net.forward(x.data()), before) << c.file;
    }
}

TEST(NeuralNetwork, WeightFileFitsJudgesHeaderAndLength) {
    TempDir dir;
    // The 6 x 20 file holds 6 * 21 + 5 * 7 = 161 floats after the header, 656 bytes; the short
    // copy lacks only its last byte.
    const NeuralNetwork net(6, 20, 0.1f, 3);
    ASSERT_TRUE(net.save_weights(dir.file("net.weights")));
    const auto good = read_bytes(dir.file("net.weights"));
    write_bytes(dir.file("short.weights"), std::vector<char>(good.begin(), good.end() - 1));
    // The string holds a NUL followed by x, so any call that passed on only its C string would
    // open net.weights itself.
    const std::string nul_path = dir.file("net.weights") + std::string(1, '\0') + "x";

    struct Case { std::string path; int nh, ni; bool fits; };
    // The header is judged against the shape and the file against its length. A shape off by one
    // on either side, a single missing byte, a missing file, the directory itself under an empty
    // name, and the NUL path all give false.
    const Case cases[] = {
        {dir.file("net.weights"), 6, 20, true},   {dir.file("net.weights"), 7, 20, false},
        {dir.file("net.weights"), 6, 21, false},  {dir.file("short.weights"), 6, 20, false},
        {dir.file("missing"), 6, 20, false},       {dir.file(""), 6, 20, false},
        {nul_path, 6, 20, false},
    };
    for (const Case& c : cases) EXPECT_EQ(NeuralNetwork::weight_file_fits(c.path, c.nh, c.ni), c.fits) << c.path;
    // A shape no network can have is refused as the constructor refuses it.
    EXPECT_THROW(NeuralNetwork::weight_file_fits(dir.file("net.weights"), 0, 20), std::invalid_argument);
    EXPECT_THROW(NeuralNetwork::weight_file_fits(dir.file("net.weights"), INT_MAX, INT_MAX), std::invalid_argument);
    // A path cut short at a NUL would name the good file: it loads nothing.
    NeuralNetwork other(6, 20, 0.1f, 4);
    EXPECT_FALSE(other.load_weights(nul_path));
    // Saving to the NUL path must fail as well, leaving the good file's bytes unchanged.
    EXPECT_FALSE(net.save_weights(nul_path));
    EXPECT_EQ(read_bytes(dir.file("net.weights")), good);
}

TEST(NeuralNetwork, SaveFailuresReportFalse) {
    const NeuralNetwork net(1, 1, 0.1f, 1);
    // A directory that does not exist makes the open fail at once.
    EXPECT_FALSE(net.save_weights("/nonexistent-dir/x/net.weights"));
    // The whole file fits in the stream's buffer: the failure shows only when it is flushed.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(net.save_weights("/dev/full"));
    }
}

TEST(NeuralNetwork, EditedWeightsReachTheNextPass) {
    NeuralNetwork net(16, 10, 0.1f, 1);
    std::vector<float> x(10, 0.0f);
    x[2] = 1.0f;
    const Probs before = net.forward(x.data());
    // Rows of 10 inputs plus a bias are 11 long, so index 5 * 11 + 2 is unit 5's weight for input
    // 2, the one non-zero input. That unit's sum rises by 3, and the next pass must see the change
    // and still match the reference.
    net.mutable_hidden_weights()[5 * 11 + 2] += 3.0f;
    const Probs after = net.forward(x.data());
    EXPECT_NE(after, before);
    expect_probs_near(after, reference_forward(net, x), 2e-6, "edited");
}

TEST(NeuralNetwork, TrainingStepMovesOutputsTowardTarget) {
    for (int nh : {20, 300}) {
        NeuralNetwork net(nh, 196, 0.1f, 21);
        const auto x = sparse_inputs(196, 6);
        const Probs target{0.9f, 0.4f, 0.05f, 0.02f, 0.0f};
        auto sq_error = [&](const Probs& p) {
            double e = 0;
            for (int k = 0; k < 5; ++k) e += (double(p[k]) - target[k]) * (double(p[k]) - target[k]);
            return e;
        };
        // forward_with_gradients is held only to 1e-5 of forward, a looser bound than the
        // reference comparisons use.
        const Probs first = net.forward_with_gradients(x.data());
        expect_probs_near(first, net.forward(x.data()), 1e-5, "gradients pass");
        const double before = sq_error(net.forward(x.data()));
        // One step with alpha 0.1 must lower the squared error on the same input.
        net.td_update(target, 0.1f);
        const double after = sq_error(net.forward(x.data()));
        EXPECT_LT(after, before) << nh;

        // A target equal to the outputs changes nothing.
        const auto weights = weights_of(net);
        // With the target equal to the outputs, every output delta (target - o) * slope is 0, so
        // every step is zero.
        net.td_update(net.forward_with_gradients(x.data()), 0.5f);
        EXPECT_EQ(weights_of(net), weights);
    }
}

TEST(NeuralNetwork, ConcurrentFirstPassesAgree) {
    for (int round = 0; round < 5; ++round) {
        // A fresh const network has not yet built its evaluation copy, so the eight threads' first
        // passes may race to build it. Plain and save-base passes alternate by thread, and all
        // must give identical bits that also match the reference.
        const NeuralNetwork net(128, 244, 0.1f, 50 + round);
        const auto x = sparse_inputs(244, 9);
        constexpr int THREADS = 8;
        std::vector<Probs> results(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                std::vector<float> bh(128), bi(244);
                results[t] = (t % 2 == 0) ? net.forward(x.data())
                                          : net.forward_save_base(x.data(), bh.data(), bi.data());
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < THREADS; ++t) EXPECT_EQ(results[t], results[0]);
        expect_probs_near(results[0], reference_forward(net, x), 2e-6, "threads");
    }
}

// After training steps the rows are behind the copy: readers on many threads
// at once, beside passes, all get the trained rows, rebuilt once.
TEST(NeuralNetwork, ConcurrentReadersOfTrainedRowsAgree) {
    for (int round = 0; round < 5; ++round) {
        NeuralNetwork net(128, 244, 0.1f, 60 + round);
        for (unsigned step = 0; step < 3; ++step) {
            net.forward_with_gradients(sparse_inputs(244, step).data());
            net.td_update(Probs{0.9f, 0.4f, 0.1f, 0.2f, 0.05f}, 0.1f);
        }
        const auto x = sparse_inputs(244, 9);
        constexpr int THREADS = 8;
        std::vector<std::vector<float>> rows(THREADS);
        std::vector<Probs> results(THREADS);
        // The latch holds all eight threads until each has arrived, so the row reads and passes
        // start together.
        std::latch start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                rows[t].assign(net.hidden_weights().begin(), net.hidden_weights().end());
                results[t] = net.forward(x.data());
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < THREADS; ++t) {
            EXPECT_EQ(rows[t], rows[0]);
            EXPECT_EQ(results[t], results[0]);
        }
        // A fresh network built from the same weights gives the result that a rebuild from the
        // trained rows would give.
        EXPECT_EQ(results[0], copy_of(net)->forward(x.data()));
    }
}

// A child forked while another thread rebuilds the input-major copy (after
// an edit) evaluates with the same weights.
TEST(NeuralNetwork, ForkWhileTheCopyIsRebuiltLeavesAWorkingChild) {
    ORVANE_SKIP_FORKS_WITH_THREADS();
    NeuralNetwork net(128, 244, 0.1f, 70);
    const auto x = sparse_inputs(244, 9);
    const Probs expected = net.forward(x.data());
    const auto edit_and_pass = [&] {
        net.mutable_hidden_weights();  // unchanged, but the copy is rebuilt
        net.forward(x.data());
    };
    const auto pass = [&] { return net.forward(x.data()) == expected; };
    // pass compares each child's result with the one taken before any fork, and all 30 children
    // must count as finishing.
    EXPECT_EQ(children_finishing(30, edit_and_pass, pass), 30);
}

TEST(NeuralNetwork, ComputeEquity) {
    EXPECT_EQ(NeuralNetwork::compute_equity({1, 0, 0, 0, 0}), 1.0);
    EXPECT_EQ(NeuralNetwork::compute_equity({0, 0, 0, 0, 0}), -1.0);
    EXPECT_EQ(NeuralNetwork::compute_equity({1, 1, 1, 0, 0}), 3.0);
    // The four pinned values fit 2 * p0 - 1 + p1 + p2 - p3 - p4. For the last, 1.2 - 1 + 0.2 +
    // 0.05 - 0.1 - 0.01 = 0.34, with the float inputs producing the trailing digits.
    EXPECT_EQ(NeuralNetwork::compute_equity({0.6f, 0.2f, 0.05f, 0.1f, 0.01f}), 0.3400000501424074);
}

// Every output reads one hidden unit whose sum is 10: the full groups of eight
// give exp_sigmoid8(10), about 0.9999546, the remaining units table_sigmoid(10),
// exactly 1. All passes agree bit for bit.
TEST(NeuralNetwork, FullGroupsOfEightUseExpSigmoidTheRestTheTable) {
    float exp10[8];
    const float tens[8] = {10, 10, 10, 10, 10, 10, 10, 10};
    // exp10 holds exp_sigmoid8 of eight tens. The assertion makes sure it stays below 1, so it can
    // be told apart from the table's 1.0.
    exp_sigmoid8(tens, exp10);
    ASSERT_LT(exp10[0], 1.0f);
    for (int nh : {5, 12, 100, 120}) {
        NeuralNetwork net(nh, 4, 0.1f, 3);
        auto hw = net.mutable_hidden_weights();
        // With four inputs each row has five entries and index 4 is the bias. All inputs are zero
        // below, so every hidden sum is exactly 10.
        for (int h = 0; h < nh; ++h) hw[size_t(h) * 5 + 4] = 10.0f;
        const int full = nh - nh % 8;
        // Probes the first unit, the last unit in the full groups, the first unit after them, the
        // last unit and a middle one. For nh = 5, full is 0 and full - 1 is clamped to unit 0. For
        // nh = 120, full equals nh, so probe 120 lands on the output bias, whose input is the
        // constant 1, matching the 1.0f expected for it.
        const int probe[5] = {0, full - 1, full, nh - 1, nh / 2};
        auto ow = net.mutable_output_weights();
        std::fill(ow.begin(), ow.end(), 0.0f);
        for (int k = 0; k < 5; ++k) {
            const int h = std::max(0, probe[k]);
            // Output k has a weight of 1 on its probed unit and 0 everywhere else, so its sum is
            // exactly that unit's activation.
            ow[size_t(k) * size_t(nh + 1) + size_t(h)] = 1.0f;
        }
        const std::vector<float> x(4, 0.0f);
        std::vector<float> bh(static_cast<size_t>(nh)), bi(4);
        Probs batch;
        net.forward_batch(x.data(), &batch, 1);
        const Probs passes[3] = {net.forward(x.data()), net.forward_save_base(x.data(), bh.data(), bi.data()), batch};
        for (const Probs& p : passes) {
            for (int k = 0; k < 5; ++k) {
                const int h = std::max(0, probe[k]);
                const float a = h < full ? exp10[0] : 1.0f;
                EXPECT_EQ(p[k], table_sigmoid(a)) << "nh=" << nh << " unit " << h;
            }
        }
        // The saved base holds the hidden sums before the sigmoid: 10 for every unit.
        for (int h = 0; h < nh; ++h) EXPECT_EQ(bh[size_t(h)], 10.0f);
    }
}

// One training step against the formulas written out in scalar single
// precision: a tiny network keeps every sum in plain left-to-right order.
TEST(NeuralNetwork, TrainingStepFollowsTheFormulasExactly) {
    constexpr int NI = 3, NH = 4;
    NeuralNetwork net(NH, NI, 0.4f, 17);
    net.mutable_hidden_weights()[2 * (NI + 1) + NI] = 20.0f;  // unit 2 saturates: its row stays
    const float x[NI] = {1.0f, 0.0f, 0.375f};
    const Probs target{0.8f, 0.3f, 0.05f, 0.2f, 0.01f};
    const float alpha = 0.125f;

    std::vector<float> w(net.hidden_weights().begin(), net.hidden_weights().end());
    std::vector<float> ow(net.output_weights().begin(), net.output_weights().end());
    float a[NH], o[5], d[5], e[NH];
    // Expected values are built in scalar single precision in DenseTrainer's order: products
    // summed left to right, then the bias added.
    for (int h = 0; h < NH; ++h) {
        float s = 0.0f;
        for (int i = 0; i < NI; ++i) s = s + x[i] * w[h * (NI + 1) + i];
        a[h] = table_sigmoid(w[h * (NI + 1) + NI] + s);
    }
    for (int k = 0; k < 5; ++k) {
        float s = 0.0f;
        for (int h = 0; h < NH; ++h) s = s + a[h] * ow[k * (NH + 1) + h];
        o[k] = table_sigmoid(ow[k * (NH + 1) + NH] + s);
        d[k] = (target[k] - o[k]) * ((1.0f - o[k]) * o[k]);
    }
    // Errors are carried back through the output weights before those weights change below.
    for (int h = 0; h < NH; ++h) {
        e[h] = 0.0f;
        for (int k = 0; k < 5; ++k) e[h] = e[h] + d[k] * ow[k * (NH + 1) + h];
    }
    for (int k = 0; k < 5; ++k) {
        const float step = alpha * d[k];
        for (int h = 0; h < NH; ++h) ow[k * (NH + 1) + h] = ow[k * (NH + 1) + h] + step * a[h];
        ow[k * (NH + 1) + NH] = ow[k * (NH + 1) + NH] + step;
    }
    const std::vector<float> before = w;
    for (int h = 0; h < NH; ++h) {
        // For unit 2 the slope (1 - a) * a is 0 once a is exactly 1, which the assertion below
        // checks. Its step is therefore 0 and its row is skipped.
        const float step = (e[h] * ((1.0f - a[h]) * a[h])) * alpha;
        if (step == 0.0f) continue;
        for (int i = 0; i < NI; ++i) w[h * (NI + 1) + i] = std::fma(step, x[i], w[h * (NI + 1) + i]);
        w[h * (NI + 1) + NI] = w[h * (NI + 1) + NI] + step;
    }
    ASSERT_EQ(a[2], 1.0f);

    const Probs out = net.forward_with_gradients(x);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], o[k]) << k;
    // A plain pass between the gradients pass and the update must not disturb what the update
    // uses.
    net.forward(x);
    net.td_update(target, alpha);
    const std::vector<float> hidden(net.hidden_weights().begin(), net.hidden_weights().end());
    const std::vector<float> output(net.output_weights().begin(), net.output_weights().end());
    EXPECT_EQ(hidden, w);
    EXPECT_EQ(output, ow);
    // The step keeps the evaluation copy current: no pass rebuilds it.
    EXPECT_TRUE(net.transposed_valid());
    EXPECT_EQ(net.forward(x), copy_of(net)->forward(x));
    for (int i = 0; i <= NI; ++i) EXPECT_EQ(hidden[2 * (NI + 1) + i], before[2 * (NI + 1) + i]);
    EXPECT_EQ(hidden[1], before[1]);  // an input that was 0 keeps its weights
}

TEST(NeuralNetwork, HiddenSumsAreFusedChainsInTermOrderForEveryWidth) {
    // However the units are spread over registers, unit j must come out as
    // fma(v_last, T[last][j], ... fma(v_first, T[first][j], start[j])).
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<size_t> widths;
    // Every width from 1 to 80 covers each remainder modulo 8 and 16 many times over; larger
    // widths follow.
    for (size_t nh = 1; nh <= 80; ++nh) widths.push_back(nh);
    for (size_t nh : {120, 128, 130, 250, 257, 600}) widths.push_back(nh);
    for (const size_t nh : widths) {
        const size_t ni = 30;
        // transposed stores T[i][j] at i * nh + j, giving one column of nh unit weights per input,
        // which add_columns reads with the stride equal to nh.
        std::vector<float> transposed(ni * nh), start(nh);
        for (float& w : transposed) w = value(gen);
        for (float& b : start) b = value(gen);
        std::vector<float> x(ni, 0.0f);
        // Every third input is non-zero, 10 of 30; gather_nonzero lists them and returns the count
        // for add_columns.
        for (size_t i = 0; i < ni; i += 3) x[i] = value(gen);
        network_detail::TermList terms(ni);
        const size_t count = network_detail::gather_nonzero(x.data(), ni, terms);
        std::vector<float> h(nh + 8, 123.0f);  // guard entries past nh must stay untouched
        network_detail::add_columns(start.data(), h.data(), transposed.data(), nh, nh, terms, count);
        for (size_t j = 0; j < nh; ++j) {
            float expected = start[j];
            for (size_t i = 0; i < ni; ++i)
                if (x[i] != 0.0f) expected = std::fma(x[i], transposed[i * nh + j], expected);
            ASSERT_EQ(std::bit_cast<uint32_t>(h[j]), std::bit_cast<uint32_t>(expected)) << "nh=" << nh << " j=" << j;
        }
        for (size_t j = nh; j < nh + 8; ++j) ASSERT_EQ(h[j], 123.0f) << "nh=" << nh;
    }
}

// Columns laid out further apart than the unit count (the network pads them
// to cache lines) give the same sums, and the padding is never read into them.
TEST(NeuralNetwork, PaddedColumnsGiveTheSameHiddenSums) {
    std::mt19937 gen(13);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const size_t nh : {1, 5, 8, 13, 16, 24, 100, 120, 250}) {
        // The stride rounds nh up to a multiple of 16 and adds 16 more: nh = 5 gives 32, and nh =
        // 120 gives 144.
        const size_t ni = 40, stride = (nh + 15) / 16 * 16 + 16;
        // The padding is NaN, so reading any of it into a sum would change that sum's bits.
        std::vector<float> packed(ni * nh), padded(ni * stride, std::nanf("")), start(nh);
        for (size_t i = 0; i < ni; ++i)
            for (size_t j = 0; j < nh; ++j) padded[i * stride + j] = packed[i * nh + j] = value(gen);
        for (float& b : start) b = value(gen);
        std::vector<float> x(ni, 0.0f);
        // The odd-numbered inputs are non-zero, 20 of 40.
        for (size_t i = 1; i < ni; i += 2) x[i] = value(gen);
        network_detail::TermList terms(ni);
        const size_t count = network_detail::gather_nonzero(x.data(), ni, terms);
        std::vector<float> a(nh), b(nh);
        network_detail::add_columns(start.data(), a.data(), packed.data(), nh, nh, terms, count);
        network_detail::add_columns(start.data(), b.data(), padded.data(), nh, stride, terms, count);
        for (size_t j = 0; j < nh; ++j)
            ASSERT_EQ(std::bit_cast<uint32_t>(a[j]), std::bit_cast<uint32_t>(b[j])) << "nh=" << nh << " j=" << j;
    }
}

// Training visits only the non-zero inputs and writes both weight layouts;
// step after step it must give the dense formulas' bits, the evaluation copy
// must stay what a rebuild would give, and weights for which skipping a zero
// input is not exact (-0, infinite) must take the dense way.
TEST(NeuralNetwork, TrainingStepsGiveTheDenseFormulasBitsAndKeepTheCopyCurrent) {
    // INFINITE_STEPS: two like units whose huge output weights cancel in the
    // outputs but not in the errors carried back, so their steps overflow.
    enum class Weights { PLAIN, NEGATIVE_ZEROS, LOADED_NEGATIVE_ZEROS, INFINITE, INFINITE_STEPS };
    struct Case {
        int nh, ni;
        Weights weights;
    };
    const Case cases[] = {{1, 196, Weights::PLAIN},     {7, 11, Weights::PLAIN},
                          {8, 5, Weights::PLAIN},       {13, 244, Weights::PLAIN},
                          {120, 196, Weights::PLAIN},   {257, 244, Weights::PLAIN},
                          {300, 196, Weights::PLAIN},   {13, 196, Weights::NEGATIVE_ZEROS},
                          {40, 244, Weights::LOADED_NEGATIVE_ZEROS}, {9, 20, Weights::INFINITE},
                          {2, 30, Weights::INFINITE_STEPS}};
    TempDir dir;
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE("nh=" + std::to_string(c.nh) + " ni=" + std::to_string(c.ni) +
                     " weights=" + std::to_string(int(c.weights)));
        // The seed is the unit count, so each case starts from different weights.
        auto made = std::make_unique<NeuralNetwork>(c.nh, c.ni, 0.3f, unsigned(c.nh));
        auto hidden = made->mutable_hidden_weights();
        const bool finite = c.weights != Weights::INFINITE && c.weights != Weights::INFINITE_STEPS;
        if (c.nh > 1 && finite) hidden[size_t(c.ni)] = 20.0f;  // unit 0 saturates: its step is 0
        // An alpha of 1e10 turns the large errors carried back into steps that overflow float.
        const float alpha = c.weights == Weights::INFINITE_STEPS ? 1e10f : 0.25f;
        if (c.weights == Weights::INFINITE_STEPS) {
            // Copies unit 0's row, bias included, over unit 1's, so the two units always have
            // equal activations.
            std::copy_n(hidden.begin(), c.ni + 1, hidden.begin() + c.ni + 1);
            const auto output = made->mutable_output_weights();
            // Output rows are three long for two units: index 3k is unit 0's weight, set to -1e30,
            // and 3k + 1 is unit 1's, set to 1e30. With equal activations they cancel in each
            // output sum, but each unit's error d[k] * ±1e30 does not.
            for (int k = 0; k < 5; ++k) output[size_t(3 * k)] = -(output[size_t(3 * k + 1)] = 1e30f);
        } else if (c.weights != Weights::PLAIN) {
            // Input 0 is zero in every vector below, so only the dense way touches these.
            const float special = c.weights == Weights::INFINITE ? INFINITY : -0.0f;
            // Every even-numbered unit's weight for input 0 becomes -0 or infinite.
            for (int h = 0; h < c.nh; h += 2) hidden[size_t(h) * size_t(c.ni + 1)] = special;
        }
        if (c.weights == Weights::LOADED_NEGATIVE_ZEROS) {
            const auto file = dir.file("negative_zeros.weights");
            // The weights pass through a file into a network with another seed that has already
            // run a gradients pass. The load must therefore replace both its rows and the state
            // that pass left.
            ASSERT_TRUE(made->save_weights(file));
            made = std::make_unique<NeuralNetwork>(c.nh, c.ni, 0.3f, 99u);
            made->forward_with_gradients(sparse_inputs(c.ni, 1).data());  // trained before the load
            ASSERT_TRUE(made->load_weights(file));
        }
        NeuralNetwork& net = *made;
        DenseTrainer dense(net);
        for (int t = 0; t < 25; ++t) {
            // Every fifth vector draws 2 * ni indices and the rest draw 1 to 24, so training sees
            // both nearly dense and sparse inputs.
            auto x = sparse_inputs(c.ni, unsigned(t), t % 5 == 4 ? 2 * c.ni : 1 + t % 30);
            x[0] = 0.0f;
            const Probs target{unit(gen), unit(gen), unit(gen), unit(gen), unit(gen)};
            const Probs mine = net.forward_with_gradients(x.data());
            // The gradients pass must agree in every bit with DenseTrainer's pass before each
            // step.
            ASSERT_EQ(bits_of(mine), bits_of(dense.pass(x))) << "pass " << t;
            if (t % 3 != 2) net.forward(sparse_inputs(c.ni, unsigned(t) + 50).data());  // evaluations in between
            net.td_update(target, alpha);
            dense.step(target, alpha);
            // Rows are compared only after steps 3, 7, 11, 15, 19 and 23, so several steps in a
            // row run with nobody reading the rows.
            if (t % 4 != 3) continue;  // the rows are read now and then
            ASSERT_EQ(bits_of(net.hidden_weights()), bits_of(dense.w)) << "step " << t;
            ASSERT_EQ(bits_of(net.output_weights()), bits_of(dense.ow)) << "step " << t;
        }
        // A save or an edit after steps whose rows nobody read starts from the
        // trained weights; so does a direct rebuild of the copy, which has nothing to do.
        net.build_transposed_weights();
        if (finite) {
            const auto file = dir.file("trained.weights");
            ASSERT_TRUE(net.save_weights(file));
            NeuralNetwork loaded(c.nh, c.ni, 0.3f, 5u);
            ASSERT_TRUE(loaded.load_weights(file));
            ASSERT_EQ(bits_of(loaded.hidden_weights()), bits_of(dense.w));
        }
        // An edit through the mutable view after unread steps must apply to the trained rows, as
        // the same edit to DenseTrainer's copy shows.
        net.mutable_hidden_weights().back() += 1.0f;
        dense.w.back() += 1.0f;
        ASSERT_EQ(bits_of(net.hidden_weights()), bits_of(dense.w));
        ASSERT_EQ(bits_of(net.output_weights()), bits_of(dense.ow));
        if (!finite) continue;  // every output is NaN by now
        const std::vector<float> everything(size_t(c.ni), 0.5f);
        // All-0.5 inputs make every input count, and the result must equal that of a network built
        // fresh from the same weights.
        EXPECT_EQ(bits_of(net.forward(everything.data())), bits_of(copy_of(net)->forward(everything.data())));
    }
}

// The copy's step reports any weight it leaves that would make skipping a
// zero input inexact.
TEST(NeuralNetwork, ColumnStepReportsNegativeZeroAndNonFiniteWeights) {
    struct Case {
        float weight, step, value;
        bool plain;
    };
    const float tiny = std::numeric_limits<float>::denorm_min();
    // 3e38 + 3e38 exceeds the largest float, about 3.4e38, and becomes infinite; a NaN step leaves
    // a NaN.
    const Case cases[] = {{0.5f, 0.25f, 1.0f, true},       {-0.5f, 0.5f, 1.0f, true},  // exact 0 is +0
                          {-tiny, 0.5f, tiny, false},      // rounds to -0
                          {-0.0f, 0.0f, 1.0f, false},      // kept as it was
                          {3e38f, 3e38f, 1.0f, false},     {1.0f, NAN, 1.0f, false}};
    for (const Case& c : cases) {
        // The sixteen floats fill one 64-byte-aligned block.
        alignas(64) float column[16];
        alignas(64) float steps[16] = {};
        // Only lane 3 gets the case's weight and step; the other fifteen keep weight 1 with step
        // 0, so the result reflects lane 3 alone.
        std::fill(std::begin(column), std::end(column), 1.0f);
        column[3] = c.weight;
        steps[3] = c.step;
        const uint32_t index = 0;
        // One term, input index 0 with the case's value. The return is true only when no weight is
        // left -0 or non-finite.
        EXPECT_EQ(network_detail::step_columns(column, 16, steps, &index, &c.value, 1), c.plain)
            << c.weight << " " << c.step << " " << c.value;
    }
}
