#pragma once
// Children forked while another thread of the parent keeps working: whatever
// that thread held at the fork stays held in the child, with nobody to let go.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The address sanitizer's allocator keeps a lock a forked child can inherit
// taken; the thread sanitizer refuses threads after such a fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SKIP_FORKS_WITH_THREADS() \
    GTEST_SKIP() << "sanitizers do not support a child forked from a multi-threaded process"
#else
#define ORVANE_SKIP_FORKS_WITH_THREADS() (void)0
#endif

namespace orvane {

// Waits up to `seconds` for `pid`; kills it when it takes longer. Its exit
// status (128 when a signal ended it), or -1 when it hung.
inline int wait_or_kill(pid_t pid, int seconds) {
    for (int waited_ms = 0; waited_ms < seconds * 1000; ++waited_ms) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Forks up to `children` children while another thread runs `churn` over and
// over; each child runs `in_child` with five seconds to finish. The number of
// children that finished it, stopping at the first that did not.
inline int children_finishing(int children, const std::function<void()>& churn,
                              const std::function<bool()>& in_child) {
    std::atomic<bool> running{true};
    std::thread churner([&] {
        while (running.load(std::memory_order_relaxed)) churn();
    });
    int finished = 0;
    while (finished < children) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(5);  // a hang, not a slow machine
            bool ok = false;
            try {
                ok = in_child();
            } catch (...) {
            }
            _exit(ok ? 0 : 1);
        }
        if (pid < 0 || wait_or_kill(pid, 20) != 0) break;
        ++finished;
    }
    running.store(false);
    churner.join();
    return finished;
}

}  // namespace orvane
