#pragma once
// The process-wide worker pool. Work is handed over as a number of shares of
// one function; results go into storage the caller owns, indexed by share or
// item. A call returns only when every share has returned.
//
// A share may itself call the pool. A waiting caller first runs the shares of
// its own call that no worker has started yet, so nested calls finish even
// when every worker is busy waiting; it never runs another call's work, so
// thread-local state seen by a share is that of a thread working for the same
// call.
//
// Work functions should not throw. If one does, the call still waits for all
// of its shares and then rethrows the first exception on the calling thread.
//
// A process forked from one that has a pool inherits its state but none of its
// threads: the child's pool runs every share on the calling thread, in share
// order, and never touches the queue or the workers it inherited.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fork_safety.h"

namespace orvane {

class MultiPlyThreadPool {
public:
    explicit MultiPlyThreadPool(int n);
    ~MultiPlyThreadPool();
    MultiPlyThreadPool(const MultiPlyThreadPool&) = delete;
    MultiPlyThreadPool& operator=(const MultiPlyThreadPool&) = delete;

    int thread_count() const { return n_threads; }

    // Runs fn n times at once (n <= 1: once, inline).
    void parallel_run(int n, const std::function<void()>& fn) const;

    // Calls fn(i) once for every i in [0, n_items). With both counts above 1,
    // min(n_threads, n_items) shares run at once, each taking the next
    // unclaimed index until none is left, so items of uneven cost and a
    // preempted thread do not hold the others back; each share sees its
    // indices in increasing order. Otherwise the loop runs inline in order.
    template <class Fn>
    void parallel_for(int n_items, int n_threads, const Fn& fn) const {
        if (n_items > 1 && n_threads > 1) {
            struct Items {
                const Fn* fn;
                int n_items;
                // Its own cache line: every claim writes it, every call reads fn.
                alignas(64) std::atomic<int> next{0};
            } items{&fn, n_items};
            run_shares(n_threads < n_items ? n_threads : n_items, [](const void* ctx, int) {
                auto& st = *static_cast<Items*>(const_cast<void*>(ctx));
                for (int i = st.next.fetch_add(1, std::memory_order_relaxed); i < st.n_items;
                     i = st.next.fetch_add(1, std::memory_order_relaxed))
                    (*st.fn)(i);
            }, &items);
            return;
        }
        for (int i = 0; i < n_items; ++i) fn(i);
    }

private:
    struct Call;
    using Invoke = void (*)(const void* ctx, int share);

    void run_shares(int n, Invoke invoke, const void* ctx) const;
    void worker_loop();

    // In a child forked after the pool was made, the workers, the queue and
    // its lock and condition variable are copies of the parent's at some
    // instant (a worker may have held the lock; the condition variable may
    // count waiters that are not here): none of them is touched.
    bool in_forked_child() const { return fork_generation() != made_in; }

    int n_threads;
    uint64_t made_in;  // the fork generation of the process that made the pool
    std::vector<std::thread> workers;
    mutable std::mutex queue_mutex;
    mutable std::condition_variable queue_cv;
    mutable std::deque<std::shared_ptr<Call>> tasks;
    bool stop = false;
};

// The pool, created on first use with max(1, hardware threads) workers; it
// lives until the process ends.
MultiPlyThreadPool& get_thread_pool();

void multipy_parallel_run(int n, const std::function<void()>& fn);
void multipy_parallel_for(int n_items, int n_threads, const std::function<void(int)>& fn);

}  // namespace orvane
