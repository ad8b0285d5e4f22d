/*
 * Scores a Strategy's move choices against benchmark data in two forms. Scenarios carry ranked
 * result boards and per-rank errors and are summed into a total error. PR decisions carry
 * rolled-out candidate equities and are accumulated per game plan. Each entry point validates its
 * input, wraps the strategy in an evaluator, cuts the list into contiguous chunks with
 * chunk_range, runs the chunks through multipy_parallel_for and sums per-chunk results kept in
 * cache-line-aligned slots. Cancellation is checked before each item.
 */
#include "benchmark.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "cancellation.h"
#include "cubeful_detail.h"
#include "game_plan.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "rollout.h"
#include "thread_pool.h"

namespace orvane {

namespace {

constexpr size_t CANDIDATE_RESERVE = 32;
constexpr int DEFAULT_CHUNK = 64;
// PR lists of up to 127 decisions run on the calling thread. Longer lists get one chunk per 64
// decisions, capped by the thread count: 200 decisions on 8 threads give min(8, 3) = 3 chunks.
constexpr int PR_INLINE_MAX = 127;
constexpr int PR_MIN_CHUNK = 64;

int resolve_threads(int n_threads) {
    // A count below 1 asks for hardware concurrency, which may report 0, hence the floor of 1.
    if (n_threads >= 1) return n_threads;
    return std::max(1, int(std::thread::hardware_concurrency()));
}

// Contiguous range i of n items cut into c ranges, the first n mod c one longer.
struct Range {
    size_t begin;
    size_t length;
};

Range chunk_range(size_t n, size_t c, size_t i) {
    // For n = 10 and c = 3, base is 3 and extra is 1, giving {0,4}, {4,3} and {7,3}. The ranges
    // tile [0, n) with no gap or overlap.
    const size_t base = n / c;
    const size_t extra = n % c;
    return {i * base + std::min(i, extra), base + (i < extra ? 1 : 0)};
}

bool valid_die(int32_t d) { return d >= 1 && d <= 6; }

// Each chunk's total on its own cache line.
struct alignas(64) ChunkTotal {
    // The 64-byte alignment keeps threads writing neighbouring slots off one another's cache line.
    double total = 0.0;
    int32_t count = 0;
};

struct alignas(64) ChunkPR {
    PRResult result;
};

double chunk_errors(const Strategy& strategy, const BenchmarkScenario* first, size_t length, double* out) {
    Boards candidates;
    candidates.reserve(CANDIDATE_RESERVE);
    double sum = 0.0;
    for (size_t i = 0; i < length; ++i) {
        throw_if_cancelled();
        const double e = scenario_error(strategy, first[i], candidates);
        // out may be null. When given, it receives each scenario's error at the same offset as the
        // scenario.
        if (out) out[i] = e;
        sum += e;
    }
    return sum;
}

// Number of chunks for n scenarios: at least one, at most one per thread.
size_t scenario_chunks(const Strategy& strategy, size_t n, int n_threads) {
    // For example, 1000 scenarios at chunk size 64 give 15, capped to 8 on 8 threads. Fewer
    // scenarios than one chunk give 1, which runs inline.
    const size_t by_size = std::max<size_t>(1, n / size_t(benchmark_chunk_size(strategy)));
    return std::min(by_size, size_t(resolve_threads(n_threads)));
}

double cubeless_equity(const Probs& p) {
    // This variant adds p[2] and subtracts p[4] as well, so all five probabilities enter.
    return 2.0 * double(p[0]) - 1.0 + double(p[1]) + double(p[2]) - double(p[3]) - double(p[4]);
}

// The screened move of highest cubeless equity by the strategy; ties go to
// the move the screen ranked first.
size_t screened_choice(const Strategy& strategy, const Strategy& filter_strategy, const MoveFilter& filter,
                       const Board& board, const Boards& moves, std::vector<std::pair<double, size_t>>& scored) {
    const bool race = is_race(board);
    scored.clear();
    for (size_t i = 0; i < moves.size(); ++i) scored.emplace_back(filter_strategy.evaluate(moves[i], race), i);
    // std::sort is not stable, so moves with equal filter scores may come out in either order.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    // The top screened move is always examined, since its gap from top is 0 and the threshold is
    // checked to be non-negative. The scan stops at max_moves or at the first move whose gap
    // exceeds the threshold.
    const double top = scored.front().first;
    double best = -1e9;
    size_t chosen = scored.front().second;
    for (size_t k = 0; k < scored.size() && int64_t(k) < int64_t(filter.max_moves); ++k) {
        if (top - scored[k].first > double(filter.threshold)) break;
        const double e = cubeless_equity(strategy.evaluate_probs(moves[scored[k].second], board));
        if (e > best) {
            best = e;
            chosen = scored[k].second;
        }
    }
    return chosen;
}

PRResult score_pr_chunk(const Strategy& strategy, const Strategy* filter_strategy, const PRDecision* first,
                        size_t length, const MoveFilter& filter) {
    PRResult r;
    Boards moves;
    moves.reserve(CANDIDATE_RESERVE);
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < length; ++i) {
        throw_if_cancelled();
        const PRDecision& d = first[i];
        // A decision with fewer than two candidates has no choice to grade, so it is only counted
        // as skipped.
        if (d.candidates.size() < 2) {
            ++r.n_skipped;
            continue;
        }
        const int plan = int(classify_game_plan(d.board));
        // The strategy chooses among moves regenerated from the board and dice. Its pick is then
        // looked up among the rolled-out candidates by board equality.
        possible_boards(d.board, d.die1, d.die2, moves);
        const size_t choice = filter_strategy
                                  ? screened_choice(strategy, *filter_strategy, filter, d.board, moves, scored)
                                  : size_t(strategy.best_move_index(moves, d.board));
        const Board& chosen = moves[choice];

        const size_t n = d.candidates.size();
        double best = -1e9;
        double worst = 1e9;
        for (size_t k = 0; k < n; ++k) {
            best = std::max(best, d.rollout_equities[k]);
            worst = std::min(worst, d.rollout_equities[k]);
        }
        const auto found = std::find(d.candidates.begin(), d.candidates.end(), chosen);
        // A pick that is not among the candidates is charged as the worst candidate. With equities
        // {0.3, 0.1, -0.2}, that is an error of 0.5, and n_outside is incremented.
        double reference = worst;
        if (found == d.candidates.end())
            ++r.n_outside;
        else
            reference = d.rollout_equities[size_t(found - d.candidates.begin())];

        const double error = best - reference;
        ++r.per_plan_n[plan];
        r.per_plan_error[plan] += error;
        if (error > 0.0) ++r.per_plan_n_with_error[plan];
    }
    return r;
}

}  // namespace

void PRResult::add(const PRResult& other) {
    // The five game plans are merged field by field; the counts of outside and skipped decisions
    // are summed as well.
    for (int p = 0; p < 5; ++p) {
        per_plan_error[p] += other.per_plan_error[p];
        per_plan_n[p] += other.per_plan_n[p];
        per_plan_n_with_error[p] += other.per_plan_n_with_error[p];
    }
    n_outside += other.n_outside;
    n_skipped += other.n_skipped;
}

void check_scenarios(const std::vector<BenchmarkScenario>& scenarios) {
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const BenchmarkScenario& s = scenarios[i];
        if (!valid_die(s.die1) || !valid_die(s.die2))
            throw std::invalid_argument("Benchmark scenario " + std::to_string(i) +
                                        ": dice values must be between 1 and 6");
        // ranked_errors is indexed by the rank found in ranked_boards, so it must be at least as
        // long.
        if (s.ranked_errors.size() < s.ranked_boards.size())
            throw std::invalid_argument("Benchmark scenario " + std::to_string(i) +
                                        ": ranked_errors needs one entry per ranked board");
    }
}

double scenario_error(const Strategy& strategy, const BenchmarkScenario& scenario, Boards& candidates) {
    possible_boards(scenario.start_board, scenario.die1, scenario.die2, candidates);
    // A single legal move is taken without consulting the strategy.
    const size_t choice =
        candidates.size() == 1 ? 0 : size_t(strategy.best_move_index(candidates, scenario.start_board));
    const Board played = flip(candidates[choice]);

    const Boards& ranked = scenario.ranked_boards;
    const auto found = std::find(ranked.begin(), ranked.end(), played);
    // A play that is not ranked costs the last ranked error when at least two errors exist, and 0
    // otherwise. The top-ranked play always costs 0 whatever ranked_errors[0] holds.
    if (found == ranked.end()) return scenario.ranked_errors.size() >= 2 ? scenario.ranked_errors.back() : 0.0;
    const size_t k = size_t(found - ranked.begin());
    return k == 0 ? 0.0 : scenario.ranked_errors[k];
}

// Searches and rollouts spend far longer on a move than a 1-ply evaluator,
// so they get smaller chunks (rollouts 4, searches 8) to keep every thread
// busy.
int benchmark_chunk_size(const Strategy& strategy) {
    if (dynamic_cast<const RolloutStrategy*>(&strategy)) return 4;
    if (dynamic_cast<const MultiPlyStrategy*>(&strategy)) return 8;
    return DEFAULT_CHUNK;
}

BenchmarkResult score_benchmarks(const Strategy& given, const std::vector<BenchmarkScenario>& scenarios,
                                 int n_threads) {
    check_scenarios(scenarios);
    const size_t n = scenarios.size();
    if (n == 0) return {};
    // The chunk size below is chosen from the evaluator's strategy, not from the one passed in.
    const CallEvaluator evaluator(given);
    const Strategy& strategy = *evaluator;
    const size_t c = scenario_chunks(strategy, n, n_threads);
    // A single chunk runs on the calling thread and needs no per-chunk storage.
    if (c == 1) return {chunk_errors(strategy, scenarios.data(), n, nullptr), int32_t(n)};

    std::vector<ChunkTotal> totals(c);
    multipy_parallel_for(int(c), int(c), [&](int i) {
        const Range r = chunk_range(n, c, size_t(i));
        totals[size_t(i)].total = chunk_errors(strategy, scenarios.data() + r.begin, r.length, nullptr);
        totals[size_t(i)].count = int32_t(r.length);
    });
    BenchmarkResult result;
    // Chunk totals are added in chunk order after all tasks finish, so the sum order is fixed for
    // a given chunk count.
    for (const ChunkTotal& t : totals) {
        result.total_error += t.total;
        result.count += t.count;
    }
    return result;
}

void score_benchmarks_per_scenario(const Strategy& given, const std::vector<BenchmarkScenario>& scenarios,
                                   double* out_errors, int n_threads) {
    check_scenarios(scenarios);
    const size_t n = scenarios.size();
    if (n == 0) return;
    const CallEvaluator evaluator(given);
    const Strategy& strategy = *evaluator;
    const size_t c = scenario_chunks(strategy, n, n_threads);
    if (c == 1) {
        chunk_errors(strategy, scenarios.data(), n, out_errors);
        return;
    }
    multipy_parallel_for(int(c), int(c), [&](int i) {
        const Range r = chunk_range(n, c, size_t(i));
        // Each chunk writes only its own slice of out_errors, which must hold one entry per
        // scenario.
        chunk_errors(strategy, scenarios.data() + r.begin, r.length, out_errors + r.begin);
    });
}

void check_pr_decisions(const std::vector<PRDecision>& decisions, const Strategy* filter_strategy,
                        const MoveFilter& filter) {
    // The negated comparison also rejects a NaN threshold. The filter settings are checked only
    // when a filter strategy is given.
    if (filter_strategy && (filter.max_moves < 1 || !(filter.threshold >= 0.0f)))
        throw std::invalid_argument("Move filter must keep at least one move: max_moves >= 1 and threshold >= 0");
    for (size_t i = 0; i < decisions.size(); ++i) {
        const PRDecision& d = decisions[i];
        if (d.candidates.size() < 2) continue;  // skipped, never read
        if (!valid_die(d.die1) || !valid_die(d.die2))
            throw std::invalid_argument("Decision " + std::to_string(i) + ": dice values must be between 1 and 6");
        if (d.rollout_equities.size() < d.candidates.size())
            throw std::invalid_argument("Decision " + std::to_string(i) +
                                        ": rollout_equities needs one entry per candidate");
    }
}

PRResult score_benchmark_pr(const Strategy& given, const Strategy* given_filter,
                            const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads) {
    check_pr_decisions(decisions, given_filter, filter);
    const size_t n = decisions.size();
    if (n == 0) return {};
    const detail::CallEvaluators evaluators(given, given_filter);
    const Strategy& strategy = evaluators.strategy();
    const Strategy* filter_strategy = evaluators.filter();
    const size_t threads = size_t(resolve_threads(n_threads));
    // Each decision's range is scored by one task into its own aligned slot.
    const size_t c = n <= size_t(PR_INLINE_MAX) ? 1 : std::min(threads, n / size_t(PR_MIN_CHUNK));
    if (c <= 1) return score_pr_chunk(strategy, filter_strategy, decisions.data(), n, filter);

    std::vector<ChunkPR> parts(c);
    multipy_parallel_for(int(c), int(c), [&](int i) {
        const Range r = chunk_range(n, c, size_t(i));
        parts[size_t(i)].result = score_pr_chunk(strategy, filter_strategy, decisions.data() + r.begin, r.length,
                                                 filter);
    });
    PRResult total;
    // Merging runs in chunk order once every task has finished.
    for (const ChunkPR& p : parts) total.add(p.result);
    return total;
}

}  // namespace orvane
