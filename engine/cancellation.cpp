#include "cancellation.h"

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

struct ThreadCall {
    const CancelToken* token = nullptr;
    CancelWatch* watch = nullptr;
};

ThreadCall& this_thread_call() noexcept {
    thread_local ThreadCall call;
    return call;
}

}  // namespace

const CancelToken* current_cancel_token() noexcept { return this_thread_call().token; }

CancelScope::CancelScope(const CancelToken* token) noexcept : previous_(this_thread_call().token) {
    this_thread_call().token = token;
}

CancelScope::~CancelScope() { this_thread_call().token = previous_; }

bool cancel_requested() noexcept {
    const ThreadCall& call = this_thread_call();
    if (call.watch) call.watch->tick();
    return call.token && call.token->stop_requested();
}

void throw_if_cancelled() {
    if (cancel_requested()) throw CallInterrupted();
}

CancelWatch::CancelWatch(CancelToken& token, Check check, std::chrono::milliseconds interval)
    : token_(token),
      check_(std::move(check)),
      interval_(interval),
      due_(std::chrono::steady_clock::now() + interval),
      previous_(this_thread_call().watch) {
    this_thread_call().watch = this;
}

CancelWatch::~CancelWatch() { this_thread_call().watch = previous_; }

void CancelWatch::tick() noexcept {
    if (fired_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return;
    bool stop;
    try {
        stop = check_();
    } catch (...) {
        // A check that cannot run cannot promise the call may go on.
        stop = true;
    }
    // A check that had to wait (for the interpreter lock, held by a busy
    // Python thread) stalls the work it runs on: space the checks out so
    // that waiting never takes more than a small share of the call.
    const auto spent = std::chrono::steady_clock::now() - now;
    due_ = now + std::max<std::chrono::steady_clock::duration>(interval_, spent * MAX_WAIT_SHARE_INVERSE);
    if (!stop) return;
    fired_ = true;
    token_.request_stop();
}

CancelWatch* current_cancel_watch() noexcept { return this_thread_call().watch; }

}  // namespace orvane
