#pragma once
// The 3-ply move-choice workload shared by bench_three_ply and the former-code
// plugin: a five-network game-plan strategy (hidden 128) searched at 3 plies
// with the PubEval reply pre-filter, filter 8 candidates within 0.16, one
// thread, over seeded decisions. Written against the part of the API that the
// former code has too, so that both builds run the very same work.

#include <chrono>
#include <memory>
#include <vector>

#include "gameplan_strategy.h"
#include "multiply_strategy.h"
#include "network.h"
#include "pubeval.h"
#include "random_decisions.h"

namespace orvane::bench {

class ThreePlyWorkload {
public:
    explicit ThreePlyWorkload(int n_decisions) : decisions_(random_decisions(n_decisions, 77)) {
        std::shared_ptr<NeuralNetwork> nets[5];
        for (int k = 0; k < 5; ++k)
            nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
        auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
        search_ = std::make_unique<MultiPlyStrategy>(five, 3, MOVE_FILTER_NORMAL, false, false, 0);
#ifdef ORVANE_FORMER_API
        search_->prefilter = std::make_shared<PubEval>(PubEval::TESAURO);
#else
        search_->set_prefilter(std::make_shared<PubEval>(PubEval::TESAURO));
#endif
    }

    // Seconds for all decisions; `choices` receives the chosen indices. The
    // search's cache is cleared afterwards so that every run starts alike.
    double run(int* choices) const {
        const auto t = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < decisions_.size(); ++i)
            choices[i] = search_->best_move_index(decisions_[i].candidates, decisions_[i].pre);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        search_->clear_cache();
        return seconds;
    }

    int size() const { return static_cast<int>(decisions_.size()); }

private:
    std::vector<Decision> decisions_;
    std::unique_ptr<MultiPlyStrategy> search_;
};

}  // namespace orvane::bench
