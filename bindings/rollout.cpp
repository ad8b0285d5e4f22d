// Rollout settings, results and strategies, and the factories and benchmark
// of the 5-NN rollouts.
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "cube_analysis.h"
#include "gameplan_strategy.h"
#include "late_class_arg.h"
#include "pubeval.h"
#include "registration.h"
#include "rollout_functions.h"

using namespace orvane;

namespace {

// Strategies whose settings Python holds a view of, by the address of the
// record the view edits; used under the interpreter lock only. An entry whose
// strategy is gone is dropped when met.
std::map<const char*, std::weak_ptr<RolloutStrategy>>& settings_views() {
    // The map is reached through a pointer that is never deleted, so no destructor runs for it at
    // program exit. It is ordered by address, which note_settings_edit needs to find the record
    // that encloses a field.
    static auto* views = new std::map<const char*, std::weak_ptr<RolloutStrategy>>();
    return *views;
}

// Returns the strategy's draft settings, not its live ones, and records the draft's address so
// that a later field write can be traced back to this strategy and committed. Bound as config()
// with reference_internal, so the Python view keeps the strategy alive.
RolloutConfig& settings_view(const std::shared_ptr<RolloutStrategy>& s) {
    auto& views = settings_views();
    // Shared by every call. Expired entries are swept only when the map outgrows twice the count
    // left by the last sweep plus 16. For example, 10 live after a sweep means the next sweep
    // happens once the size passes 36, which keeps sweeping costs amortized.
    static size_t live_after_sweep = 0;
    if (views.size() > 2 * live_after_sweep + 16) {
        std::erase_if(views, [](const auto& v) { return v.second.expired(); });
        live_after_sweep = views.size();
    }
    // Edits land in the draft and reach the running settings only through commit_draft_config in
    // note_settings_edit.
    RolloutConfig& draft = s->draft_config();
    // Keyed by the record's first byte. Asking again for the same strategy overwrites its entry,
    // and a new draft at the address of a freed one replaces the stale entry.
    views[reinterpret_cast<const char*>(&draft)] = s;
    return draft;
}

// A settings field read and written as a property; a write into a strategy's
// settings takes effect at once.
template <auto Field, class Class>
void def_setting(Class& cls, const char* name) {
    using T = std::remove_cvref_t<decltype(std::declval<RolloutConfig&>().*Field)>;
    // The getter returns a copy of the field. The setter writes the field and then reports its
    // address, which commits the change only if the record is a registered strategy view; a
    // free-standing RolloutConfig is just written.
    cls.def_property(
        name, [](const RolloutConfig& c) { return c.*Field; },
        [](RolloutConfig& c, T value) {
            // The write must come first, because the commit copies the draft as it then stands.
            c.*Field = value;
            orvane::note_settings_edit(&(c.*Field));
        });
}

// Every scalar field goes through def_setting, so an assignment on strategy.config() takes effect
// on that strategy without a separate call.
void register_rollout_config(py::module_& m) {
    py::class_<RolloutConfig> cls(m, "RolloutConfig");
    // A default-built RolloutConfig is never registered as a view; writes to it only change that
    // object.
    cls.def(py::init<>());
    def_setting<&RolloutConfig::n_trials>(cls, "n_trials");
    def_setting<&RolloutConfig::truncation_depth>(cls, "truncation_depth");
    def_setting<&RolloutConfig::decision_ply>(cls, "decision_ply");
    def_setting<&RolloutConfig::truncation_ply>(cls, "truncation_ply");
    def_setting<&RolloutConfig::enable_vr>(cls, "enable_vr");
    // Reads a view of the stored filter; assigning copies both fields in.
    cls.def_property(
        "filter",
        py::cpp_function([](RolloutConfig& c) -> MoveFilter& { return c.filter; },
                         py::return_value_policy::reference_internal),
        [](RolloutConfig& c, const MoveFilter& f) {
            // Reports the filter member's own address, which lies inside the record, so the lookup
            // still finds the owning strategy.
            c.filter = f;
            orvane::note_settings_edit(&c.filter);
        });
    // Registration order here only fixes the order of properties on the Python class; each field
    // is independent.
    def_setting<&RolloutConfig::n_threads>(cls, "n_threads");
    def_setting<&RolloutConfig::seed>(cls, "seed");
    def_setting<&RolloutConfig::ultra_late_threshold>(cls, "ultra_late_threshold");
    def_setting<&RolloutConfig::cubeful_trial_moves>(cls, "cubeful_trial_moves");
    def_setting<&RolloutConfig::cubeful_late_threshold>(cls, "cubeful_late_threshold");
    def_setting<&RolloutConfig::target_se>(cls, "target_se");
    def_setting<&RolloutConfig::max_batches>(cls, "max_batches");
}

// Fields are plain read-write members with no commit hook; they are copied by value into the calls
// and factories that take them.
void register_trial_eval_config(py::module_& m) {
    py::class_<TrialEvalConfig>(m, "TrialEvalConfig")
        .def(py::init<>())
        .def(py::init<int32_t, int32_t, int32_t, int32_t>(), py::arg("ply") = 0, py::arg("rollout_trials") = 0,
             py::arg("rollout_depth") = 5, py::arg("rollout_ply") = 1,
             "Create TrialEvalConfig (set ply for N-ply, or rollout_trials>0 for truncated rollout)")
        .def_readwrite("ply", &TrialEvalConfig::ply)
        .def_readwrite("rollout_trials", &TrialEvalConfig::rollout_trials)
        .def_readwrite("rollout_depth", &TrialEvalConfig::rollout_depth)
        .def_readwrite("rollout_ply", &TrialEvalConfig::rollout_ply)
        .def("is_set", &TrialEvalConfig::is_set)
        .def("is_rollout", &TrialEvalConfig::is_rollout);
}

// Widens each of the five floats to a Python float, building a new list on every call.
py::list float_list(const std::array<float, 5>& values) {
    py::list out;
    for (float v : values) out.append(double(v));
    return out;
}

// Read-only and without a constructor; results come only from rollout calls. The list properties
// build a fresh list on every access, so changing one does not affect the result.
void register_rollout_result(py::module_& m) {
    py::class_<RolloutResult>(m, "RolloutResult")
        .def_readonly("equity", &RolloutResult::equity)
        .def_readonly("std_error", &RolloutResult::std_error)
        .def_property_readonly("mean_probs", [](const RolloutResult& r) { return float_list(r.mean_probs); })
        .def_property_readonly("prob_std_errors",
                               [](const RolloutResult& r) { return float_list(r.prob_std_errors); })
        .def_readonly("scalar_vr_equity", &RolloutResult::scalar_vr_equity)
        .def_readonly("scalar_vr_se", &RolloutResult::scalar_vr_se);
}

// Seeds are stored unsigned; a signed 32-bit value is taken too and wraps
// (-1 is 4294967295), so both ways of writing a seed reach the same dice.
void set_seed_checked(RolloutStrategy& s, int64_t seed) {
    // Accepts the closed range from -2147483648 to 4294967295. For example, 5000000000 or
    // -3000000000 raises a TypeError before anything is stored.
    if (seed < int64_t(std::numeric_limits<int32_t>::min()) || seed > int64_t(std::numeric_limits<uint32_t>::max()))
        throw py::type_error("seed must fit in 32 bits");
    // The unsigned conversion is modular, so a negative value maps to 2^32 plus itself.
    s.set_seed(uint32_t(seed));
}

// The shared_ptr holder lets settings_views keep weak references and lets other bindings share the
// same strategy object.
void register_rollout_strategy(py::module_& m) {
    py::class_<RolloutStrategy, Strategy, std::shared_ptr<RolloutStrategy>>(m, "RolloutStrategy")
        .def("config", &settings_view, py::return_value_policy::reference_internal)
        .def("clear_internal_caches", &RolloutStrategy::clear_internal_caches,
             "Clear thread-local N-ply caches to prevent state accumulation")
        .def("cancel", &RolloutStrategy::cancel, "Request cancellation of in-progress rollout. Thread-safe.")
        .def("reset_cancel", &RolloutStrategy::reset_cancel,
             "Clear cancellation flag. Call before reusing for a new rollout.")
        .def("is_cancelled", &RolloutStrategy::is_cancelled, "Check if cancellation was requested.")
        .def(
            "set_move_filter",
            [](RolloutStrategy& s, const PubEval& filter) { s.set_move_filter(std::make_shared<PubEval>(filter)); },
            py::arg("filter").none(false),
            "Set PubEval or other cheap strategy as pre-filter for N-ply opponent moves")
        .def("rollout_position", &rollout_position_body, py::arg("board"), "Rollout a single post-move position")
        .def(
            "evaluate_board",
            [](RolloutStrategy& s, const std::vector<int32_t>& board, const std::vector<int32_t>&,
               const py::object& progress) { return rollout_evaluate_board(s, board, progress); },
            py::arg("board"), py::arg("pre_move_board"), py::arg("progress") = py::none(),
            "Evaluate board via rollout, returns probs, equity, std_error, prob_std_errors, scalar_vr_equity/se")
        .def(
            "cubeful_evaluate_board",
            [](RolloutStrategy& s, const std::vector<int32_t>& board, const std::vector<int32_t>&, int32_t cube_value,
               const CubeOwnerArg& owner, int32_t away1, int32_t away2, bool is_crawford, float cube_x_override,
               bool jacoby, bool beaver, int32_t max_cube_value, const py::object& progress) {
                // make_cube_state folds the flat cube arguments into one CubeInfo. The
                // pre_move_board argument is accepted but not used, as in evaluate_board.
                return rollout_cubeful_evaluate_board(
                    s, board,
                    make_cube_state(cube_value, owner, away1, away2, is_crawford, cube_x_override, jacoby, beaver,
                                    max_cube_value),
                    progress);
            },
            py::arg("board"), py::arg("pre_move_board"), py::arg("cube_value") = 1, py::arg("owner").none(false),
            py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
            py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true, py::arg("beaver") = true,
            py::arg("max_cube_value") = 0, py::arg("progress") = py::none(),
            "Rollout-level cubeful equity of a post-move position, including the opponent's optimal cube action at "
            "the start of their turn. Mirrors the multi-ply cubeful_equity_nply(opp_perspective) pattern so "
            "checker_play and cube_action stay consistent at the same eval level. Returns cubeless probs/equity "
            "from the same trials.")
        .def("set_seed", &set_seed_checked, py::arg("seed"))
        .def(
            "cube_decision",
            [](RolloutStrategy& s, const std::vector<int32_t>& checkers, int32_t cube_value,
               const CubeOwnerArg& owner,
               int32_t away1, int32_t away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver,
               int32_t max_cube_value, const py::object& progress) {
                // Whether this runs batched or in one pass is decided inside rollout_cube_decision
                // from the strategy's target_se.
                return rollout_cube_decision(s, checkers,
                                             make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                             cube_x_override, jacoby, beaver, max_cube_value),
                                             progress);
            },
            py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner").none(false), py::arg("away1") = 0,
            py::arg("away2") = 0, py::arg("is_crawford") = false, py::arg("cube_x_override") = -1.0f,
            py::arg("jacoby") = true, py::arg("beaver") = true, py::arg("max_cube_value") = 0,
            py::arg("progress") = py::none(), "Cubeful cube-action rollout using an existing rollout strategy");
}

// Each lambda receives the listed arguments plus a RolloutConfig and returns a new shared
// strategy.
void register_rollout_factories(py::module_& m) {
    def_rollout_factory(
        m, "create_rollout_5nn",
        rollout_factory<const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t>(
            [](const std::string& purerace, const std::string& racing, const std::string& attacking,
               const std::string& priming, const std::string& anchoring, int32_t h_purerace, int32_t h_racing,
               int32_t h_attacking, int32_t h_priming, int32_t h_anchoring, const RolloutConfig& config) {
                // A single network set serves as the strategy's only base here.
                auto base = std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring,
                                                               h_purerace, h_racing, h_attacking, h_priming,
                                                               h_anchoring);
                // The base is moved in, so the rollout strategy holds the only reference the
                // factory made.
                return std::make_shared<RolloutStrategy>(std::move(base), config);
            }),
        "Create rollout strategy wrapping 5-NN GamePlanStrategy", SHORT_TRIALS,
        std::make_tuple(py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
                        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 120,
                        py::arg("n_hidden_racing") = 250, py::arg("n_hidden_attacking") = 250,
                        py::arg("n_hidden_priming") = 250, py::arg("n_hidden_anchoring") = 250));

    // The leaf and the filter default to different hidden sizes (200/400 and 100/200), so the
    // filter can be the smaller network.
    def_rollout_factory(
        m, "create_rollout_hybrid_5nn",
        rollout_factory<const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t, const std::string&,
                        const std::string&, const std::string&, const std::string&, const std::string&, int32_t,
                        int32_t, int32_t, int32_t, int32_t>(
            [](const std::string& purerace, const std::string& racing, const std::string& attacking,
               const std::string& priming, const std::string& anchoring, int32_t h_purerace, int32_t h_racing,
               int32_t h_attacking, int32_t h_priming, int32_t h_anchoring, const std::string& f_purerace,
               const std::string& f_racing, const std::string& f_attacking, const std::string& f_priming,
               const std::string& f_anchoring, int32_t fh_purerace, int32_t fh_racing, int32_t fh_attacking,
               int32_t fh_priming, int32_t fh_anchoring, const RolloutConfig& config) {
                // The leaf networks come from the unprefixed arguments; only the filter_ arguments
                // build the second set.
                auto leaf = std::make_shared<GamePlanStrategy>(purerace, racing, attacking, priming, anchoring,
                                                               h_purerace, h_racing, h_attacking, h_priming,
                                                               h_anchoring);
                auto filter = std::make_shared<GamePlanStrategy>(f_purerace, f_racing, f_attacking, f_priming,
                                                                 f_anchoring, fh_purerace, fh_racing, fh_attacking,
                                                                 fh_priming, fh_anchoring);
                // The two-strategy constructor keeps leaf and filter apart, unlike the single-base
                // factory above.
                return std::make_shared<RolloutStrategy>(std::move(leaf), std::move(filter), config);
            }),
        "Create hybrid rollout strategy with separate filter and leaf 5-NN strategies", SHORT_TRIALS,
        std::make_tuple(py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
                        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
                        py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400,
                        py::arg("n_hidden_priming") = 400, py::arg("n_hidden_anchoring") = 400,
                        py::arg("filter_purerace_weights"), py::arg("filter_racing_weights"),
                        py::arg("filter_attacking_weights"), py::arg("filter_priming_weights"),
                        py::arg("filter_anchoring_weights"), py::arg("filter_n_hidden_purerace") = 100,
                        py::arg("filter_n_hidden_racing") = 200, py::arg("filter_n_hidden_attacking") = 200,
                        py::arg("filter_n_hidden_priming") = 200, py::arg("filter_n_hidden_anchoring") = 200));
}

// The strategy must not be None; the scenarios come from a shared ScenarioSet.
void register_score_benchmarks_rollout(py::module_& m) {
    m.def(
        "score_benchmarks_rollout",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::shared_ptr<RolloutStrategy>& strategy,
           int n_threads) {
            // Holds a reference into the set, which the shared_ptr argument keeps alive for the
            // whole call.
            const auto& list = scenarios_of(scenarios);
            // Move choices of one strategy must not overlap while its rollouts
            // share a position cache over several threads (each choice wipes
            // it), so such a strategy scores the scenarios one after another.
            if (strategy->rollout_thread_count(strategy->config().n_trials) > 1) n_threads = 1;
            // n_threads may already have been lowered to 1 by the check above.
            return score_scenarios(*strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("strategy").none(false), py::arg("n_threads") = 1,
        "Score benchmarks using rollout strategy");
}

}  // namespace

// upper_bound finds the first view past the address, and stepping back gives the nearest view at
// or below it. For example, with views at A and A+4096 and a field at A+8, it lands on A, and A+8
// lies within sizeof(RolloutConfig) bytes of A, so that strategy commits.
void orvane::note_settings_edit(const void* field) {
    auto& views = settings_views();
    const char* p = static_cast<const char*>(field);
    auto it = views.upper_bound(p);
    // The address lies below every registered record, so it belongs to no view.
    if (it == views.begin()) return;
    --it;
    // The address lies past the end of the nearest record, as with a free-standing RolloutConfig
    // placed between two views.
    if (p >= it->first + sizeof(RolloutConfig)) return;
    if (auto strategy = it->second.lock()) {
        strategy->commit_draft_config();
    } else {
        // The strategy is gone, so its entry is removed now instead of waiting for the sweep in
        // settings_view.
        views.erase(it);
    }
}

void register_rollout_exception(py::module_& m) {
    // RolloutCancelled reaches Python as a subclass of Exception, so a plain except Exception
    // clause catches it.
    py::register_exception<RolloutCancelled>(m, "RolloutCancelled", PyExc_Exception);
}

// The config and result types are registered before the strategy and factory bindings that take or
// return them.
void register_rollouts(py::module_& m) {
    register_rollout_config(m);
    register_trial_eval_config(m);
    register_rollout_result(m);
    register_rollout_strategy(m);
    register_rollout_factories(m);
    register_score_benchmarks_rollout(m);
}
