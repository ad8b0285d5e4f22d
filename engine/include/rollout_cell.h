#pragma once
// A value that threads read and replace whole. A reader gets a reference that
// keeps what it read alive, so a writer never frees what a reader still uses;
// a replaced value goes when its last reader lets go of it.
//
// Reads and writes hold one process-wide lock for a pointer copy only. A
// process forked while another thread held it takes it over, and the value a
// cell holds is one word, so the child never sees half a write.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "fork_safety.h"

namespace orvane {

class CellLock {
public:
    CellLock() noexcept;
    ~CellLock();
    CellLock(const CellLock&) = delete;
    CellLock& operator=(const CellLock&) = delete;
};

template <class T>
class SharedCell {
public:
    SharedCell() = default;
    explicit SharedCell(std::shared_ptr<T> value) : box_(value ? new Box{std::move(value)} : nullptr) {}
    ~SharedCell() { delete box_.load(std::memory_order_relaxed); }
    SharedCell(const SharedCell&) = delete;
    SharedCell& operator=(const SharedCell&) = delete;

    std::shared_ptr<T> load() const {
        const CellLock lock;
        const Box* b = box_.load(std::memory_order_relaxed);
        return b ? b->value : nullptr;
    }

    void store(std::shared_ptr<T> value) {
        Box* fresh = value ? new Box{std::move(value)} : nullptr;
        Box* old;
        {
            const CellLock lock;
            old = box_.exchange(fresh, std::memory_order_relaxed);
        }
        delete old;  // outside the lock: the value it drops may be large
    }

    // Stores `value` if the cell still holds `expected`; false otherwise.
    bool replace(const std::shared_ptr<T>& expected, std::shared_ptr<T> value) {
        Box* fresh = value ? new Box{std::move(value)} : nullptr;
        Box* old;
        bool stored;
        {
            const CellLock lock;
            old = box_.load(std::memory_order_relaxed);
            stored = (old ? old->value.get() : nullptr) == expected.get();
            if (stored) box_.store(fresh, std::memory_order_relaxed);
        }
        delete (stored ? old : fresh);
        return stored;
    }

private:
    struct Box {
        std::shared_ptr<T> value;
    };
    std::atomic<Box*> box_{nullptr};
};

}  // namespace orvane
