#pragma once
// Batch analyses: many positions or checker-play problems in one call, spread
// over worker threads that the call starts and joins itself.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "board.h"
#include "call_threads.h"
#include "cancellation.h"
#include "cube.h"
#include "move_filter.h"
#include "multiply_strategy.h"
#include "probs.h"
#include "registration.h"
#include "strategy.h"

namespace orvane {

// A position before the roll, seen by the side on roll.
struct BatchPositionInput {
    Board board{};
    int32_t cube_value = 0;
    CubeOwner owner = CubeOwner::CENTERED;
    int32_t away1 = 0;
    int32_t away2 = 0;
    bool is_crawford = false;
};

// A position after a move, seen by the side that has just moved.
struct BatchPostMoveInput {
    Board board{};
    CubeOwner owner = CubeOwner::CENTERED;
    int32_t cube_value = 0;
    int32_t away1 = 0;
    int32_t away2 = 0;
    bool is_crawford = false;
};

struct BatchPositionResult {
    Probs probs{};  // the side on roll's
    float cubeless_equity = 0.0f;
    float cubeful_equity = 0.0f;
    CubeDecision decision;
};

struct BatchPostMoveResult {
    Probs probs{};  // the side that has just moved
    float cubeless_equity = 0.0f;
    float cubeful_equity = 0.0f;
};

struct CheckerPlayInput {
    Board board{};
    int32_t die1 = 0;
    int32_t die2 = 0;
    int32_t cube_value = 0;
    CubeOwner cube_owner = CubeOwner::CENTERED;
    int32_t away1 = 0;
    int32_t away2 = 0;
    bool is_crawford = false;
};

struct CheckerPlayCandidate {
    Board board{};  // after the play, seen by the player who moved
    Probs probs{};
    float cubeless_equity = 0.0f;
    float equity = 0.0f;    // cubeful, for the player who moved
    bool rescored = false;  // probs and cubeless equity from the N-ply strategy
};

// Worker threads for `n` items: `n_threads` when at least 1, else the
// hardware threads (at least 1), never more than `n` nor than
// capped_thread_count allows. Items are independent, so the count changes
// only the speed.
int batch_thread_count(int n_threads, size_t n);

// Whether one strategy object may evaluate on several threads at once. A
// strategy of unknown kind (a rollout, whose dice table and position cache
// belong to the object) is kept to one thread.
bool evaluates_concurrently(const Strategy& strategy);

// Calls item(i) once for every i in [0, n), stopping between items when the
// call is cancelled. With more than one thread, the workers take indices from
// a shared counter; the first failure (lowest index) is rethrown on the
// calling thread after every worker has returned.
template <typename Item>
void run_batch(size_t n, int threads, const Item& item) {
    if (threads <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) {
            throw_if_cancelled();
            item(i);
        }
        return;
    }
    struct Failure {
        size_t index = 0;
        std::exception_ptr error;
    };
    // Apart: every claim writes `next`, every loop reads `stop`.
    alignas(64) std::atomic<size_t> next{0};
    alignas(64) std::atomic<bool> stop{false};
    std::vector<Failure> failures(static_cast<size_t>(threads));
    run_call_threads(threads, [&](int t) {
        Failure& failure = failures[static_cast<size_t>(t)];
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                throw_if_cancelled();
                item(i);
            } catch (...) {
                failure.index = i;
                failure.error = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    const Failure* first = nullptr;
    for (const Failure& f : failures)
        if (f.error && (!first || f.index < first->index)) first = &f;
    if (first) std::rethrow_exception(first->error);
}

// The 1-ply cube analysis of a pre-roll position with its cubeful equity.
BatchPositionResult evaluate_pre_roll(const BatchPositionInput& in, const Strategy& strategy, bool jacoby,
                                      bool beaver);
BatchPostMoveResult evaluate_post_move(const BatchPostMoveInput& in, const Strategy& strategy, bool jacoby);

// Every play of the roll scored at 1 ply, best first.
std::vector<CheckerPlayCandidate> checker_play_1ply(const CheckerPlayInput& in, const Strategy& strategy,
                                                    bool jacoby);
// The 1-ply list, then the cubeful N-ply equity of every play (with
// `strategy_1ply` at the leaves) and N-ply probabilities for the plays that
// survive the 1-ply filter and for the two that end on top.
std::vector<CheckerPlayCandidate> checker_play_nply(const CheckerPlayInput& in, const Strategy& strategy_1ply,
                                                    const MultiPlyStrategy& strategy_nply, int n_plies,
                                                    const MoveFilter& filter, bool jacoby, bool beaver);

}  // namespace orvane

// batch_evaluate_positions, batch_evaluate_post_move and batch_checker_play
// with all their overloads, in that order.
void register_batch_analyses(py::module_& m);
