#pragma once
// Position cache shared by the worker threads of one rollout: a node that one
// thread has evaluated, or is evaluating, can be used by the others.
//
// Slot protocol: a slot is taken only by the thread whose compare-and-swap
// moves `state` from EMPTY to CLAIMED; that thread alone writes its fields,
// then publishes them with a release store of COMPUTING (key and board known)
// or READY (result known). Readers load `state` with acquire semantics before
// reading fields. Only `clear`, run while no thread is attached, returns slots
// to EMPTY.
//
// The slot table (288 MiB) is mapped by the first lookup or insert, as pages
// the system hands out zeroed when first touched: a rollout whose trials
// never search deeper than 1 ply never pays for it, and the first one that
// does pays page by page as its workers go, not in one stretch before them.
// No lock is taken to make it, so a process forked at any moment finds it
// either made or not.

#include <atomic>
#include <cstdint>

#include "board.h"
#include "probs.h"

namespace orvane {

class SharedPosCache {
public:
    enum SlotState : int32_t { EMPTY = 0, CLAIMED = 1, COMPUTING = 2, READY = 3 };

    struct Slot {
        std::atomic<int32_t> state{EMPTY};
        uint64_t key = 0;  // node key OR 1
        int32_t reserved = 0;
        Board board{};
        Probs probs{};
    };

    static constexpr uint64_t N_SLOTS = uint64_t{1} << 21;
    static constexpr uint64_t SLOT_MASK = N_SLOTS - 1;
    static constexpr int PROBE_LENGTH = 8;
    static constexpr int WAIT_YIELDS = 256;
    // Owners clear the table before a rollout once inserts pass this (3/4 full).
    static constexpr uint64_t CLEAR_THRESHOLD = 1572863;

    enum class Lookup { HIT, CLAIMED, GAVE_UP };

    SharedPosCache();
    ~SharedPosCache();
    SharedPosCache(const SharedPosCache&) = delete;
    SharedPosCache& operator=(const SharedPosCache&) = delete;

    // The slots by index, once the table exists.
    class Slots {
    public:
        Slot& operator[](uint64_t i) const { return table_.load(std::memory_order_acquire)[i]; }

    private:
        friend class SharedPosCache;
        std::atomic<Slot*> table_{nullptr};
    };
    Slots slots;
    // Bumped by every lookup: kept off the line of `slots`, which every lookup reads.
    alignas(64) std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> give_ups{0};
    std::atomic<uint64_t> inserts{0};

    // Looks for the node. HIT: `out` holds the result. CLAIMED: `claim` is a
    // slot published as being computed by the caller, who must complete it.
    // GAVE_UP: compute privately.
    Lookup lookup(uint64_t key, const Board& board, Probs& out, Slot*& claim);
    // Writes the result of a claimed slot and marks it ready.
    static void complete(Slot* claim, const Probs& probs);
    // Inserts a privately computed node unless it is already present or its
    // probe run is full.
    void insert(uint64_t key, const Board& board, const Probs& probs);
    // Empties every slot and zeroes the counters by giving the table back to
    // the system: the cost is that of the pages used, not of the table. No
    // thread may be attached.
    void clear();
    bool allocated() const { return slots.table_.load(std::memory_order_acquire) != nullptr; }

private:
    // The slot table, mapping it on first use; safe from many threads.
    Slot* table();
    static void release(Slot* table);
};

}  // namespace orvane
