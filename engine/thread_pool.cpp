#include "thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "cancellation.h"

namespace orvane {

// One parallel call. Queued entries and the caller share it; a share is
// claimed by taking the next index, so each share runs exactly once whoever
// takes it, and entries that find nothing left to claim are no-ops. It lives
// until the last queued entry referring to it has been taken.
struct MultiPlyThreadPool::Call {
    Call(Invoke inv, const void* c, int shares) : invoke(inv), ctx(c), n(shares) {}

    Invoke invoke;
    const void* ctx;
    int n;
    std::atomic<int> next{1};  // share 0 belongs to the caller
    std::atomic<int> done{0};
    std::mutex m;
    std::condition_variable cv;
    std::exception_ptr error;  // guarded by m
    // Shares work for the call of the thread that made it, whoever runs them.
    const CancelToken* token = current_cancel_token();

    // Claims and runs one share not yet started; false when none is left.
    bool run_one() {
        int k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= n) return false;
        run(k);
        return true;
    }

    void run(int k) {
        std::exception_ptr failure;
        try {
            CancelScope scope(token);
            invoke(ctx, k);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        if (failure && !error) error = failure;
        if (done.fetch_add(1) + 1 == n) cv.notify_one();
    }
};

namespace {

// The pools of this process; a forked child finds them here.
std::mutex live_pools_mutex;
std::vector<MultiPlyThreadPool*> live_pools;

// The process-wide pool, published once built. Building it is guarded by a
// flag rather than a function-local static: a child forked while another
// thread of the parent was building it finds the flag free again and builds
// a pool of its own, where the static's guard would block it for ever.
std::atomic<MultiPlyThreadPool*> process_pool{nullptr};
std::atomic<bool> building_pool{false};

void destroy_process_pool() { delete process_pool.load(std::memory_order_acquire); }

}  // namespace

// Runs in the child right after fork, while it has one thread. The workers
// and their queued calls stayed with the parent; the locks and the condition
// variable are copies of the parent's at some instant (a worker may have held
// the lock; the condition variable may still count waiting workers, so that
// notifying it would block forever). With no other thread to disturb, they
// are made anew, and the pool runs its shares inline from now on.
void MultiPlyThreadPool::forget_workers_in_child() {
    building_pool.store(false, std::memory_order_relaxed);
    new (&live_pools_mutex) std::mutex();
    for (MultiPlyThreadPool* pool : live_pools) {
        pool->forked_child = true;
        new (&pool->queue_mutex) std::mutex();
        new (&pool->queue_cv) std::condition_variable();
    }
}

// Registered when the library is loaded, before any pool exists.
const bool MultiPlyThreadPool::fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, &MultiPlyThreadPool::forget_workers_in_child);
    return true;
}();

MultiPlyThreadPool::MultiPlyThreadPool(int n) : n_threads(std::max(1, n)) {
    (void)fork_handler_registered;
    {
        std::lock_guard<std::mutex> lock(live_pools_mutex);
        live_pools.push_back(this);
    }
    workers.reserve(size_t(n_threads));
    for (int i = 0; i < n_threads; ++i) workers.emplace_back([this] { worker_loop(); });
}

MultiPlyThreadPool::~MultiPlyThreadPool() {
    {
        std::lock_guard<std::mutex> lock(live_pools_mutex);
        live_pools.erase(std::find(live_pools.begin(), live_pools.end(), this));
    }
    if (forked_child) {
        // Nothing to join: the handles name the parent's threads and must never
        // be destroyed as joinable; the queued calls are the parent's, with
        // waiters that do not exist here. Both are left as they are.
        new std::vector<std::thread>(std::move(workers));
        new std::deque<std::shared_ptr<Call>>(std::move(tasks));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        stop = true;
    }
    queue_cv.notify_all();
    for (auto& w : workers) w.join();
}

void MultiPlyThreadPool::worker_loop() {
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            queue_cv.wait(lock, [this] { return stop || !tasks.empty(); });
            if (tasks.empty()) return;  // stopping, and the queue is drained
            call = std::move(tasks.front());
            tasks.pop_front();
        }
        call->run_one();
    }
}

void MultiPlyThreadPool::run_shares(int n, Invoke invoke, const void* ctx) const {
    if (n <= 1) {
        invoke(ctx, 0);
        return;
    }
    auto call = std::make_shared<Call>(invoke, ctx, n);
    if (forked_child) {
        for (int k = 0; k < n; ++k) call->run(k);
        if (call->error) std::rethrow_exception(call->error);
        return;
    }
    for (int k = 1; k < n; ++k) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            tasks.push_back(call);
        }
        queue_cv.notify_one();
    }
    call->run(0);
    // Help with this call's own unstarted shares rather than block on them:
    // with every worker waiting in a nested call, nobody else would run them.
    while (call->run_one()) {
    }
    {
        std::unique_lock<std::mutex> lock(call->m);
        wait_watching(call->cv, lock, [&] { return call->done.load() == n; });
    }
    if (call->error) std::rethrow_exception(call->error);
}

void MultiPlyThreadPool::parallel_run(int n, const std::function<void()>& fn) const {
    run_shares(n, [](const void* ctx, int) { (*static_cast<const std::function<void()>*>(ctx))(); },
               &fn);
}

MultiPlyThreadPool& get_thread_pool() {
    if (MultiPlyThreadPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
    while (building_pool.exchange(true, std::memory_order_acquire)) {
        while (building_pool.load(std::memory_order_relaxed)) sched_yield();
    }
    MultiPlyThreadPool* pool = process_pool.load(std::memory_order_acquire);
    if (!pool) {
        pool = new MultiPlyThreadPool(int(std::max(1u, std::thread::hardware_concurrency())));
        process_pool.store(pool, std::memory_order_release);
        std::atexit(&destroy_process_pool);  // joins the workers at exit
    }
    building_pool.store(false, std::memory_order_release);
    return *pool;
}

void multipy_parallel_run(int n, const std::function<void()>& fn) {
    get_thread_pool().parallel_run(n, fn);
}

void multipy_parallel_for(int n_items, int n_threads, const std::function<void(int)>& fn) {
    get_thread_pool().parallel_for(n_items, n_threads, fn);
}

}  // namespace orvane
