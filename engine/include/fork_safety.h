#pragma once
// What a process forked while other threads run can rely on. The child has
// only the thread that forked; whatever the others held at that instant stays
// held in the child's copy of memory, with nobody left to let go of it.

#include <atomic>
#include <cstdint>
#include <memory>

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

// The value `make` returns (a unique_ptr to it), made when first asked for and kept for the life of
// the process. Threads that ask at once may each make one; the first published
// is the one everybody gets, the others are dropped. Nothing waits: a child
// forked while a thread of its parent was making the value makes its own,
// where a function-local static's guard would block it for ever. `slot` must
// be a constant-initialised atomic (a namespace-scope or function-local static
// one has no guard of its own).
template <class T, class Make>
const T& made_once(std::atomic<const T*>& slot, Make make) {
    if (const T* value = slot.load(std::memory_order_acquire)) return *value;
    std::unique_ptr<const T> made = make();
    const T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *made.release();
    return *expected;
}

}  // namespace orvane
