/*
 * Keeps per-thread cancellation state in one thread_local record holding the current token and
 * watch. CancelScope and CancelWatch install themselves on construction and restore the previous
 * value on destruction, so they nest and must end in reverse order. cancel_requested first lets
 * the current watch run its periodic check, which may stop the token, and then reads the token.
 */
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

CancelWatch::CancelWatch(CancelToken& token, Check check, std::chrono::milliseconds interval,
                         bool spaced_by_duration)
    : token_(token),
      check_(std::move(check)),
      interval_(interval),
      spaced_by_duration_(spaced_by_duration),
      due_(std::chrono::steady_clock::now() + interval),
      previous_(this_thread_call().watch) {
    this_thread_call().watch = this;
}

CancelWatch::~CancelWatch() { this_thread_call().watch = previous_; }

// The check runs at most once per interval and stops the token at most once; after firing, tick
// does nothing.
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
    due_ = now + interval_;
    // When spacing by duration, the next check also waits at least MAX_WAIT_SHARE_INVERSE times as
    // long as this check took, so slow checks run less often.
    if (spaced_by_duration_)
        due_ = std::max(due_, now + (std::chrono::steady_clock::now() - now) * MAX_WAIT_SHARE_INVERSE);
    if (!stop) return;
    fired_ = true;
    token_.request_stop();
}

CancelWatch* current_cancel_watch() noexcept { return this_thread_call().watch; }

}  // namespace orvane
