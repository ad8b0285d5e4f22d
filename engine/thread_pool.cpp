#include "thread_pool.h"

#include <algorithm>
#include <cstdlib>

#include "cancellation.h"
#include "fork_safety.h"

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

// The process-wide pool, published once built. Building it is guarded by a
// lock a forked child takes over rather than a function-local static: a
// child forked while another thread of the parent was building it builds a
// pool of its own, where the static's guard would block it for ever.
std::atomic<MultiPlyThreadPool*> process_pool{nullptr};
ForkSafeLock building_pool;

void destroy_process_pool() { delete process_pool.load(std::memory_order_acquire); }

}  // namespace

MultiPlyThreadPool::MultiPlyThreadPool(int n) : n_threads(std::max(1, n)), made_in(fork_generation()) {
    workers.reserve(size_t(n_threads));
    for (int i = 0; i < n_threads; ++i) workers.emplace_back([this] { worker_loop(); });
}

MultiPlyThreadPool::~MultiPlyThreadPool() {
    if (in_forked_child()) {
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
    if (in_forked_child()) {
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
    const std::lock_guard<ForkSafeLock> lock(building_pool);
    MultiPlyThreadPool* pool = process_pool.load(std::memory_order_acquire);
    if (!pool) {
        pool = new MultiPlyThreadPool(int(std::max(1u, std::thread::hardware_concurrency())));
        process_pool.store(pool, std::memory_order_release);
        std::atexit(&destroy_process_pool);  // joins the workers at exit
    }
    return *pool;
}

void multipy_parallel_run(int n, const std::function<void()>& fn) {
    get_thread_pool().parallel_run(n, fn);
}

void multipy_parallel_for(int n_items, int n_threads, const std::function<void(int)>& fn) {
    get_thread_pool().parallel_for(n_items, n_threads, fn);
}

}  // namespace orvane
