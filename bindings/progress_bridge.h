#pragma once
// Carries a Python progress callable into a rollout as a plain progress
// function. A callable that raises cancels the rollout through the hook; its
// exception is kept so that the Python call ends with it.

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

#include "rollout.h"

class ProgressBridge {
public:
    // `progress` may be None: the rollout then gets no progress function.
    ProgressBridge(pybind11::object progress, std::function<void()> cancel_hook);
    ProgressBridge(const ProgressBridge&) = delete;
    ProgressBridge& operator=(const ProgressBridge&) = delete;

    // The function handed to the engine; it refers to this bridge, which must
    // outlive the engine call.
    orvane::ProgressCallback callback();

    // True once the callable has failed.
    bool stopped() const { return stop_.load(std::memory_order_acquire); }

    // Throws the callable's first exception. Call with the interpreter lock
    // held, and only when stopped().
    [[noreturn]] void rethrow();

private:
    void report(int done, int total);

    pybind11::object progress_;
    std::function<void()> cancel_hook_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // taken only under the interpreter lock
    std::exception_ptr error_;
};
