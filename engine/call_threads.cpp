#include "call_threads.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cancellation.h"
#include "thread_cap.h"

namespace orvane {

void run_call_threads(int n, const std::function<void(int)>& body) {
    // A child of the call's token, so that a failed start stops only these threads.
    CancelToken group(current_cancel_token());
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    // More items than the cap allows share the threads, each taking the next
    // item: which items run together never changes what each computes.
    std::atomic<int> next_item{0};
    const int n_threads = capped_thread_count(n);
    std::vector<std::thread> threads;
    threads.reserve(size_t(n_threads > 0 ? n_threads : 0));
    std::exception_ptr start_failure;
    for (int t = 0; t < n_threads; ++t) {
        try {
            threads.emplace_back([&] {
                {
                    CancelScope scope(&group);
                    for (int k = next_item.fetch_add(1); k < n; k = next_item.fetch_add(1)) body(k);
                }
                std::lock_guard<std::mutex> lock(m);
                ++finished;
                cv.notify_one();
            });
        } catch (...) {
            start_failure = std::current_exception();
            group.request_stop();
            break;
        }
    }
    {
        std::unique_lock<std::mutex> lock(m);
        wait_watching(cv, lock, [&] { return finished == int(threads.size()); });
    }
    for (std::thread& t : threads) t.join();
    if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace orvane
