#pragma once
// N-ply search: evaluates positions and chooses moves by looking N plies ahead
// over the 21 distinct rolls, with a base strategy at the leaves.
//
// Cubeless evaluation takes one of two roads: the search's own recursion
// (per-thread and shared position caches, reply pre-filter, optional
// full-depth opponent search) when a filter strategy is set or the opponent is
// searched at full depth; otherwise the cubeful recursion run with a cube that
// can never be turned.
//
// The search operations are const and run from many threads at once; the
// setters may run meanwhile: each search works on the settings it found when
// it started.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "board.h"
#include "cube.h"
#include "fork_safety.h"
#include "move_filter.h"
#include "pos_cache.h"
#include "probs.h"
#include "strategy.h"

namespace orvane {

class BearoffDB;

class MultiPlyStrategy : public Strategy {
public:
    struct DiceRoll {
        int die1;
        int die2;
        int weight;
    };
    // Doubles first, then the 15 non-doubles; weights sum to 36. Every search
    // visits the rolls in this order.
    static const std::array<DiceRoll, 21> ALL_ROLLS;

    // Per-thread table of searched nodes, keyed by position, strategy and depth.
    // Its 34 MiB are allocated by the thread's first store, so threads that
    // never search deeper than 1 ply never hold them.
    struct PosCache {
        struct Entry {
            uint64_t key = 0;  // node key OR 1; 0: empty
            int32_t reserved = 0;
            Board board{};
            Probs probs{};
        };
        static constexpr uint64_t N_ENTRIES = uint64_t{1} << 18;
        static constexpr uint64_t ENTRY_MASK = N_ENTRIES - 1;
        static constexpr int PROBE_LENGTH = 8;
        static constexpr uint64_t WIPE_ABOVE = 196607;  // three quarters of the table

        PosCache();
        ~PosCache();
        PosCache(const PosCache&) = delete;
        PosCache& operator=(const PosCache&) = delete;

        // The stored result of the node, or null.
        const Probs* find(uint64_t key, const Board& board) const;
        // Stores into the first empty or matching entry of the probe run;
        // wipes the whole table first once it is three quarters full.
        void store(uint64_t key, const Board& board, const Probs& probs);
        void clear();

        std::vector<Entry> entries;  // empty until the first store
        uint64_t count = 0;  // entries written into empty places since the last wipe

        static std::atomic<int64_t> global_hits;
        static std::atomic<int64_t> global_misses;
    };

    // What a search reads of the strategy's settings. A setter publishes a new
    // snapshot; a search takes one when it starts and keeps it to its end, so
    // a setter running meanwhile on another thread never mixes two settings
    // into one result, and the search's hot path takes no lock.
    struct Settings {
        std::shared_ptr<Strategy> base;             // wrapped in a BearoffStrategy while a database is attached
        std::shared_ptr<Strategy> filter_strategy;  // likewise
        std::shared_ptr<Strategy> prefilter;        // reply pre-filter of the own recursion (a PubEval in practice)
        const BearoffDB* bearoff_db = nullptr;
        std::shared_ptr<const BearoffDB> bearoff_owner;  // keeps an attached database alive, when given shared
        uint64_t bearoff_generation = 0;  // unique per attachment, 0 while none is attached
        uint64_t bearoff_content = 0;     // the database's contents these settings were made for
        // What the base, the filter strategy and the pre-filter answered as their
        // identities when these settings were made: the search's own results
        // follow theirs.
        std::array<int64_t, 3> evaluator_identities{};
        int prefilter_threshold = 20;
        int prefilter_keep = 15;
        bool cache_enabled = true;
        uint64_t cache_identity = 0;  // mixed into position-cache keys: changes with what a search computes
        int64_t eval_identity = 0;    // the strategy's evaluation identity while these settings are in force
    };

    // Deepest search that can finish: the cubeful recursion holds one state
    // times 2^(plies - 1) in 64 places, and the own recursion gets the same
    // bound. Deeper requests are refused before any evaluation.
    static constexpr int MAX_PLIES = 7;

    MultiPlyStrategy(std::shared_ptr<Strategy> base, int n_plies, MoveFilter filter,
                     bool full_depth_opponent, bool parallel_evaluate, int parallel_threads);
    MultiPlyStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter_strategy,
                     int n_plies, MoveFilter filter, bool full_depth_opponent, bool parallel_evaluate,
                     int parallel_threads);
    ~MultiPlyStrategy() override;

    // Exact bear-off probabilities inside the search: wraps the base and the
    // filter strategy in a BearoffStrategy unless they already are one; null
    // detaches, giving back the plain strategies. A database given by plain
    // pointer must outlive its use; one given shared is kept alive while it is
    // attached and while searches that started with it run.
    void set_bearoff_db(const BearoffDB* db);
    void set_bearoff_db(std::shared_ptr<const BearoffDB> db);
    const BearoffDB* bearoff_db() const { return settings()->bearoff_db; }

    int parallel_thread_count(int plies) const;
    void set_prefilter_params(int threshold, int keep);
    void set_prefilter(std::shared_ptr<Strategy> prefilter);
    void set_cache_enabled(bool enabled);
    bool cache_enabled() const { return settings()->cache_enabled; }
    int n_plies() const { return n_plies_; }
    const MoveFilter& filter() const { return filter_; }
    const std::vector<MoveFilterStep>& filter_chain() const { return filter_chain_; }
    bool full_depth_opponent() const { return full_depth_opponent_; }
    bool parallel_evaluate() const { return parallel_evaluate_; }
    int parallel_threads() const { return parallel_threads_; }
    int prefilter_threshold() const { return settings()->prefilter_threshold; }
    int prefilter_keep() const { return settings()->prefilter_keep; }
    std::shared_ptr<Strategy> base() const { return settings()->base; }
    std::shared_ptr<Strategy> filter_strategy() const { return settings()->filter_strategy; }
    std::shared_ptr<Strategy> prefilter() const { return settings()->prefilter; }

    // Published settings with the count of their holders.
    struct SettingsNode {
        explicit SettingsNode(const Settings& s) : settings(s) {}
        Settings settings;
        // Holders counted on the node itself, plus PUBLISHED while it is
        // current (see acquire and release).
        mutable std::atomic<int64_t> holds{PUBLISHED};
        // Far above any number of searches the word can count, so that
        // searches leaving before their setter has moved them here never bring
        // the count to zero while the node is in use.
        static constexpr int64_t PUBLISHED = int64_t{1} << 32;
    };

    // A search's hold on the settings it started with: they stay alive and
    // unchanged while it is held, whatever setters run meanwhile.
    class Snapshot {
    public:
        explicit Snapshot(const MultiPlyStrategy& owner);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
        const Settings& operator*() const { return node_->settings; }
        const Settings* operator->() const { return &node_->settings; }
        const SettingsNode* node() const { return node_; }

    private:
        const MultiPlyStrategy& owner_;
        const SettingsNode* node_;
        bool counted_;  // false on a pinned copy, whose settings live as long as it does
    };
    Snapshot settings() const { return Snapshot(*this); }

    // A copy of this search that keeps the settings in force now for its whole
    // life and reports the identity they had: a computation that calls the
    // search many times, on any thread, sees one set of settings. Takes no
    // settings of its own.
    std::shared_ptr<MultiPlyStrategy> pinned() const;

    // The identity of the settings in force: renewed by every setter that
    // changes what the search computes.
    int64_t eval_identity() const override;

    // Caches. The per-thread table and the shared-cache attachment belong to
    // the calling thread; clear_cache touches only the calling thread's tables.
    static PosCache& get_cache();
    static void set_shared_cache(SharedPosCache* cache);
    static SharedPosCache* get_shared_cache();
    static uint64_t hash_board(const Board& board);
    uint64_t cache_key_for(const Board& board, int plies) const;
    void clear_cache() const;
    uint64_t cache_size() const;
    int64_t cache_hits() const;
    int64_t cache_misses() const;

    double evaluate(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, const Board& pre_move_board) const override;

    int best_move_index(const Boards& candidates, bool race) const override;
    int best_move_index(const Boards& candidates, const Board& pre_move_board) const override;
    int best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                const CubeInfo& cube, float cube_x) const override;
    void best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                       const CubeInfo* cubes, int n_cubes, float cube_x,
                                       int* out_indices) const override;

    // Chooses the road of the cubeless N-ply evaluation.
    Probs evaluate_probs_nply(const Board& board, const Board& pre_move_board, int plies) const;
    // The search's own recursion; `parallel` lets this node spread its rolls.
    Probs evaluate_probs_nply_impl(const Board& board, const Board& pre_move_board, int plies,
                                   bool parallel) const;
    // Through the cubeful recursion with a dead cube.
    Probs cubeless_tree_probs(const Board& board, const Board& pre_move_board, int plies,
                              int n_threads, bool deep_prefilter) const;
    // Staged N-ply move choice along the filter chain.
    int best_move_index_impl(const Boards& candidates, const Board& pre_move_board) const;

private:
    // The same operations on one snapshot of the settings.
    Probs evaluate_probs_nply(const Settings& s, const Board& board, const Board& pre_move_board, int plies) const;
    Probs evaluate_probs_nply_impl(const Settings& s, const Board& board, const Board& pre_move_board, int plies,
                                   bool parallel) const;
    Probs cubeless_tree_probs(const Settings& s, const Board& board, const Board& pre_move_board, int plies,
                              int n_threads, bool deep_prefilter) const;
    int best_move_index_impl(const Settings& s, const Boards& candidates, const Board& pre_move_board) const;
    Probs roll_step(const Settings& s, const Board& flipped, const DiceRoll& roll, int plies, int threshold,
                    int keep) const;
    // Cubeless equity of candidate c at depth d for the screening and final
    // passes of the move choice.
    double candidate_nply_equity(const Settings& s, const Board& candidate, const Board& pre_move_board,
                                 int plies) const;
    void screen(const Settings& s, const Boards& candidates, const Board& pre_move_board,
                const MoveFilterStep& step, std::vector<int>& survivors, std::vector<double>& equities) const;
    uint64_t cache_key_for(const Settings& s, const Board& board, int plies) const;
    static void refuse_unfinishable_depth(int plies);

    // Publishes `change` applied to a copy of the current settings. A change
    // of what searches compute also renews the cache identity and the
    // evaluation identity, so nothing cached before answers later searches.
    template <class Change>
    void update_settings(Change&& change) const;
    uint64_t cache_identity_of(const Settings& s) const;
    void attach_bearoff_db(const BearoffDB* db, std::shared_ptr<const BearoffDB> owner);
    // Whether `s` still describes what the search computes: an attached
    // database's contents and the evaluators' identities are those it was made
    // for.
    bool up_to_date(const Settings& s) const;
    std::array<int64_t, 3> evaluator_identities_of(const Settings& s) const;
    // Settings made anew for the database contents and evaluator identities of now.
    void follow_changes() const;

    // Publication of the settings. `published_` holds the current node's
    // address in its low 48 bits and the number of searches that took it, and
    // have not left, in the high 16. A search takes the node and counts itself
    // with one atomic addition (moving its count onto the node when the word
    // already counts many); a leaving search uncounts itself there while the
    // node is still current, else on the node's own count, to which the
    // setter that replaced the node moved the searches counted in the word.
    // Each node is freed when its last search leaves.
    const SettingsNode* acquire() const;
    void release(const SettingsNode* node) const;
    void publish(std::unique_ptr<SettingsNode> node) const;

    MultiPlyStrategy(const MultiPlyStrategy& other, const SettingsNode* held);

    // As given to the constructor, before any bear-off wrapping.
    std::shared_ptr<Strategy> plain_base_;
    std::shared_ptr<Strategy> plain_filter_;
    uint64_t base_address_;
    int n_plies_;
    MoveFilter filter_;
    std::vector<MoveFilterStep> filter_chain_;
    bool full_depth_opponent_;
    bool parallel_evaluate_;
    int parallel_threads_;
    mutable std::atomic<uint64_t> published_{0};
    const SettingsNode* pinned_ = nullptr;  // a pinned copy's settings, held for its life
    mutable ForkSafeLock setters_mutex_;    // one setter at a time
};

// The stages of candidate screening derived from a search depth and filter.
std::vector<MoveFilterStep> build_filter_chain(int n_plies, const MoveFilter& filter);

// A copy of `evaluator` that keeps the settings of every search and rollout in
// it as they are now (a search or rollout, or a bear-off wrapper around one),
// or null when it holds neither. A call that evaluates many times, on any
// thread, evaluates with the copy so that all its evaluations agree.
std::shared_ptr<Strategy> pinned_settings(const Strategy& evaluator);

// The evaluator one call uses throughout: the given one, or its pinned copy
// when it holds a search or rollout. The given evaluator must outlive the
// object.
class CallEvaluator {
public:
    explicit CallEvaluator(const Strategy& given) : pinned_(pinned_settings(given)), used_(pinned_ ? *pinned_ : given) {}
    CallEvaluator(const CallEvaluator&) = delete;
    CallEvaluator& operator=(const CallEvaluator&) = delete;
    const Strategy& operator*() const { return used_; }

private:
    std::shared_ptr<Strategy> pinned_;
    const Strategy& used_;
};

}  // namespace orvane
