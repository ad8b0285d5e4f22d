#pragma once
// What a process forked while other threads run can rely on. The child has
// only the thread that forked; whatever the others held at that instant stays
// held in the child's copy of memory, with nobody left to let go of it.

#include <atomic>
#include <cstdint>

namespace orvane {

// Bumped in every forked child: state that threads of the parent were using
// when the process forked can be told apart by the number it was made under.
uint64_t fork_generation() noexcept;

// A lock for rarely contended sections that a forked child can always take.
// It records the generation of the process whose thread holds it; a child
// finding it held under another generation takes it over, since the holder
// was a thread of a process it was forked from and is not there.
// Waiters yield, then sleep a little: a holder may build for a while.
class ForkSafeLock {
public:
    ForkSafeLock() = default;
    ForkSafeLock(const ForkSafeLock&) = delete;
    ForkSafeLock& operator=(const ForkSafeLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

    // While held: whether this hold took the lock over from a thread of the
    // parent, so that what it guards may have been left half changed.
    bool took_over() const noexcept { return took_over_; }

private:
    std::atomic<uint64_t> holder_{0};  // 0: free; else the holder's fork_generation() + 1
    bool took_over_ = false;           // written by the holder only
};

}  // namespace orvane
