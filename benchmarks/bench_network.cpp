// Single-thread throughput of the network passes over lists of candidate
// moves: every candidate through a full pass, and the first candidate through
// forward_save_base with the others through forward_from_base.
//
// Inputs: the legal plays of seeded random positions, encoded with the
// 244-input extended contact encoding. Multiply-adds are counted as the pass performs
// them: one per hidden unit for each visited input, plus five per hidden unit
// for the output layer. The peak is measured with a tight loop of independent
// eight-wide fused multiply-adds.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "../tests/cpp/random_positions.h"
#include "encoding.h"
#include "moves.h"
#include "network.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

using namespace orvane;

namespace {

constexpr int N_INPUTS = EXTENDED_INPUTS;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct CandidateList {
    std::vector<float> inputs;  // candidates x N_INPUTS
    int count = 0;
};

// The legal plays of seeded random mid-game positions for random rolls,
// encoded with the extended contact encoding.
std::vector<CandidateList> make_lists(int positions, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> die(1, 6);
    std::vector<CandidateList> lists(positions);
    Boards plays;
    for (auto& list : lists) {
        const Board start = testing::random_position(gen, testing::PositionKind::MidGame);
        possible_boards(start, die(gen), die(gen), plays);
        list.count = int(plays.size());
        list.inputs.resize(plays.size() * N_INPUTS);
        for (std::size_t c = 0; c < plays.size(); ++c) {
            const ExtendedInputs x = compute_extended_contact_inputs(plays[c]);
            std::copy(x.begin(), x.end(), list.inputs.begin() + c * N_INPUTS);
        }
    }
    return lists;
}

struct Work {
    double evals = 0;
    double full_macs = 0;
    double incremental_macs = 0;
    double nonzero = 0;
    double differing = 0;
};

// What each pass visits, counted the way the passes count it.
Work count_work(const std::vector<CandidateList>& lists, int nh) {
    Work w;
    for (const auto& list : lists) {
        const float* first = list.inputs.data();
        for (int c = 0; c < list.count; ++c) {
            const float* x = list.inputs.data() + std::size_t(c) * N_INPUTS;
            int nz = 0, diff = 0;
            for (int i = 0; i < N_INPUTS; ++i) {
                nz += x[i] != 0.0f;
                diff += x[i] != first[i];
            }
            w.evals += 1;
            w.nonzero += nz;
            w.differing += c == 0 ? 0 : diff;
            w.full_macs += double(nz + 5) * nh;
            w.incremental_macs += double((c == 0 ? nz : diff) + 5) * nh;
        }
    }
    return w;
}

volatile float sink;

template <class Pass>
double time_passes(const std::vector<CandidateList>& lists, Pass pass) {
    int reps = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    do {
        float acc = 0;
        for (const auto& list : lists) acc += pass(list);
        sink = acc;
        ++reps;
        elapsed = seconds_since(t0);
    } while (elapsed < 0.6);
    return elapsed / reps;
}

double measured_fma_peak() {
#if defined(__AVX2__) && defined(__FMA__)
    constexpr int ACC = 12;
    __m256 acc[ACC];
    for (int k = 0; k < ACC; ++k) acc[k] = _mm256_set1_ps(0.001f * k);
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    const long iterations = 50'000'000;
    const auto t0 = Clock::now();
    for (long i = 0; i < iterations; ++i)
        for (int k = 0; k < ACC; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
    const double t = seconds_since(t0);
    float s = 0;
    for (int k = 0; k < ACC; ++k) {
        alignas(32) float v[8];
        _mm256_store_ps(v, acc[k]);
        s += v[0];
    }
    sink = s;
    return double(iterations) * ACC * 8 / t;
#else
    return 0.0;
#endif
}

}  // namespace

int main() {
    const double peak = measured_fma_peak();
    std::printf("FMA peak, one thread (measured, 12 independent 8-wide FMA chains): %.2f G multiply-adds/s\n",
                peak / 1e9);
    const auto lists = make_lists(400, 2024);
    const Work shape = count_work(lists, 1);
    std::printf("%d positions, %.0f candidates, %.1f per list; %.1f non-zero inputs per candidate, "
                "%.1f inputs differing from the first candidate\n",
                int(lists.size()), shape.evals, shape.evals / lists.size(), shape.nonzero / shape.evals,
                shape.differing / (shape.evals - lists.size()));
    std::printf("%-6s %-12s %14s %16s %10s\n", "hidden", "pass", "evals/s", "G mult-adds/s", "of peak");

    for (int nh : {80, 128, 250}) {
        const NeuralNetwork net(nh, N_INPUTS, 0.1f, 42);
        const Work work = count_work(lists, nh);
        std::vector<float> base_hidden(nh), base_inputs(N_INPUTS);

        const double full = time_passes(lists, [&](const CandidateList& list) {
            float s = 0;
            for (int c = 0; c < list.count; ++c) s += net.forward(list.inputs.data() + std::size_t(c) * N_INPUTS)[0];
            return s;
        });
        const double incremental = time_passes(lists, [&](const CandidateList& list) {
            float s = net.forward_save_base(list.inputs.data(), base_hidden.data(), base_inputs.data())[0];
            for (int c = 1; c < list.count; ++c)
                s += net.forward_from_base(list.inputs.data() + std::size_t(c) * N_INPUTS, base_hidden.data(),
                                           base_inputs.data())[0];
            return s;
        });

        const auto report = [&](const char* name, double seconds, double macs) {
            std::printf("%-6d %-12s %14.0f %16.2f %9.1f%%\n", nh, name, work.evals / seconds, macs / seconds / 1e9,
                        peak > 0 ? 100.0 * macs / seconds / peak : 0.0);
        };
        report("full", full, work.full_macs);
        report("incremental", incremental, work.incremental_macs);
    }
    return 0;
}
