#pragma once
// Entry points of GPU-accelerated training. No GPU backend is built into this
// engine: the query answers no and the training call trains nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark.h"

namespace orvane {

// A prepared supervised training request. The arrays belong to the caller
// and stay valid for the call.
struct SupervisedTrainConfig {
    int32_t n_hidden = 120;
    int32_t n_inputs = 196;
    float alpha = 1.0f;
    int32_t epochs = 100;
    int32_t batch_size = 4096;
    uint32_t seed = 42;
    std::string weights_path;  // empty: fresh weights
    std::string save_path;     // empty: no file
    int32_t print_interval = 1;
    const float* inputs = nullptr;          // n_samples x n_inputs, row by row
    const float* targets = nullptr;         // n_samples x 5
    const float* sample_weights = nullptr;  // n_samples, or none
    int32_t n_samples = 0;
    const std::vector<BenchmarkScenario>* benchmark_scenarios = nullptr;
};

struct SupervisedTrainResult {
    double best_score = 1e9;
    int32_t best_epoch = -1;
    int32_t epochs_completed = 0;
    double total_seconds = 0.0;
    std::string weights_path;
    std::string best_weights_path;
};

bool cuda_available();

// Without a GPU backend: reads nothing, writes nothing, and returns the
// untouched result above (no epoch run, best score 1e9, no files).
SupervisedTrainResult cuda_supervised_train(const SupervisedTrainConfig& config);

}  // namespace orvane
