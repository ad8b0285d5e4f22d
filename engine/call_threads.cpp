#include "call_threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cancellation.h"

namespace orvane {

void run_call_threads(int n, const std::function<void(int)>& body) {
    // A child of the call's token, so that a failed start stops only these threads.
    CancelToken group(current_cancel_token());
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::thread> threads;
    threads.reserve(size_t(n > 0 ? n : 0));
    std::exception_ptr start_failure;
    for (int k = 0; k < n; ++k) {
        try {
            threads.emplace_back([&, k] {
                {
                    CancelScope scope(&group);
                    body(k);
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
