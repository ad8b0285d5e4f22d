#include "progress_bridge.h"

#include <utility>

namespace py = pybind11;

ProgressBridge::ProgressBridge(py::object progress, std::function<void()> cancel_hook)
    : progress_(std::move(progress)), cancel_hook_(std::move(cancel_hook)) {}

orvane::ProgressCallback ProgressBridge::callback() {
    if (progress_.is_none()) return {};
    return [this](int done, int total) { report(done, total); };
}

void ProgressBridge::report(int done, int total) {
    // A failed callable is never called again; later reports skip the lock.
    if (stopped()) return;
    py::gil_scoped_acquire gil;
    try {
        progress_(done, total);
    } catch (...) {
        // The engine sees a normal return and stops through the cancel flag.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        stop_.store(true, std::memory_order_release);
        if (cancel_hook_) cancel_hook_();
    }
}

void ProgressBridge::rethrow() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
    }
    std::rethrow_exception(error);
}
