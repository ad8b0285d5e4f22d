// 3-ply move choices of a five-network game-plan strategy (hidden 128) with the PubEval
// reply pre-filter, filter 8 candidates within 0.16, on one thread: the
// former dense PubEval score side by side with the current one, on the same
// decisions in one run, with the ratio and a check that both choose alike.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gameplan_strategy.h"
#include "multiply_strategy.h"
#include "network.h"
#include "pubeval.h"
#include "random_decisions.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// PubEval as it scored before: the dense 122-input vector, then the four-lane
// dot product over all of it.
class DensePubEval : public Strategy {
public:
    double evaluate(const Board& board, bool race) const override {
        const int a = player_borne_off(board);
        const int b = opponent_borne_off(board);
        if (a == CHECKERS_PER_SIDE) return b != 0 ? 1.0 : 2.0;
        if (b == CHECKERS_PER_SIDE) return a != 0 ? -1.0 : -2.0;
        double x[PUBEVAL_INPUTS];
        inputs_.compute_inputs(board, x);
        const double* w = race ? PUBEVAL_TESAURO_RACE.data() : PUBEVAL_TESAURO_CONTACT.data();
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int i = 0; i < 120; i += 4) {
            s0 += x[i] * w[i];
            s1 += x[i + 1] * w[i + 1];
            s2 += x[i + 2] * w[i + 2];
            s3 += x[i + 3] * w[i + 3];
        }
        return (s0 + s1) + (s2 + s3) + x[120] * w[120] + x[121] * w[121];
    }

private:
    PubEval inputs_{PubEval::TESAURO};
};

struct Run {
    double seconds = 0.0;
    std::vector<int> choices;
};

Run choose_all(const MultiPlyStrategy& search, const std::vector<bench::Decision>& decisions) {
    Run run;
    const auto t = Clock::now();
    for (const auto& d : decisions) run.choices.push_back(search.best_move_index(d.candidates, d.pre));
    run.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    search.clear_cache();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    MultiPlyStrategy former(five, 3, MOVE_FILTER_NORMAL, false, false, 0);
    MultiPlyStrategy current(five, 3, MOVE_FILTER_NORMAL, false, false, 0);
    former.set_prefilter(std::make_shared<DensePubEval>());
    current.set_prefilter(std::make_shared<PubEval>(PubEval::TESAURO));
    const auto decisions = bench::random_decisions(n, 77);

    // Alternating runs, best of each: the machine may be busy.
    double best_former = 1e9, best_current = 1e9;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        const Run a = choose_all(former, decisions);
        const Run b = choose_all(current, decisions);
        best_former = std::min(best_former, a.seconds);
        best_current = std::min(best_current, b.seconds);
        same = same && a.choices == b.choices;
    }
    std::printf("3-ply move choice (%d decisions, 1 thread): former %.1f ms, current %.1f ms each, ratio %.2fx, "
                "choices %s\n",
                n, 1e3 * best_former / n, 1e3 * best_current / n, best_former / best_current,
                same ? "identical" : "DIFFER");
    return 0;
}
