// 2-ply evaluations and move choices per second of the N-ply strategy, with
// PubEval and a five-network game-plan strategy (hidden 128) at the leaves,
// on one thread and spread over every pool thread, with the speed-up.
// Caches help only with transpositions inside one measurement.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "network.h"
#include "pubeval.h"
#include "thread_pool.h"
#include "play.h"
#include "random_decisions.h"

using namespace orvane;
using bench::Decision;
using bench::random_decisions;

namespace {

// Runs work(i) for every decision, inline or over the pool; items per second.
template <class F>
double rate(const std::vector<Decision>& decisions, int threads, F work) {
    std::vector<long> sink(decisions.size());
    const auto t0 = std::chrono::steady_clock::now();
    multipy_parallel_for(int(decisions.size()), threads, [&](int i) { sink[size_t(i)] = work(decisions[size_t(i)]); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(decisions.size()) / s;
}

void measure(const std::string& name, const MultiPlyStrategy& search, int n_decisions, unsigned seed) {
    const int all = get_thread_pool().thread_count();
    auto eval = [&](const Decision& d) { return long(1e6 * search.evaluate_probs(d.candidates[0], d.pre)[0]); };
    auto choose = [&](const Decision& d) { return long(search.best_move_index(d.candidates, d.pre)); };
    // The same decisions on one thread and then on all: the serial run fills
    // only the calling thread's tables, which are cleared before the second.
    const std::vector<Decision> evals = random_decisions(n_decisions, seed);
    const std::vector<Decision> choices = random_decisions(n_decisions / 4, seed + 1);
    const double e1 = rate(evals, 1, eval);
    search.clear_cache();
    const double en = rate(evals, all, eval);
    const double m1 = rate(choices, 1, choose);
    search.clear_cache();
    const double mn = rate(choices, all, choose);
    std::printf("%-34s evaluations/s %9.0f (1 thread) %9.0f (%d threads) x%.2f\n", name.c_str(), e1, en, all,
                en / e1);
    std::printf("%-34s move choices/s %8.0f (1 thread) %9.0f (%d threads) x%.2f\n", "", m1, mn, all, mn / m1);
}

}  // namespace

int main() {
    std::printf("pool threads: %d\n", get_thread_pool().thread_count());
    {
        // Every thread's tables are allocated on first use; keep that out of the figures.
        auto warm = std::make_shared<PubEval>();
        MultiPlyStrategy a(warm, 2, MOVE_FILTER_TINY, false, false, 0);
        MultiPlyStrategy b(warm, warm, 2, MOVE_FILTER_TINY, false, false, 0);
        const int n = 4 * get_thread_pool().thread_count();
        rate(random_decisions(n, 1), n, [&](const Decision& d) {
            return long(a.evaluate(d.candidates[0], false) + b.evaluate(d.candidates[0], false));
        });
    }

    auto pubeval = std::make_shared<PubEval>();
    measure("PubEval 2-ply (dead-cube road)", MultiPlyStrategy(pubeval, 2, MOVE_FILTER_TINY, false, false, 0), 2000,
            101);
    measure("PubEval 2-ply (own recursion)",
            MultiPlyStrategy(pubeval, pubeval, 2, MOVE_FILTER_TINY, false, false, 0), 2000, 201);

    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    measure("five networks 2-ply (dead-cube road)", MultiPlyStrategy(five, 2, MOVE_FILTER_TINY, false, false, 0),
            400, 301);
    measure("five networks 2-ply (own recursion)",
            MultiPlyStrategy(five, pubeval, 2, MOVE_FILTER_TINY, false, false, 0), 400, 401);

    // One root spread over the pool: 3 plies, rolls of the root in parallel.
    MultiPlyStrategy deep(pubeval, pubeval, 3, MOVE_FILTER_TINY, false, true, 0);
    MultiPlyStrategy deep_serial(pubeval, pubeval, 3, MOVE_FILTER_TINY, false, false, 0);
    auto eval_deep = [](const MultiPlyStrategy& s) {
        return [&s](const Decision& d) { return long(1e6 * s.evaluate_probs(d.candidates[0], d.pre)[0]); };
    };
    const std::vector<Decision> roots = random_decisions(100, 501);
    const double d1 = rate(roots, 1, eval_deep(deep_serial));
    deep.clear_cache();
    const double dn = rate(roots, 1, eval_deep(deep));
    std::printf("%-34s evaluations/s %9.0f (serial)   %9.0f (rolls spread) x%.2f\n", "PubEval 3-ply (own recursion)",
                d1, dn, dn / d1);
    return 0;
}
