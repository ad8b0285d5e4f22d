#pragma once
// Per-thread scratch leased by nesting level. A computation that can re-enter
// itself on the same thread (a search whose evaluator is itself a search)
// holds one level for as long as it runs; the computation it calls takes the
// next one, so neither overwrites lists the other is still reading. Levels
// are created on first use, reused afterwards and freed with the thread.

#include <cstddef>
#include <deque>

namespace orvane {

template <class Scratch>
class ScratchLease {
public:
    ScratchLease() {
        if (depth_ == levels_.size()) levels_.emplace_back();
        scratch_ = &levels_[depth_++];
    }
    ~ScratchLease() { --depth_; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() const { return *scratch_; }

private:
    static inline thread_local std::deque<Scratch> levels_;  // a deque keeps leased levels in place
    static inline thread_local std::size_t depth_ = 0;
    Scratch* scratch_;
};

}  // namespace orvane
