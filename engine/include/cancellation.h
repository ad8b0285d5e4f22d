#pragma once
// Stopping a long call part-way. Each call that can be stopped owns a
// CancelToken; every thread working for the call (the caller, pool workers
// running its shares, threads it starts) sees that token as its current one
// and polls it between units of work: trials, games, candidates, rolls at a
// node. A poll that finds the call stopped throws CallInterrupted, so the
// call unwinds from there; whatever it drops is scratch of the call itself.
//
// A token also reports a stop when its parent does (a call made inside
// another stops with it) and when a linked condition holds (a rollout's own
// cancel flag), so every stop reaches the workers the same way.
//
// The thread that makes a call may carry a watch: a check (for instance for
// pending signals) run from that thread's polls and waits at most once per
// interval. When the check answers true the watch stops its token.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace orvane {

class CallInterrupted : public std::runtime_error {
public:
    CallInterrupted() : std::runtime_error("Call interrupted") {}
};

class CancelToken {
public:
    using Condition = bool (*)(const void* context);

    explicit CancelToken(const CancelToken* parent = nullptr, Condition condition = nullptr,
                         const void* context = nullptr) noexcept
        : parent_(parent), condition_(condition), context_(context) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Any thread. A late reader only finishes its current unit of work.
    void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const noexcept {
        for (const CancelToken* t = this; t; t = t->parent_) {
            if (t->stop_.load(std::memory_order_relaxed)) return true;
            if (t->condition_ && t->condition_(t->context_)) return true;
        }
        return false;
    }

private:
    std::atomic<bool> stop_{false};
    const CancelToken* parent_;
    Condition condition_;
    const void* context_;
};

// The token of the call the running thread works for; null outside any.
const CancelToken* current_cancel_token() noexcept;

// Makes `token` (null: none) the running thread's current token while it lives.
class CancelScope {
public:
    explicit CancelScope(const CancelToken* token) noexcept;
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelToken* previous_;
};

// Polls between two units of work; each also runs the thread's watch when due.
bool cancel_requested() noexcept;
void throw_if_cancelled();  // CallInterrupted when cancel_requested()

// Installed on the constructing thread for its lifetime (watches nest).
class CancelWatch {
public:
    using Check = std::function<bool()>;

    // A check that may block (on the interpreter lock, held by a busy Python
    // thread) stalls the work of the thread it runs on; `spaced_by_duration`
    // puts at least MAX_WAIT_SHARE_INVERSE times its last duration before the
    // next one, so waiting never takes more than a small share of the call.
    CancelWatch(CancelToken& token, Check check, std::chrono::milliseconds interval,
                bool spaced_by_duration = false);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // Runs the check once the interval has passed since the watch was made or
    // last ran it; after the check has answered true it never runs again.
    void tick() noexcept;
    std::chrono::milliseconds interval() const { return interval_; }

private:
    static constexpr int MAX_WAIT_SHARE_INVERSE = 20;

    CancelToken& token_;
    Check check_;
    std::chrono::milliseconds interval_;
    bool spaced_by_duration_;
    std::chrono::steady_clock::time_point due_;
    bool fired_ = false;
    CancelWatch* previous_;
};

// The running thread's watch; null when it carries none.
CancelWatch* current_cancel_watch() noexcept;

// cv.wait(lock, done), except that a thread carrying a watch wakes at the
// watch's interval to run it (with `lock` released).
template <class Done>
void wait_watching(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done) {
    CancelWatch* watch = current_cancel_watch();
    if (!watch) {
        cv.wait(lock, done);
        return;
    }
    while (!cv.wait_for(lock, watch->interval(), done)) {
        lock.unlock();
        watch->tick();
        lock.lock();
    }
}

}  // namespace orvane
