#pragma once
// The most threads a call may start of its own: a few per hardware thread
// keep every core busy, while a count typed by mistake (thousands) would only
// exhaust the process.

#include <algorithm>
#include <thread>

namespace orvane {

inline constexpr int THREADS_PER_HARDWARE_THREAD = 4;

// `requested` capped at THREADS_PER_HARDWARE_THREAD x the hardware threads
// (counted as 1 when unknown).
inline int capped_thread_count(int requested) {
    const int hardware = std::max(1, int(std::thread::hardware_concurrency()));
    return std::min(requested, THREADS_PER_HARDWARE_THREAD * hardware);
}

}  // namespace orvane
