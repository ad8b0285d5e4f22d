/*
 * Without CUDA: reports it unavailable and trains nothing, returning a default result.
 */
#include "gpu_training.h"

namespace orvane {

bool cuda_available() { return false; }

SupervisedTrainResult cuda_supervised_train(const SupervisedTrainConfig&) { return SupervisedTrainResult{}; }

}  // namespace orvane
