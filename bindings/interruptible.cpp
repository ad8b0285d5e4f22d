#include "interruptible.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "registration.h"

namespace py = pybind11;

namespace {

// Signal handlers run within this long of the signal, plus one unit of work.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};

// Written at registration and, in a child process, right after the fork: the
// thread that forked is the child's only thread and becomes the one that runs
// signal handlers, whichever thread it was in the parent.
std::atomic<unsigned long> main_thread_ident{0};

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed); }

void forking_thread_is_main() { main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

}  // namespace

SignalWatch::SignalWatch() : token_(orvane::current_cancel_token()), scope_(&token_) {
    if (on_main_thread()) watch_.emplace(token_, [this] { return signalled(); }, SIGNAL_CHECK_INTERVAL, true);
}

bool SignalWatch::signalled() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    pending_ = std::make_exception_ptr(py::error_already_set());
    return true;
}

void SignalWatch::raise_pending() {
    if (!pending_) return;
    std::exception_ptr pending = std::move(pending_);
    pending_ = nullptr;
    std::rethrow_exception(pending);
}

void register_interruption(py::module_&) {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    ::pthread_atfork(nullptr, nullptr, forking_thread_is_main);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const orvane::CallInterrupted& e) {
            PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
        }
    });
}
