// Per-thread table of cubeful node results, keyed by everything that decides
// them: position, cube states, depth, no-double flag, strategy identity, root
// network pin and deep pre-filter setting.

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "cubeful.h"
#include "cubeful_detail.h"

namespace orvane {

namespace {

constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
constexpr size_t TABLE_SIZE = 32768;
constexpr uint64_t TABLE_MASK = TABLE_SIZE - 1;
constexpr int PROBE = 4;

// Adds v to a golden-ratio constant and two shifts of h, so the same v gives a different mix at
// each position in a chain.
inline uint64_t mix(uint64_t h, uint64_t v) { return v + GOLDEN + (h << 12) + (h >> 4); }
inline void step(uint64_t& h, uint64_t v) { h ^= mix(h, v); }

// Zero-extends through uint32_t, so -1 becomes 0xFFFFFFFF rather than a 64-bit all-ones value.
inline uint64_t u32(int32_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); }
inline uint64_t sext(int64_t v) { return static_cast<uint64_t>(v); }

// 4096 x cube_x truncated to 32 bits; out-of-range and NaN values are pinned
// so that the conversion is always defined.
int32_t cube_x_bits(float cube_x) {
    const float scaled = 4096.0f * cube_x;
    if (std::isnan(scaled)) return 0;
    // Out-of-range float-to-int conversion is undefined, so these bounds are checked before the
    // cast.
    if (scaled >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (scaled <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

// Folds each field of every state in order, so the same states in a different order hash
// differently.
uint64_t fold_states(uint64_t h, const CubeInfo* states, int n) {
    for (int i = 0; i < n; ++i) {
        const CubeInfo& s = states[i];
        step(h, u32(s.cube_value));
        // The +3 shift keeps small negative enum values from folding in as huge zero-extended
        // numbers.
        step(h, sext(int64_t{static_cast<int32_t>(s.owner)} + 3));
        // Packs both away counts into one value. (2,5) gives 267 and (5,2) gives 657, so the two
        // sides stay distinct.
        step(h, uint64_t{static_cast<uint32_t>(s.away1) * 131u + static_cast<uint32_t>(s.away2)});
        // Each flag maps to two distinct nonzero values, so both false and true change the hash.
        step(h, s.is_crawford ? 7 : 11);
        step(h, s.jacoby ? 13 : 17);
        step(h, s.beaver ? 19 : 23);
        step(h, uint64_t{static_cast<uint32_t>(s.max_cube_value) + 29u});
        step(h, uint64_t{static_cast<uint32_t>(cube_x_bits(s.cube_x)) + 31u});
    }
    return h;
}

struct CubefulEvalEntry {
    uint64_t key;
    uint64_t cube_hash;
    Board board;
    int16_t depth;
    int16_t n;
    bool no_double;
    float values[detail::CUBEFUL_CACHE_MAX_STATES];
    Probs probs;
};

// The calling thread's table: allocated zeroed by the thread's first store,
// freed when the thread ends; `held` says whether anything was stored since
// the last wipe.
struct ThreadTable {
    std::unique_ptr<CubefulEvalEntry[]> entries;
    bool held = false;
};

ThreadTable& thread_table() {
    thread_local ThreadTable t;
    return t;
}

// The full board and the cube hash are compared, so a colliding key never returns another node's
// values.
bool same_node(const CubefulEvalEntry& e, const detail::CubefulCacheKey& k, const Board& board, int depth, int n,
               bool no_double) {
    return e.key == k.key && e.cube_hash == k.cube_hash && e.depth == depth && e.n == n &&
           e.no_double == no_double && e.board == board;
}

}  // namespace

uint64_t cube_state_fingerprint(const CubeInfo* states, int n) {
    // Empty or negative counts fold nothing.
    if (n <= 0) return FNV_BASIS;
    return fold_states(FNV_BASIS, states, n);
}

void clear_cubeful_eval_cache() {
    ThreadTable& t = thread_table();
    // `held` stays false until the first store, so this also skips a table that was never
    // allocated.
    if (!t.held) return;
    // Only keys are reset. Key 0 marks an empty slot, and a real key is never 0, so stale fields
    // are unreachable.
    for (size_t i = 0; i < TABLE_SIZE; ++i) t.entries[i].key = 0;
    t.held = false;
}

bool cubeful_eval_cache_allocated() { return thread_table().entries != nullptr; }

namespace detail {

CubefulCacheKey cubeful_cache_key(const Board& board, const CubeInfo* states, int n, int depth, bool no_double,
                                  int64_t identity, int root_pin, bool deep_prefilter, int64_t filter_identity,
                                  bool below_root) {
    // Seeds the hash with every search setting. A negative root_pin adds nothing, and the +1 keeps
    // pin 0 distinct from no pin.
    uint64_t h0 = FNV_BASIS ^ (deep_prefilter ? 0x6a09e667f3bcc909ULL : 0) ^
                  (deep_prefilter && below_root ? 0xa54ff53a5f1d36f1ULL : 0) ^
                  (static_cast<uint64_t>(identity) * GOLDEN) ^
                  (root_pin >= 0 ? (sext(root_pin) + 1) * 0xbb67ae8584caa73bULL : 0) ^
                  (static_cast<uint64_t>(filter_identity) * 0x3c6ef372fe94f82bULL);
    const uint64_t c = fold_states(h0, states, n);

    uint64_t bh = GOLDEN;
    // Each point is offset by 32 before the multiply, so small negative counts stay distinct.
    for (int32_t v : board) bh = (bh ^ uint64_t{static_cast<uint32_t>(v) + 32u}) * 0x100000001b3ULL;

    uint64_t k = bh;
    step(k, c);
    step(k, sext(depth) * 0x517cc1b727220a95ULL);
    step(k, sext(n) * 0x6c62272e07bb0142ULL);
    const uint64_t t = mix(k, no_double ? 0x2545f4914f6cdd1dULL : 0x9e6c63d0876a9ULL);
    // k ^ t is 0 only when t == k, so substituting 1 keeps every key nonzero.
    return {t == k ? 1 : k ^ t, c};
}

bool cubeful_cache_lookup(const CubefulCacheKey& k, const Board& board, int depth, int n, bool no_double,
                          float* values, Probs& probs) {
    const CubefulEvalEntry* t = thread_table().entries.get();
    if (!t) return false;
    for (int j = 0; j < PROBE; ++j) {
        // Scans PROBE consecutive slots from the home slot, wrapping through the mask, the same
        // window that store uses.
        const CubefulEvalEntry& e = t[(k.key + j) & TABLE_MASK];
        if (!same_node(e, k, board, depth, n, no_double)) continue;
        // Copies n values; n must not exceed CUBEFUL_CACHE_MAX_STATES.
        std::memcpy(values, e.values, sizeof(float) * static_cast<size_t>(n));
        probs = e.probs;
        return true;
    }
    return false;
}

void cubeful_cache_store(const CubefulCacheKey& k, const Board& board, int depth, int n, bool no_double,
                         const float* values, const Probs& probs) {
    ThreadTable& table = thread_table();
    // The () value-initializes every entry, so all keys start at 0, meaning empty.
    if (!table.entries) table.entries.reset(new CubefulEvalEntry[TABLE_SIZE]());
    table.held = true;
    CubefulEvalEntry* t = table.entries.get();
    // If none of the PROBE slots is empty or has the same key, the home slot is overwritten.
    CubefulEvalEntry* slot = &t[k.key & TABLE_MASK];
    for (int j = 0; j < PROBE; ++j) {
        CubefulEvalEntry& e = t[(k.key + j) & TABLE_MASK];
        if (e.key == 0 || e.key == k.key) {
            slot = &e;
            break;
        }
    }
    slot->key = k.key;
    slot->cube_hash = k.cube_hash;
    slot->board = board;
    // depth and n are narrowed to int16_t.
    slot->depth = static_cast<int16_t>(depth);
    slot->n = static_cast<int16_t>(n);
    slot->no_double = no_double;
    std::memcpy(slot->values, values, sizeof(float) * static_cast<size_t>(n));
    slot->probs = probs;
}

}  // namespace detail

}  // namespace orvane
