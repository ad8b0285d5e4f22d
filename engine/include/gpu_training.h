#pragma once

namespace orvane {

// No GPU backend is built into this engine.
bool cuda_available();

}  // namespace orvane
