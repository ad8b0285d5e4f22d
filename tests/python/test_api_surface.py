"""The shape of the Python API: what the module registers, in which order, and
every function's parameters with their kinds and defaults. Scripts call these
by keyword and rely on the defaults, so a renamed or reordered parameter, a
lost default or an overload registered in the wrong order must fail here."""

import re
import struct

import pytest

import orvane_native as ov

# ---------------------------------------------------------------- helpers


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _norm_type(t):
    t = t.replace("typing.SupportsInt | typing.SupportsIndex", "int")
    t = t.replace("typing.SupportsFloat | typing.SupportsIndex", "float")
    t = re.sub(r"orvane(_native\.|::)", "", t).replace("collections.abc.Sequence", "list")
    t = re.sub(r'typing\.Annotated\[list\[float\], "FixedSize\(5\)"\]', "probs", t)
    t = t.replace("typing.Annotated[numpy.typing.ArrayLike, numpy.int32]", "i32arr")
    return t.replace("typing.Annotated[numpy.typing.ArrayLike, numpy.float32]", "f32arr")


def _split_top(s):
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch in "[(<":
            depth += 1
        elif ch in "])>":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    return [p for p in out + [cur.strip()] if p]


def signatures(fn, name):
    """One list of (name, type, default repr or None) per registration."""
    lines = [ln for ln in fn.__doc__.splitlines() if re.match(rf"(\d+\. )?{name}\(", ln)]
    if len(lines) > 1 and lines[0].startswith(f"{name}(*args"):
        lines = lines[1:]
    sigs = []
    for ln in lines:
        inner = re.match(rf"(?:\d+\. )?{name}\((.*)\) -> ", ln).group(1)
        params = []
        for p in _split_top(inner):
            pname, rest = p.split(":", 1)
            if pname == "self":
                continue
            ptype, _, default = rest.partition(" = ")
            params.append((pname, _norm_type(ptype.strip()), default or None))
        sigs.append(params)
    return sigs


def parse_spec(spec):
    """'name:type=default' -> (name, type, default); '_' marks positional-only."""
    out = []
    for p in spec:
        name, rest = p.split(":", 1)
        ptype, _, default = rest.partition("=")
        out.append((name, ptype, default or None))
    return out


def default_matches(ptype, expected, actual):
    if expected is None or actual is None:
        return expected == actual
    if expected == "TEC":
        return actual.startswith("<orvane_native.TrialEvalConfig object")
    if expected in ("CENTERED", "TESAURO"):
        return re.fullmatch(rf"<\w+\.{expected}: 0>", actual) is not None
    if ptype == "float":  # single precision: the default reads back narrowed
        return actual == repr(f32(float(expected)))
    return actual == expected


def assert_params(where, actual, spec):
    assert len(actual) == len(spec), f"{where}: {[a[0] for a in actual]}"
    for i, ((aname, atype, adef), (ename, etype, edef)) in enumerate(zip(actual, spec)):
        # positional-only parameters carry no name of their own
        assert aname == (f"arg{i}" if ename == "_" else ename), f"{where}: parameter {i} is {aname}"
        assert atype == ("float" if etype == "double" else etype), f"{where}: {aname}"
        assert default_matches(etype, edef, adef), f"{where}: {aname} defaults to {adef}, not {etype} {edef}"


# ---------------------------------------------------------------- tables

B = "_:list[int]"
BOARD = "board:list[int]"
P5 = [f"{p}_weights:str" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
P5_OPT = [p + "=''" for p in P5]
FP5 = ["filter_" + p for p in P5]


def sizes(a, b, pre=""):
    return [f"{pre}n_hidden_purerace:int={a}"] + [
        f"{pre}n_hidden_{n}:int={b}" for n in ("racing", "attacking", "priming", "anchoring")]


SEARCH = ["n_plies:int=2", "filter_max_moves:int=5", "filter_threshold:float=0.08",
          "full_depth_opponent:bool=False", "parallel_evaluate:bool=False", "parallel_threads:int=0"]


def trial(short):
    return [f"n_trials:int={36 if short else 1296}", f"truncation_depth:int={7 if short else 0}",
            "decision_ply:int=1", "filter_max_moves:int=5", "filter_threshold:float=0.08",
            f"n_threads:int={0 if short else 1}", "seed:int=42", "late_ply:int=-1", "late_threshold:int=20",
            "enable_vr:bool=True", f"parallelize_trials:bool={not short}"] + \
        [f"{n}:TrialEvalConfig=TEC" for n in ("checker", "checker_late", "cube", "cube_late")] + \
        ["ultra_late_threshold:int=2"]


def cubeful(strategy):
    return [BOARD, "owner:CubeOwner", f"strategy:{strategy}", "n_plies:int=2", "filter_max_moves:int=5",
            "filter_threshold:float=0.08", "n_threads:int=1", "cube_value:int=1", "away1:int=0", "away2:int=0",
            "is_crawford:bool=False", "jacoby:bool=True", "beaver:bool=True", "bearoff_db:BearoffDB=None"]


HEAD = ["checkers:list[int]", "cube_value:int=1", "owner:CubeOwner=CENTERED"]
TAIL = ["away1:int=0", "away2:int=0", "is_crawford:bool=False", "cube_x_override:float=-1.0", "jacoby:bool=True",
        "beaver:bool=True", "max_cube_value:int=0", "bearoff_db:BearoffDB=None"]
PATHS = ["weight_paths:list[str]", "hidden_sizes:list[int]"]
GPU = ["targets:f32arr", "weights_path:str=''", "n_hidden:int=120", "n_inputs:int=196", "alpha:float=1.0",
       "epochs:int=100", "batch_size:int=4096", "seed:int=42", "print_interval:int=1", "save_path:str=''",
       "benchmark_scenarios:ScenarioSet=None", "sample_weights:object=None", "label:str=''"]
NN = ["weights_path:str", "n_hidden:int=120", "n_inputs:int=196", "n_threads:int=0"]
BATCH = ["n_threads:int=0", "jacoby:bool=True", "beaver:bool=True"]
CHECKER = ["filter_max_moves:int=5", "filter_threshold:float=0.08"] + BATCH
FEATURES = ("compute_tesauro_inputs hitting_shots double_hitting_shots back_escapes max_point max_anchor_point "
            "prob_no_enter_from_bar forward_anchor_points break_contact free_pip compute_piploss timing_feature "
            "backbone_feature backg_feature backg1_feature enter_loss containment_feature acontainment_feature "
            "mobility_feature moment2_feature back_rescue_escapes").split()

# Every registration, in registration order (overloads of a name in the order
# they are tried).
REGISTRATIONS = [
    ("make_scenario", [B, "_:int", "_:int", "_:list[list[int]]", "_:list[float]"]),
    ("score_benchmarks_pubeval", ["scenarios:ScenarioSet", "weights:PubEvalWeights=TESAURO", "n_threads:int=0"]),
    ("score_benchmarks_pubeval", ["scenarios:list[BenchmarkScenario]", "weights:PubEvalWeights=TESAURO",
                                  "n_threads:int=0"]),
    ("play_games_pubeval", ["n_games:int", "seed:int=42", "weights1:PubEvalWeights=TESAURO",
                            "weights2:PubEvalWeights=TESAURO", "n_threads:int=0"]),
    ("score_benchmarks_nn", ["scenarios:ScenarioSet"] + NN),
    ("score_benchmarks_nn", ["scenarios:list[BenchmarkScenario]"] + NN),
    ("score_benchmarks_multi_nn", ["scenarios:ScenarioSet", "contact_weights:str", "race_weights:str",
                                   "n_hidden:int=120", "n_threads:int=0"]),
    ("score_benchmarks_3nn", ["scenarios:ScenarioSet", "contact_weights:str", "crashed_weights:str",
                              "race_weights:str", "n_hidden_contact:int=120", "n_hidden_crashed:int=120",
                              "n_hidden_race:int=80", "n_threads:int=0"]),
    ("td_train", ["n_games:int=5000", "alpha:float=0.1", "n_hidden:int=120", "eps:float=0.1", "seed:int=42",
                  "benchmark_interval:int=1000", "model_name:str='td_test'", "models_dir:str='models'",
                  "resume_from:str=''", "scenarios:ScenarioSet=None"]),
    ("td_train_zorvek", ["n_games:int=5000", "alpha:float=0.1", "n_hidden:int=400", "eps:float=0.1", "seed:int=42",
                         "benchmark_interval:int=10000", "model_name:str='td_zorvek'", "models_dir:str='models'",
                         "resume_from:str=''", "start_board:list[int]", "bench_boards:list[list[int]]=[]",
                         "bench_targets:list[float]=[]"]),
    ("td_train_backgame_truncated", [
        "n_games:int=5000", "alpha:float=0.1", "n_hidden:int=400", "eps:float=0.1", "seed:int=42",
        "benchmark_interval:int=10000", "model_name:str='td_s11_bg'", "models_dir:str='models'",
        "resume_from:str=''", "start_boards:list[list[int]]", "randomize_first_mover:bool=True",
        "max_half_moves:int=2000", "anchor_boundary:bool=False", "ref_move_games:int=0",
        "boundary_extra_plies:int=0", "ref_weight_paths:list[str]", "ref_hidden_sizes:list[int]", "ref_plies:int=3",
        "ref_threads:int=0", "bench_boards:list[list[int]]=[]", "bench_targets:list[float]=[]"]),
    ("td_train_multi", ["n_games:int=5000", "alpha:float=0.1", "n_hidden_contact:int=120",
                        "n_hidden_crashed:int=120", "n_hidden_race:int=80", "eps:float=0.1", "seed:int=42",
                        "benchmark_interval:int=1000", "model_name:str='td_multi'", "models_dir:str='models'",
                        "resume_contact:str=''", "resume_crashed:str=''", "resume_race:str=''",
                        "contact_benchmark:ScenarioSet=None"]),
    ("supervised_train", ["boards:i32arr", "targets:f32arr", "weights_path:str=''", "n_hidden:int=120",
                          "n_inputs:int=196", "alpha:float=0.01", "epochs:int=100", "batch_size:int=512",
                          "seed:int=42", "print_interval:int=1", "save_path:str=''",
                          "benchmark_scenarios:ScenarioSet=None"]),
    ("play_games_nn_vs_pubeval", ["weights_path:str", "n_hidden:int=120", "n_games:int=1000", "seed:int=42",
                                  "pe_weights:PubEvalWeights=TESAURO", "n_threads:int=0"]),
    ("play_games_multi_nn_vs_pubeval", ["contact_weights:str", "race_weights:str", "n_hidden:int=120",
                                        "n_games:int=1000", "seed:int=42", "pe_weights:PubEvalWeights=TESAURO",
                                        "n_threads:int=0"]),
    ("play_games_3nn_vs_pubeval", ["contact_weights:str", "crashed_weights:str", "race_weights:str",
                                   "n_hidden_contact:int=120", "n_hidden_crashed:int=120", "n_hidden_race:int=80",
                                   "n_games:int=1000", "seed:int=42", "pe_weights:PubEvalWeights=TESAURO",
                                   "n_threads:int=0"]),
    ("create_extended_from_tesauro", ["src_weights:str", "dst_weights:str", "n_hidden:int=120", "seed:int=42"]),
    ("score_benchmarks_5nn", ["scenarios:ScenarioSet"] + P5 + sizes(80, 120) + ["n_threads:int=0"]),
    ("play_games_5nn_vs_pubeval", P5 + sizes(80, 120) + ["n_games:int=1000", "seed:int=42",
                                                         "pe_weights:PubEvalWeights=TESAURO", "n_threads:int=0"]),
    ("play_games_5nn_vs_self", P5 + sizes(80, 120) + ["n_games:int=1000", "seed:int=42", "n_threads:int=0"]),
    ("td_train_gameplan", ["n_games:int=5000", "alpha:float=0.1"] + sizes(80, 120) + [
        "eps:float=0.1", "seed:int=42", "benchmark_interval:int=1000", "model_name:str='td_gameplan'",
        "models_dir:str='models'"] + [f"resume_{n}:str=''" for n in ("purerace", "racing", "attacking",
                                                                     "priming", "anchoring")] + [
        f"{n}_benchmark:ScenarioSet=None" for n in ("purerace", "attacking", "priming", "anchoring", "race")]),
    *[(n, [B]) for n in ("is_race", "is_crashed", "classify_position", "classify_game_plan")],
    *[(n, [BOARD]) for n in ("backgame_category", "containment_category", "snake_category", "massive_category",
                             "backgame_phase")],
    ("classify_game_plans_batch", ["boards:i32arr"]),
    ("compute_extended_contact_inputs", [B]),
    ("encode_boards_batch", ["boards:i32arr", "n_inputs:int=244"]),
    *[(n, [B]) for n in FEATURES],
    ("init_escape_tables", []),
    ("cuda_available", []),
    ("cuda_supervised_train", ["boards:i32arr"] + GPU),
    ("cuda_supervised_train_preencoded", ["inputs:f32arr"] + GPU),
    ("flip_board", [B]),
    ("possible_moves", [B, "_:int", "_:int"]),
    ("possible_single_die_moves", [BOARD, "die:int"]),
    ("check_game_over", [BOARD]),
    ("invert_probs_py", ["_:probs"]),
    ("create_multipy_5nn", P5 + sizes(120, 250) + SEARCH),
    ("create_multipy_hybrid_5nn", P5 + sizes(200, 400) + FP5 + sizes(100, 200, "filter_") + SEARCH),
    ("create_multipy_nn", ["weights_path:str", "n_hidden:int=120", "n_inputs:int=196"] + SEARCH),
    ("score_benchmarks_multipy", ["scenarios:ScenarioSet", "strategy:MultiPlyStrategy", "n_threads:int=0"]),
    ("play_games_multipy_vs_pubeval", ["strategy:MultiPlyStrategy", "n_games:int=1000", "seed:int=42",
                                       "pe_weights:PubEvalWeights=TESAURO", "n_threads:int=0"]),
    ("score_benchmarks_per_scenario_5nn", ["scenarios:ScenarioSet"] + P5 + sizes(120, 250) + ["n_threads:int=0"]),
    ("score_benchmark_pr_1ply", ["decisions:list"] + P5 + sizes(200, 400) + ["n_threads:int=0"]),
    ("score_benchmark_pr_nply", ["decisions:list"] + P5 + sizes(200, 400) + [
        "n_plies:int=2", "filter_max_moves:int=5", "filter_threshold:float=0.08", "n_threads:int=0"]),
    ("create_rollout_5nn", P5 + sizes(120, 250) + trial(short=True)),
    ("create_rollout_hybrid_5nn", P5 + sizes(200, 400) + FP5 + sizes(100, 200, "filter_") + trial(short=True)),
    ("score_benchmarks_rollout", ["scenarios:ScenarioSet", "strategy:RolloutStrategy", "n_threads:int=1"]),
    ("cubeless_equity", ["probs:probs"]),
    ("get_met", ["away1:int", "away2:int", "is_crawford:bool=False"]),
    ("can_double_match", ["away1:int", "away2:int", "cube_value:int", "owner:CubeOwner", "is_crawford:bool"]),
    ("cubeless_mwc", ["probs:probs", "away1:int", "away2:int", "cube_value:int=1", "is_crawford:bool=False"]),
    ("eq2mwc", ["equity:float", "away1:int", "away2:int", "cube_value:int=1", "is_crawford:bool=False"]),
    ("mwc2eq", ["mwc:float", "away1:int", "away2:int", "cube_value:int=1", "is_crawford:bool=False"]),
    ("cl2cf_money", ["probs:probs", "owner:CubeOwner", "cube_x:float", "jacoby_active:bool=False"]),
    ("cl2cf", ["probs:probs", "cube_value:int", "owner:CubeOwner", "cube_x:float", "away1:int=0", "away2:int=0",
               "is_crawford:bool=False", "jacoby:bool=True"]),
    ("match_live_cash_points", ["away1:int", "away2:int", "cube_value:int", "is_crawford:bool=False",
                                "rG0:float=0.0", "rBG0:float=0.0", "rG1:float=0.0", "rBG1:float=0.0"]),
    ("cubeful_equity_nply", cubeful("GamePlanStrategy")),
    ("reset_cubeful_counters", []),
    ("get_cubeful_counters", []),
    ("cubeful_probs_nply", cubeful("GamePlanStrategy")),
    ("cubeful_equity_nply", cubeful("Strategy")),
    ("evaluate_cube_decision_pair", HEAD + ["weight_paths:list[str]=[]", "hidden_sizes:list[int]=[]"] + TAIL),
    ("cube_decision_nply_pair", HEAD + ["n_plies:int=2", "weight_paths:list[str]=[]", "hidden_sizes:list[int]=[]",
                                        "filter_max_moves:int=5", "filter_threshold:float=0.08", "n_threads:int=1"]
     + TAIL + ["incl_2ply_details:bool=False"]),
    ("cube_efficiency", ["probs:list[float]", "is_race:bool", "player_pips:int", "opponent_pips:int"]),
    ("pip_counts", [BOARD]),
    ("cube_decision_1ply", ["probs:probs", "cube_value:int=1", "owner:CubeOwner=CENTERED", "cube_x:float=0.68",
                            "away1:int=0", "away2:int=0", "is_crawford:bool=False", "jacoby:bool=True"]),
    ("evaluate_cube_decision", HEAD + P5_OPT + sizes(200, 400) + TAIL),
    ("cube_decision_nply", HEAD + ["n_plies:int=2"] + P5_OPT + sizes(200, 400) + [
        "filter_max_moves:int=5", "filter_threshold:float=0.08", "n_threads:int=1"] + TAIL
     + ["incl_2ply_details:bool=False"]),
    ("cube_decision_rollout", HEAD + P5_OPT + sizes(200, 400) + [
        "n_trials:int=1296", "truncation_depth:int=0", "decision_ply:int=1", "filter_max_moves:int=5",
        "filter_threshold:float=0.08", "n_threads:int=0", "seed:int=42", "late_ply:int=-1",
        "late_threshold:int=20", "away1:int=0", "away2:int=0", "is_crawford:bool=False",
        "cube_x_override:float=-1.0", "enable_vr:bool=True", "jacoby:bool=True", "beaver:bool=True",
        "max_cube_value:int=0"] + [f"{n}:TrialEvalConfig=TEC" for n in ("checker", "checker_late", "cube",
                                                                         "cube_late")]
     + ["ultra_late_threshold:int=2", "progress:object=None"]),
    ("batch_evaluate_positions", ["positions:list", "strategy:MultiPlyStrategy"] + BATCH),
    ("batch_evaluate_positions", ["positions:list", "strategy:GamePlanStrategy"] + BATCH),
    ("batch_evaluate_positions", ["positions:list", "strategy:Strategy"] + BATCH),
    ("batch_evaluate_post_move", ["positions:list", "strategy:GamePlanStrategy"] + BATCH[:2]),
    ("batch_evaluate_post_move", ["positions:list", "strategy:MultiPlyStrategy"] + BATCH[:2]),
    ("batch_evaluate_post_move", ["positions:list", "strategy:Strategy"] + BATCH[:2]),
    ("batch_checker_play", ["inputs:list", "strategy_1ply:GamePlanStrategy"] + CHECKER),
    ("batch_checker_play", ["inputs:list", "strategy_1ply:Strategy"] + CHECKER),
    ("batch_checker_play", ["inputs:list", "strategy_1ply:GamePlanStrategy", "strategy_nply:MultiPlyStrategy"]
     + CHECKER),
    ("batch_checker_play", ["inputs:list", "strategy_1ply:Strategy", "strategy_nply:MultiPlyStrategy"] + CHECKER),
    ("multipy_set_bearoff_db", ["strategy:MultiPlyStrategy", "db:BearoffDB"]),
    ("rollout_set_bearoff_db", ["strategy:RolloutStrategy", "db:BearoffDB"]),
    ("score_benchmarks_pair", ["scenarios:ScenarioSet"] + PATHS + ["n_threads:int=0"]),
    ("score_benchmarks_per_scenario_pair", ["scenarios:ScenarioSet"] + PATHS + ["n_threads:int=0"]),
    ("play_games_pair_vs_pubeval", PATHS + ["n_games:int=1000", "seed:int=42", "pe_weights:PubEvalWeights=TESAURO",
                                            "n_threads:int=0"]),
    ("play_games_pair_vs_self", PATHS + ["n_games:int=1000", "seed:int=42", "n_threads:int=0"]),
    ("td_train_gameplan_pair", ["n_games:int=5000", "alpha:float=0.1", "hidden_sizes:list[int]", "eps:float=0.1",
                                "seed:int=42", "benchmark_interval:int=1000", "model_name:str='td_s7'",
                                "models_dir:str='models'", "resume_paths:list[str]=[]", "benchmarks:list=[]",
                                "canonical_map:list[int]=[]"]),
    ("create_multipy_pair", PATHS + SEARCH),
    ("create_rollout_pair", PATHS + trial(short=False)),
    ("classify_game_plan_pairs_batch", ["boards:i32arr"]),
    ("game_plan_pair_names", []),
    ("score_benchmarks_stage9", ["scenarios:ScenarioSet"] + PATHS + ["n_threads:int=0"]),
    ("create_multipy_stage9", PATHS + SEARCH),
    ("create_rollout_stage9", PATHS + trial(short=False)),
    ("create_strategy", ["strategy_type:str"] + PATHS),
    ("create_multipy", ["strategy_type:str"] + PATHS + SEARCH),
    ("create_rollout", ["strategy_type:str"] + PATHS + trial(short=False) + [
        "cubeful_trial_moves:bool=True", "cubeful_late_threshold:int=0", "target_se:double=0.0",
        "max_batches:int=50", "truncation_ply:int=-1"]),
    ("cubeful_equity_nply", cubeful("Strategy")),
    ("cubeful_probs_nply", cubeful("Strategy")),
    ("cubeful_probs_and_equity_nply", cubeful("Strategy") + ["root_board:list[int]=[]"]),
    ("evaluate_cube_decision_unified", HEAD + ["strategy_type:str"] + PATHS + TAIL),
    ("cube_decision_nply_unified", HEAD + ["n_plies:int=2", "strategy_type:str"] + PATHS + [
        "filter_max_moves:int=5", "filter_threshold:float=0.08", "n_threads:int=1"] + TAIL
     + ["incl_2ply_details:bool=False"]),
]

CLASSES = ("ScenarioSet BenchmarkScenario BenchmarkResult PubEval GameStats NeuralNetwork NNStrategy MultiNNStrategy "
           "TrainingHistoryEntry TDTrainResult Strategy GamePlanStrategy MultiPlyStrategy MoveFilter RolloutConfig "
           "TrialEvalConfig RolloutResult RolloutStrategy CubeInfo CubeDecision BearoffDB BearoffStrategy "
           "GamePlanPairStrategy BackgameAwarePairStrategy").split()
CONSTANTS = [f"MOVE_FILTER_{n}" for n in ("TINY", "NARROW", "NORMAL", "LARGE", "HUGE")]

# Module attributes in registration order; every type is registered right
# before the functions whose defaults or parameters need it.
ATTRIBUTE_ORDER = (
    "RolloutCancelled ScenarioSet BenchmarkScenario make_scenario BenchmarkResult PubEvalWeights PubEval "
    "score_benchmarks_pubeval GameStats play_games_pubeval NeuralNetwork NNStrategy MultiNNStrategy "
    "score_benchmarks_nn score_benchmarks_multi_nn score_benchmarks_3nn TrainingHistoryEntry TDTrainResult td_train "
    "td_train_zorvek td_train_backgame_truncated td_train_multi supervised_train play_games_nn_vs_pubeval "
    "play_games_multi_nn_vs_pubeval play_games_3nn_vs_pubeval create_extended_from_tesauro Strategy "
    "GamePlanStrategy score_benchmarks_5nn play_games_5nn_vs_pubeval play_games_5nn_vs_self td_train_gameplan "
    "is_race is_crashed classify_position classify_game_plan backgame_category containment_category "
    "snake_category massive_category backgame_phase classify_game_plans_batch compute_extended_contact_inputs "
    "encode_boards_batch " + " ".join(FEATURES) + " init_escape_tables cuda_available cuda_supervised_train "
    "cuda_supervised_train_preencoded flip_board possible_moves possible_single_die_moves check_game_over "
    "invert_probs_py MultiPlyStrategy MoveFilter " + " ".join(CONSTANTS) + " create_multipy_5nn "
    "create_multipy_hybrid_5nn create_multipy_nn score_benchmarks_multipy play_games_multipy_vs_pubeval "
    "score_benchmarks_per_scenario_5nn score_benchmark_pr_1ply score_benchmark_pr_nply RolloutConfig "
    "TrialEvalConfig RolloutResult RolloutStrategy create_rollout_5nn create_rollout_hybrid_5nn "
    "score_benchmarks_rollout CubeOwner CubeInfo CubeDecision cubeless_equity get_met can_double_match "
    "cubeless_mwc eq2mwc mwc2eq cl2cf_money cl2cf match_live_cash_points cubeful_equity_nply "
    "reset_cubeful_counters get_cubeful_counters cubeful_probs_nply evaluate_cube_decision_pair "
    "cube_decision_nply_pair cube_efficiency pip_counts cube_decision_1ply evaluate_cube_decision "
    "cube_decision_nply cube_decision_rollout batch_evaluate_positions batch_evaluate_post_move "
    "batch_checker_play BearoffDB BearoffStrategy multipy_set_bearoff_db rollout_set_bearoff_db "
    "GamePlanPairStrategy score_benchmarks_pair score_benchmarks_per_scenario_pair play_games_pair_vs_pubeval "
    "play_games_pair_vs_self td_train_gameplan_pair create_multipy_pair create_rollout_pair "
    "classify_game_plan_pairs_batch game_plan_pair_names BackgameAwarePairStrategy score_benchmarks_stage9 "
    "create_multipy_stage9 create_rollout_stage9 create_strategy create_multipy create_rollout "
    "cubeful_probs_and_equity_nply evaluate_cube_decision_unified cube_decision_nply_unified").split()

STRATEGIES = ["GamePlanStrategy", "MultiPlyStrategy", "RolloutStrategy", "BearoffStrategy", "GamePlanPairStrategy",
              "BackgameAwarePairStrategy"]
NO_CONSTRUCTOR = ["GameStats", "TrainingHistoryEntry", "TDTrainResult", "Strategy", "MultiPlyStrategy",
                  "RolloutResult", "RolloutStrategy", "CubeDecision"]

# (class, read-only properties, read-write properties)
PROPERTIES = [
    ("BenchmarkScenario", [], ["die1", "die2"]),
    ("BenchmarkResult", ["total_error", "count"], []),
    ("GameStats", ["n_games", "p1_wins", "p1_gammons", "p1_backgammons", "p2_wins", "p2_gammons",
                   "p2_backgammons"], []),
    ("TrainingHistoryEntry", ["game_number", "contact_score", "elapsed_seconds"], []),
    ("TDTrainResult", ["games_played", "total_seconds", "history"], []),
    ("MoveFilter", [], ["max_moves", "threshold"]),
    ("RolloutConfig", [], ["n_trials", "truncation_depth", "decision_ply", "truncation_ply", "enable_vr", "filter",
                           "n_threads", "seed", "ultra_late_threshold", "cubeful_trial_moves",
                           "cubeful_late_threshold", "target_se", "max_batches"]),
    ("TrialEvalConfig", [], ["ply", "rollout_trials", "rollout_depth", "rollout_ply"]),
    ("RolloutResult", ["equity", "std_error", "mean_probs", "prob_std_errors", "scalar_vr_equity",
                       "scalar_vr_se"], []),
    ("CubeInfo", [], ["cube_value", "owner"]),
    ("CubeDecision", ["equity_nd", "equity_dt", "equity_dp", "should_double", "should_take", "optimal_equity"], []),
]

# Constructors and methods whose parameter kinds or defaults scripts lean on.
CUBE_METHOD_TAIL = ["away1:int=0", "away2:int=0", "is_crawford:bool=False", "cube_x_override:float=-1.0",
                    "jacoby:bool=True", "beaver:bool=True", "max_cube_value:int=0", "progress:object=None"]
MEMBERS = [
    ("ScenarioSet", "reserve", [["_:int"]]),
    ("PubEval", "__init__", [["weights:PubEvalWeights=TESAURO"]]),
    ("NeuralNetwork", "__init__", [["n_hidden:int=120", "n_inputs:int=196", "eps:float=0.1", "seed:int=42"]]),
    ("NeuralNetwork", "save_weights", [["_:str"]]),
    ("NeuralNetwork", "load_weights", [["_:str"]]),
    ("NeuralNetwork", "compute_equity", [["_:probs"]]),
    ("NNStrategy", "__init__", [["_:NeuralNetwork"], ["weights_path:str", "n_hidden:int=120", "n_inputs:int=196"]]),
    ("MultiNNStrategy", "__init__", [
        ["contact_weights:str", "race_weights:str", "n_hidden:int=120"],
        ["contact_weights:str", "crashed_weights:str", "race_weights:str", "n_hidden:int=120"],
        ["contact_weights:str", "crashed_weights:str", "race_weights:str", "n_hidden_contact:int",
         "n_hidden_crashed:int", "n_hidden_race:int"]]),
    ("GamePlanStrategy", "__init__", [P5 + sizes(80, 120)]),
    ("MoveFilter", "__init__", [[], ["max_moves:int", "threshold:float"]]),
    ("TrialEvalConfig", "__init__", [[], ["ply:int=0", "rollout_trials:int=0", "rollout_depth:int=5",
                                          "rollout_ply:int=1"]]),
    ("CubeInfo", "__init__", [[], ["cube_value:int=1", "owner:CubeOwner=CENTERED"]]),
    ("MultiPlyStrategy", "set_cache_enabled", [["enabled:bool=True"]]),
    ("RolloutStrategy", "evaluate_board", [[BOARD, "pre_move_board:list[int]", "progress:object=None"]]),
    ("RolloutStrategy", "cubeful_evaluate_board", [[BOARD, "pre_move_board:list[int]", "cube_value:int=1",
                                                    "owner:CubeOwner"] + CUBE_METHOD_TAIL]),
    ("RolloutStrategy", "cube_decision", [["checkers:list[int]", "cube_value:int=1", "owner:CubeOwner"]
                                          + CUBE_METHOD_TAIL]),
    ("BearoffDB", "lookup_probs", [[BOARD, "post_move:bool=False"]]),
    ("BearoffDB", "lookup_epc", [[BOARD, "player:int=0"]]),
    ("BearoffDB", "get_mean_rolls", [[BOARD, "player:int=0"]]),
    ("BearoffStrategy", "__init__", [["base:Strategy", "db:BearoffDB"]]),
    ("GamePlanPairStrategy", "__init__", [PATHS]),
    ("BackgameAwarePairStrategy", "__init__", [PATHS + ["phase_containment:bool=False"]]),
]
STATIC = {("NeuralNetwork", "compute_equity"), ("BearoffDB", "position_index"), ("BearoffDB", "index_to_position")}


# ---------------------------------------------------------------- tests


def _functions():
    return [k for k, v in vars(ov).items()
            if not k.startswith("__") and callable(v) and not isinstance(v, type)]


def test_catalogue_counts_and_attribute_order():
    attrs = [k for k in vars(ov) if not k.startswith("__")]
    assert attrs == ATTRIBUTE_ORDER
    assert len(CLASSES) == 24 and all(isinstance(getattr(ov, c), type) for c in CLASSES)
    assert len(_functions()) == 116
    assert sum(len(signatures(getattr(ov, n), n)) for n in _functions()) == 128
    assert all(type(getattr(ov, c)) is ov.MoveFilter for c in CONSTANTS)
    assert ov.RolloutCancelled.__bases__ == (Exception,)
    assert ov.RolloutCancelled.__module__ == "orvane_native"
    for enum, members in (("PubEvalWeights", ["TESAURO", "LISTNET"]), ("CubeOwner", ["CENTERED", "PLAYER",
                                                                                      "OPPONENT"])):
        assert list(getattr(ov, enum).__members__) == members
        assert not any(hasattr(ov, m) for m in members)  # members stay on their enum


def test_every_registration_has_its_parameters_and_defaults():
    expected = {}
    for name, spec in REGISTRATIONS:
        expected.setdefault(name, []).append(parse_spec(spec))
    assert sorted(expected) == sorted(_functions())
    for name, overloads in expected.items():
        actual = signatures(getattr(ov, name), name)
        assert len(actual) == len(overloads), name
        for i, (a, e) in enumerate(zip(actual, overloads)):
            assert_params(f"{name} #{i + 1}", a, e)


def test_bearoff_database_parameters_show_the_python_class():
    # These are registered before BearoffDB, whose C++ name they showed.
    for name in ("cubeful_equity_nply", "cubeful_probs_nply", "evaluate_cube_decision", "evaluate_cube_decision_pair",
                 "cube_decision_nply", "cube_decision_nply_pair"):
        lines = [ln for ln in getattr(ov, name).__doc__.splitlines() if re.match(rf"(\d+\. )?{name}\(\w", ln)]
        assert lines and all("bearoff_db: orvane_native.BearoffDB = None" in ln for ln in lines), name
    assert not [n for n in _functions() if "orvane::BearoffDB" in getattr(ov, n).__doc__]


def test_no_signature_shows_a_cpp_type_name():
    docs = [(n, getattr(ov, n).__doc__) for n in _functions()]
    docs += [(f"{c}.{m}", getattr(getattr(ov, c), m).__doc__) for c in CLASSES for m in vars(getattr(ov, c))
             if callable(getattr(getattr(ov, c), m)) and getattr(getattr(ov, c), m).__doc__]
    assert not [name for name, doc in docs if "orvane::" in doc]


def test_class_bases_constructors_and_properties():
    for name in CLASSES:
        cls = getattr(ov, name)
        assert issubclass(cls, ov.Strategy) == (name in STRATEGIES + ["Strategy"]), name
        if name in STRATEGIES:
            assert cls.__bases__ == (ov.Strategy,), name
        assert cls.__doc__ is None, name
    for name in NO_CONSTRUCTOR:
        with pytest.raises(TypeError, match=": No constructor defined!$"):
            getattr(ov, name)()
    constructors = [c for c in CLASSES if c not in NO_CONSTRUCTOR]
    assert sum(len(signatures(getattr(ov, c).__init__, "__init__")) for c in constructors) == 22
    counted = 0
    for name, read_only, read_write in PROPERTIES:
        props = {k: v for k, v in vars(getattr(ov, name)).items() if isinstance(v, property)}
        assert list(props) == read_only + read_write, name
        assert [k for k, p in props.items() if p.fset is None] == read_only, name
        counted += len(props)
    assert counted == 50


def test_member_signatures():
    methods = statics = 0
    for name in CLASSES:
        for k, v in vars(getattr(ov, name)).items():
            if isinstance(v, staticmethod):
                statics += 1
                assert (name, k) in STATIC
            elif callable(v) and k != "__init__" and not k.startswith("_pybind11"):
                methods += 1
    assert (methods, statics) == (55, 3)
    for cls, member, overloads in MEMBERS:
        fn = getattr(getattr(ov, cls), member)
        actual = signatures(fn, member)
        assert len(actual) == len(overloads), f"{cls}.{member}"
        for a, e in zip(actual, overloads):
            assert_params(f"{cls}.{member}", a, parse_spec(e))
