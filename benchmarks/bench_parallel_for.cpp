// Items of uneven cost over every pool thread: 1-ply checker plays of seeded
// game positions (a handful to hundreds of legal plays each, as in a batch
// analysis) and 2-ply evaluations of them. The former fixed stripes (thread k
// took items k, k + w, ...) and the current shared counter run side by side,
// alternating, on the same items; each is also timed against one thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gameplan_strategy.h"
#include "multiply_strategy.h"
#include "network.h"
#include "random_decisions.h"
#include "thread_pool.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// The former parallel_for: fixed stripes decided before any work starts.
template <class Fn>
void striped_for(int n_items, int n_threads, const Fn& fn) {
    const int w = std::min(n_threads, n_items);
    std::atomic<int> next_stripe{0};
    multipy_parallel_run(w, [&] {
        for (int i = next_stripe.fetch_add(1); i < n_items; i += w) fn(i);
    });
}

template <class Run>
double seconds(Run run) {
    const auto t = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t).count();
}

template <class Item>
void compare(const char* what, int n_items, int rounds, const Item& item) {
    const int all = get_thread_pool().thread_count();
    double one = 1e9, striped = 1e9, counted = 1e9;
    for (int r = 0; r < rounds; ++r) {
        one = std::min(one, seconds([&] { for (int i = 0; i < n_items; ++i) item(i); }));
        striped = std::min(striped, seconds([&] { striped_for(n_items, all, item); }));
        counted = std::min(counted, seconds([&] { get_thread_pool().parallel_for(n_items, all, item); }));
    }
    std::printf("%-30s 1 thread %7.1f ms | %d threads: stripes %7.1f ms (x%.2f), counter %7.1f ms (x%.2f) | "
                "counter/stripes %.2fx\n",
                what, 1e3 * one, all, 1e3 * striped, one / striped, 1e3 * counted, one / counted, striped / counted);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    const auto decisions = bench::random_decisions(3000, 5);

    std::vector<double> equities(512);
    std::vector<int> chosen(decisions.size());
    compare("1-ply checker plays", int(decisions.size()), rounds, [&](int i) {
        const auto& d = decisions[size_t(i)];
        thread_local std::vector<double> e;
        e.resize(d.candidates.size());
        chosen[size_t(i)] = five->batch_evaluate_candidates_equity(d.candidates, d.pre, e.data());
    });

    // The search's own recursion with its position cache off, so that every
    // run does the same work whichever thread met a position first.
    MultiPlyStrategy two(five, five, 2, MOVE_FILTER_TINY, false, false, 0);
    two.set_cache_enabled(false);
    std::vector<Probs> probs(200);
    compare("2-ply evaluations", int(probs.size()), rounds, [&](int i) {
        const auto& d = decisions[size_t(i)];
        probs[size_t(i)] = two.evaluate_probs(d.candidates[0], d.pre);
    });
    return 0;
}
