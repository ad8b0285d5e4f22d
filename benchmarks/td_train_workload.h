#pragma once
// One td_train run timed in CPU seconds of the calling thread, shared by
// bench_td_train and the former-code plugin: written against the part of the
// API that the former code has too, so that both builds run the very same work.

#include <time.h>

#include <string>

#include "training.h"

namespace orvane::bench {

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Trains from scratch with checkpoints only at the start and the end, writing
// `dir`/`name`.weights; training runs on the calling thread alone.
inline double td_train_cpu_seconds(int n_games, int n_hidden, unsigned seed, const std::string& dir,
                                   const std::string& name) {
    TDTrainConfig config;
    config.n_games = n_games;
    config.n_hidden = n_hidden;
    config.seed = seed;
    config.benchmark_interval = n_games;
    config.models_dir = dir;
    config.model_name = name;
    const double t = thread_cpu_seconds();
    td_train(config);
    return thread_cpu_seconds() - t;
}

}  // namespace orvane::bench
