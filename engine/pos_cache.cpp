/*
 * Caches outcome probabilities per position at two levels: one table shared by rollout worker
 * threads, and one table private to each thread. The shared table is a fixed array of slots,
 * mapped lazily with mmap and published with an atomic pointer. Each shared slot's state moves
 * EMPTY, CLAIMED, COMPUTING, READY; a thread that lookup hands a CLAIMED slot must pass its result
 * to complete so that waiting threads can read it. The private tables live in a thread_local
 * vector and take no atomics. Both kinds of table store the key OR 1, so a zero key marks a free
 * entry, and both probe at most PROBE_LENGTH consecutive entries from an odd start index.
 */
#include "pos_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <thread>

#include "cubeful.h"
#include "multiply_strategy.h"

namespace orvane {

namespace {

// Golden-ratio constants of the boost-style hash combine steps.
constexpr uint64_t GOLDEN32 = 0x9e3779b9ULL;
constexpr uint64_t GOLDEN64 = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t FULL_DEPTH_SALT = 0x85ebca6bULL;
constexpr uint64_t ONE_PLY_REPLY_SALT = 0x27d4eb2fULL;
constexpr uint64_t PLIES_MIX = 0xbf58476d1ce4e5b9ULL;

// Each thread sees its own copy, set by set_shared_cache; null means the thread uses no shared
// table.
thread_local SharedPosCache* attached_shared_cache = nullptr;

bool slot_matches(const SharedPosCache::Slot& s, uint64_t stored_key, const Board& board) {
    // A full board comparison backs up the key, so two positions whose keys collide never read
    // each other's probabilities.
    return s.key == stored_key && s.reserved == 0 && s.board == board;
}

}  // namespace

// ---- Shared cache ----

constexpr size_t TABLE_BYTES = sizeof(SharedPosCache::Slot) * SharedPosCache::N_SLOTS;

// An all-zero slot is an empty one, so fresh pages need no writing.
static_assert(SharedPosCache::EMPTY == 0);

SharedPosCache::SharedPosCache() = default;

// release ignores a null table, so a cache that was never used or was just cleared unmaps nothing.
SharedPosCache::~SharedPosCache() { release(slots.table_.load(std::memory_order_acquire)); }

void SharedPosCache::release(Slot* table) {
    if (table) munmap(table, TABLE_BYTES);
}

// The fast path is one acquire load. Anonymous pages arrive zero-filled, which already reads as
// EMPTY in every slot.
SharedPosCache::Slot* SharedPosCache::table() {
    if (Slot* t = slots.table_.load(std::memory_order_acquire)) return t;
    void* p = mmap(nullptr, TABLE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    Slot* made = std::launder(static_cast<Slot*>(p));
    // Threads that meet an empty table at once each map one; the first to
    // publish wins and the others give theirs back untouched.
    Slot* expected = nullptr;
    // On failure, expected receives the table another thread published, and that table is returned
    // after this thread's own mapping is unmapped.
    if (slots.table_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    release(made);
    return expected;
}

// Returns HIT with out filled, CLAIMED with claim set to a slot the caller must complete, or
// GAVE_UP. claim is null in every case but CLAIMED.
SharedPosCache::Lookup SharedPosCache::lookup(uint64_t key, const Board& board, Probs& out, Slot*& claim) {
    claim = nullptr;
    Slot* const t = table();
    // Setting bit 0 keeps a stored key non-zero. Keys k and k|1 store alike, and the board
    // comparison tells their positions apart.
    const uint64_t stored_key = key | 1;
    const uint64_t first = (key & SLOT_MASK) | 1;
    for (int p = 0; p < PROBE_LENGTH; ++p) {
        Slot& s = t[(first + uint64_t(p)) & SLOT_MASK];
        int32_t st = s.state.load(std::memory_order_acquire);
        if (st == EMPTY) {
            // Only the thread that wins this CAS writes key and board. COMPUTING is stored with
            // release after those writes, so a reader that acquires COMPUTING or READY sees them
            // complete. On failure, st holds the state that won.
            if (s.state.compare_exchange_strong(st, CLAIMED, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                s.key = stored_key;
                s.reserved = 0;
                s.board = board;
                s.state.store(COMPUTING, std::memory_order_release);
                inserts.fetch_add(1, std::memory_order_relaxed);
                claim = &s;
                return Lookup::CLAIMED;
            }
            // Lost the race: judge the slot by the state that won it.
        }
        // A CLAIMED slot may not have its key and board written yet, so it is never read.
        if (st != COMPUTING && st != READY) continue;
        if (!slot_matches(s, stored_key, board)) continue;
        // The wait is bounded: after WAIT_YIELDS yields the caller gives up rather than block on
        // another thread's work.
        for (int y = 0; st == COMPUTING && y < WAIT_YIELDS; ++y) {
            std::this_thread::yield();
            st = s.state.load(std::memory_order_acquire);
        }
        if (st == READY && slot_matches(s, stored_key, board)) {
            out = s.probs;
            hits.fetch_add(1, std::memory_order_relaxed);
            return Lookup::HIT;
        }
        // A matching slot ends the probe whatever its outcome, and the caller then computes the
        // value itself.
        break;  // still being computed, or abandoned
    }
    give_ups.fetch_add(1, std::memory_order_relaxed);
    return Lookup::GAVE_UP;
}

// The probabilities are written before the release store of READY, so any reader that acquires
// READY sees them.
void SharedPosCache::complete(Slot* claim, const Probs& probs) {
    claim->probs = probs;
    claim->state.store(READY, std::memory_order_release);
}

// Like lookup, but publishes the probabilities at once. A matching slot, whether COMPUTING or
// READY, is left as it is. If PROBE_LENGTH slots are all held by other positions, the value is
// dropped.
void SharedPosCache::insert(uint64_t key, const Board& board, const Probs& probs) {
    Slot* const t = table();
    const uint64_t stored_key = key | 1;
    const uint64_t first = (key & SLOT_MASK) | 1;
    for (int p = 0; p < PROBE_LENGTH; ++p) {
        Slot& s = t[(first + uint64_t(p)) & SLOT_MASK];
        int32_t st = s.state.load(std::memory_order_acquire);
        if (st == EMPTY &&
            s.state.compare_exchange_strong(st, CLAIMED, std::memory_order_acq_rel, std::memory_order_acquire)) {
            s.key = stored_key;
            s.reserved = 0;
            s.board = board;
            s.probs = probs;
            s.state.store(READY, std::memory_order_release);
            inserts.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if ((st == COMPUTING || st == READY) && slot_matches(s, stored_key, board)) return;
    }
}

// The next table() call maps a fresh zeroed table.
void SharedPosCache::clear() {
    release(slots.table_.exchange(nullptr, std::memory_order_acq_rel));
    hits.store(0);
    give_ups.store(0);
    inserts.store(0);
}

// ---- Per-thread cache ----

std::atomic<int64_t> MultiPlyStrategy::PosCache::global_hits{0};
std::atomic<int64_t> MultiPlyStrategy::PosCache::global_misses{0};

MultiPlyStrategy::PosCache::PosCache() = default;

MultiPlyStrategy::PosCache::~PosCache() = default;

// A free entry ends the search. store fills the first free entry along the probe, and entries are
// only ever removed all together by clear.
const Probs* MultiPlyStrategy::PosCache::find(uint64_t key, const Board& board) const {
    if (entries.empty()) return nullptr;
    const uint64_t stored_key = key | 1;
    const uint64_t first = (key & ENTRY_MASK) | 1;
    for (int p = 0; p < PROBE_LENGTH; ++p) {
        const Entry& e = entries[(first + uint64_t(p)) & ENTRY_MASK];
        if (e.key == 0) return nullptr;
        if (e.key == stored_key && e.reserved == 0 && e.board == board) return &e.probs;
    }
    return nullptr;
}

void MultiPlyStrategy::PosCache::store(uint64_t key, const Board& board, const Probs& probs) {
    // The vector is allocated on the first store. Past WIPE_ABOVE entries the whole table is
    // wiped, not evicted entry by entry.
    if (entries.empty()) entries.resize(N_ENTRIES);
    if (count > WIPE_ABOVE) clear();
    const uint64_t stored_key = key | 1;
    const uint64_t first = (key & ENTRY_MASK) | 1;
    for (int p = 0; p < PROBE_LENGTH; ++p) {
        Entry& e = entries[(first + uint64_t(p)) & ENTRY_MASK];
        if (e.key == 0) {
            e.key = stored_key;
            e.reserved = 0;
            e.board = board;
            e.probs = probs;
            ++count;
            return;
        }
        // Storing the same position again overwrites its probabilities and leaves count unchanged.
        if (e.key == stored_key && e.reserved == 0 && e.board == board) {
            e.probs = probs;
            return;
        }
    }
}

void MultiPlyStrategy::PosCache::clear() {
    // Every filled entry was counted: none counted, none to empty.
    if (count == 0) return;
    std::fill(entries.begin(), entries.end(), Entry{});
    count = 0;
}

MultiPlyStrategy::PosCache& MultiPlyStrategy::get_cache() {
    // A function-local thread_local, so there is one cache per thread, built on that thread's
    // first call. clear_cache and cache_size touch only the calling thread's cache.
    thread_local PosCache cache;
    return cache;
}

void MultiPlyStrategy::set_shared_cache(SharedPosCache* cache) { attached_shared_cache = cache; }

SharedPosCache* MultiPlyStrategy::get_shared_cache() { return attached_shared_cache; }

// A boost-style combine over every cell in order, with negative counts sign-extended. For example,
// from h = 0 a first cell of 2 gives h = 2 + 0x9e3779b9 = 0x9e3779bb.
uint64_t MultiPlyStrategy::hash_board(const Board& board) {
    uint64_t h = 0;
    for (int32_t v : board) h ^= uint64_t(int64_t(v)) + GOLDEN32 + (h << 6) + (h >> 2);
    return h;
}

// Layers the board hash, the settings' cache_identity, the ply count and the reply mode, so that
// different evaluations of one board get different keys.
uint64_t MultiPlyStrategy::cache_key_for(const Settings& s, const Board& board, int plies) const {
    uint64_t h = hash_board(board);
    h ^= s.cache_identity + GOLDEN64 + (h << 6) + (h >> 2);
    // Entries keep the key OR 1, so depths must differ above bit 0: added
    // plainly, plies 2 and 3 often differ only there and would share entries.
    h ^= uint64_t(int64_t(plies)) * PLIES_MIX + GOLDEN32 + (h << 6) + (h >> 2);
    // The two salts separate the keys of the full-depth and one-ply reply modes.
    return h ^ (full_depth_opponent_ ? FULL_DEPTH_SALT : ONE_PLY_REPLY_SALT);
}

// Only the calling thread's PosCache is emptied, but the hit and miss counters shared by all
// threads are reset.
void MultiPlyStrategy::clear_cache() const {
    get_cache().clear();
    clear_cubeful_eval_cache();
    PosCache::global_hits.store(0);
    PosCache::global_misses.store(0);
}

// Counts only the calling thread's entries.
uint64_t MultiPlyStrategy::cache_size() const { return get_cache().count; }

int64_t MultiPlyStrategy::cache_hits() const { return PosCache::global_hits.load(); }

int64_t MultiPlyStrategy::cache_misses() const { return PosCache::global_misses.load(); }

}  // namespace orvane
