#include "gpu_training.h"

namespace orvane {

bool cuda_available() { return false; }

}  // namespace orvane
