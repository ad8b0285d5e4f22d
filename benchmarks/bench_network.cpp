// Single-thread throughput of the network passes over lists of candidate
// moves: every candidate through a full pass, and the first candidate through
// forward_save_base with the others through forward_from_base.
//
// Inputs: seeded random positions, each with a list of candidates made by
// moving two to four checkers, encoded in a 244-input layout (per side 24
// points x 4 units, bar, 3 borne-off units and 22 board features) like the
// extended contact encoding. Multiply-adds are counted as the pass performs
// them: one per hidden unit for each visited input, plus five per hidden unit
// for the output layer. The peak is measured with a tight loop of independent
// eight-wide fused multiply-adds.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "network.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

using namespace orvane;

namespace {

constexpr int N_INPUTS = 244;
constexpr int SIDE_BLOCK = 122;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Per side: points[1..24] hold that side's checkers counted from its own view.
struct Position {
    std::array<int, 26> own{};
    std::array<int, 26> opp{};
};

void encode_side(const std::array<int, 26>& side, const std::array<int, 26>& other, float* out) {
    int on_board = 0, pips = 0, blots = 0, made = 0, back = 0;
    for (int p = 1; p <= 24; ++p) {
        const int n = side[p];
        float* u = out + 4 * (p - 1);
        u[0] = n >= 1 ? 1.0f : 0.0f;
        u[1] = n >= 2 ? 1.0f : 0.0f;
        u[2] = n >= 3 ? 1.0f : 0.0f;
        u[3] = n > 3 ? (n - 3) / 2.0f : 0.0f;
        on_board += n;
        pips += n * p;
        blots += n == 1;
        made += n >= 2;
        if (p > 18) back += n;
    }
    on_board += side[25];
    pips += 25 * side[25];
    out[96] = side[25] / 2.0f;
    const int off = 15 - on_board;
    out[97] = std::min(off, 5) / 5.0f;
    out[98] = off > 5 ? std::min(off - 5, 5) / 5.0f : 0.0f;
    out[99] = off > 10 ? (off - 10) / 5.0f : 0.0f;
    // Board features: a few depend on the whole position, most on parts of it.
    int other_back = 0;
    for (int p = 1; p <= 6; ++p) other_back += other[25 - p];
    const float f[22] = {pips / 167.0f, blots / 15.0f, made / 12.0f, back / 15.0f, other_back / 15.0f,
                         side[6] > 1 ? 1.0f : 0.0f, side[7] > 1 ? 1.0f : 0.0f, side[18] / 15.0f};
    for (int k = 0; k < 22; ++k) {
        if (k < 8) {
            out[100 + k] = f[k];
        } else {
            // Local features: a window of points seen through a fixed mix.
            int s = 0;
            for (int p = k - 7; p <= k - 4; ++p) s += side[p] * ((p + k) % 3 - 1);
            out[100 + k] = s > 0 ? std::min(s, 6) / 6.0f : 0.0f;
        }
    }
}

void encode(const Position& pos, float* out) {
    std::fill(out, out + N_INPUTS, 0.0f);
    encode_side(pos.own, pos.opp, out);
    encode_side(pos.opp, pos.own, out + SIDE_BLOCK);
}

Position random_position(std::mt19937& gen) {
    Position pos;
    std::uniform_int_distribution<int> point(1, 24);
    for (int c = 0; c < 15; ++c) {
        int p = point(gen);
        while (pos.opp[25 - p] > 0) p = point(gen);
        ++pos.own[p];
    }
    for (int c = 0; c < 15; ++c) {
        int p = point(gen);
        while (pos.own[25 - p] > 0) p = point(gen);
        ++pos.opp[p];
    }
    return pos;
}

// A legal-looking play: two to four checkers move down the board; a move that
// lands on an opponent's blot sends it to the bar.
Position random_play(const Position& base, std::mt19937& gen) {
    Position pos = base;
    std::uniform_int_distribution<int> die(1, 6);
    const int moves = std::uniform_int_distribution<int>(2, 4)(gen);
    for (int m = 0; m < moves; ++m) {
        std::vector<int> from;
        for (int p = 2; p <= 24; ++p)
            if (pos.own[p] > 0) from.push_back(p);
        if (from.empty()) break;
        const int p = from[std::uniform_int_distribution<int>(0, int(from.size()) - 1)(gen)];
        const int to = std::max(1, p - die(gen));
        if (pos.opp[25 - to] > 1) continue;
        if (pos.opp[25 - to] == 1) {
            pos.opp[25 - to] = 0;
            ++pos.opp[25];
        }
        --pos.own[p];
        ++pos.own[to];
    }
    return pos;
}

struct CandidateList {
    std::vector<float> inputs;  // candidates x N_INPUTS
    int count = 0;
};

std::vector<CandidateList> make_lists(int positions, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<CandidateList> lists(positions);
    for (auto& list : lists) {
        const Position start = random_position(gen);
        list.count = std::uniform_int_distribution<int>(1, 40)(gen);
        list.inputs.resize(std::size_t(list.count) * N_INPUTS);
        for (int c = 0; c < list.count; ++c)
            encode(random_play(start, gen), list.inputs.data() + std::size_t(c) * N_INPUTS);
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
