#pragma once
// Long calls that Ctrl-C stops. The call runs on the calling thread as
// before; a watch on that thread takes the interpreter lock briefly at a short
// interval (from the call's polls and from its waits for workers) and lets
// Python run its signal handlers. When a handler raises (KeyboardInterrupt),
// the call's cancel token stops, every worker leaves at its next poll, and
// the call ends with the handler's exception once they have all returned.

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "cancellation.h"

class SignalWatch {
public:
    // Call with the interpreter lock held. Only the main thread runs signal
    // handlers, so elsewhere the watch checks nothing.
    SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Runs `run`; an exception raised by a signal handler meanwhile replaces
    // whatever `run` returned or threw. Call with the interpreter lock held.
    template <class Run>
    auto finish(Run&& run) -> decltype(run()) {
        try {
            if constexpr (std::is_void_v<decltype(run())>) {
                run();
                raise_pending();
            } else {
                auto result = run();
                raise_pending();
                return result;
            }
        } catch (...) {
            raise_pending();
            throw;
        }
    }

private:
    bool signalled();
    void raise_pending();

    orvane::CancelToken token_;
    orvane::CancelScope scope_;
    std::exception_ptr pending_;
    std::optional<orvane::CancelWatch> watch_;
};

// Runs fn() with the interpreter lock released, stoppable by Ctrl-C.
template <class Fn>
auto run_interruptible(Fn&& fn) -> decltype(fn()) {
    SignalWatch signals;
    return signals.finish([&]() -> decltype(fn()) {
        pybind11::gil_scoped_release release;
        return fn();
    });
}

// The same for a call that keeps the interpreter lock throughout.
template <class Fn>
auto run_interruptible_locked(Fn&& fn) -> decltype(fn()) {
    SignalWatch signals;
    return signals.finish(std::forward<Fn>(fn));
}
