"""Calls that look like mistakes are refused before any work, naming what is wrong."""
import math
import os
import re

import numpy as np
import pytest

import orvane_native as ov
from conftest import START
from net_files import write_net, write_nets

Owner = ov.CubeOwner
HIDDEN = 4
PROBS = [0.6, 0.2, 0.01, 0.1, 0.005]
FIVE_NAMES = ("purerace", "racing", "attacking", "priming", "anchoring")


def changed(entries):
    b = list(START)
    for point, value in entries.items():
        b[point] = value
    return b


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad_input_nets")
    five = write_nets(folder, (196, 244, 244, 244, 244), 10, HIDDEN)
    pair = write_nets(folder, [196] + [244] * 16, 30, HIDDEN)
    backgame = write_nets(folder, [196] + [244] * 18, 50, HIDDEN)
    return {"folder": folder, "five": five, "pair": pair, "backgame": backgame}


@pytest.fixture(scope="module")
def kit(nets):
    """Every kind of strategy an analysis function takes, built once."""
    five, sizes = nets["five"], [HIDDEN] * 5
    gameplan = ov.GamePlanStrategy(*five, *sizes)
    return {
        "gameplan": gameplan,
        "nn": ov.NNStrategy(five[1], HIDDEN, 244),
        "multi_nn": ov.MultiNNStrategy(five[1], five[0], HIDDEN),
        "pair": ov.GamePlanPairStrategy(nets["pair"], [HIDDEN] * 17),
        "backgame": ov.BackgameAwarePairStrategy(nets["backgame"], [HIDDEN] * 19),
        "bearoff": ov.BearoffStrategy(gameplan, ov.BearoffDB()),
        "search": ov.create_multipy_5nn(*five, *sizes),
        "rollout": ov.create_rollout_5nn(*five, *sizes, n_trials=1),
        "five_kw": {**{f"{n}_weights": p for n, p in zip(FIVE_NAMES, five)},
                    **{f"n_hidden_{n}": HIDDEN for n in FIVE_NAMES}},
    }


def play(board, **kw):
    return {"board": board, "die1": 3, "die2": 1, "cube_value": 1, "cube_owner": Owner.CENTERED, **kw}


# ---- Away counts ----

BAD_SCORES = [(26, 26), (-1, -1), (4, 0), (0, 4), (-1, 5), (5, 26), (0, -1), (2**31 - 1, 3)]

# Each takes (kit, away1, away2). The table lookup get_met is not among them:
# it answers for any score (0-away has won, counts above 25 read row 25).
# The functions that build their evaluator are given no weight files: the
# refusal comes before any file is read.
SCORE_CALLS = {
    "can_double_match": lambda k, a1, a2: ov.can_double_match(a1, a2, 1, Owner.CENTERED, False),
    "cubeless_mwc": lambda k, a1, a2: ov.cubeless_mwc(PROBS, a1, a2),
    "eq2mwc": lambda k, a1, a2: ov.eq2mwc(0.2, a1, a2),
    "mwc2eq": lambda k, a1, a2: ov.mwc2eq(0.6, a1, a2),
    "cl2cf": lambda k, a1, a2: ov.cl2cf(PROBS, 1, Owner.CENTERED, 0.68, a1, a2),
    "match_live_cash_points": lambda k, a1, a2: ov.match_live_cash_points(a1, a2, 1),
    "cube_decision_1ply": lambda k, a1, a2: ov.cube_decision_1ply(PROBS, away1=a1, away2=a2),
    "evaluate_cube_decision": lambda k, a1, a2: ov.evaluate_cube_decision(START, away1=a1, away2=a2),
    "evaluate_cube_decision_pair": lambda k, a1, a2: ov.evaluate_cube_decision_pair(START, away1=a1, away2=a2),
    "evaluate_cube_decision_unified": lambda k, a1, a2: ov.evaluate_cube_decision_unified(
        START, strategy_type="5nn", weight_paths=[], hidden_sizes=[], away1=a1, away2=a2),
    "cube_decision_nply": lambda k, a1, a2: ov.cube_decision_nply(START, away1=a1, away2=a2),
    "cube_decision_nply_pair": lambda k, a1, a2: ov.cube_decision_nply_pair(START, away1=a1, away2=a2),
    "cube_decision_nply_unified": lambda k, a1, a2: ov.cube_decision_nply_unified(
        START, strategy_type="5nn", weight_paths=[], hidden_sizes=[], away1=a1, away2=a2),
    "cube_decision_rollout": lambda k, a1, a2: ov.cube_decision_rollout(START, away1=a1, away2=a2),
    "cubeful_equity_nply": lambda k, a1, a2: ov.cubeful_equity_nply(START, Owner.CENTERED, k["gameplan"],
                                                                    away1=a1, away2=a2),
    "cubeful_equity_nply (Strategy)": lambda k, a1, a2: ov.cubeful_equity_nply(START, Owner.CENTERED, k["pair"],
                                                                               away1=a1, away2=a2),
    "cubeful_probs_nply": lambda k, a1, a2: ov.cubeful_probs_nply(START, Owner.CENTERED, k["gameplan"],
                                                                  away1=a1, away2=a2),
    "cubeful_probs_and_equity_nply": lambda k, a1, a2: ov.cubeful_probs_and_equity_nply(
        START, Owner.CENTERED, k["pair"], away1=a1, away2=a2),
    "RolloutStrategy.cube_decision": lambda k, a1, a2: k["rollout"].cube_decision(
        START, owner=Owner.CENTERED, away1=a1, away2=a2),
    "RolloutStrategy.cubeful_evaluate_board": lambda k, a1, a2: k["rollout"].cubeful_evaluate_board(
        START, START, owner=Owner.CENTERED, away1=a1, away2=a2),
    "batch_evaluate_positions": lambda k, a1, a2: ov.batch_evaluate_positions(
        [(START, 1, Owner.CENTERED), (START, 1, Owner.CENTERED, a1, a2, False)], k["gameplan"]),
    "batch_evaluate_post_move": lambda k, a1, a2: ov.batch_evaluate_post_move(
        [(START, Owner.CENTERED), (START, Owner.CENTERED, 1, a1, a2)], k["gameplan"]),
    "batch_checker_play": lambda k, a1, a2: ov.batch_checker_play([play(START), play(START, away1=a1, away2=a2)],
                                                                  k["gameplan"]),
}
# Where a list item carries the score, the message names the item.
SCORE_ITEM = {"batch_evaluate_positions": "positions[1]: ", "batch_evaluate_post_move": "positions[1]: ",
              "batch_checker_play": "inputs[1]: "}


@pytest.mark.parametrize("name", SCORE_CALLS)
def test_scores_outside_the_table_are_refused_naming_both_counts(kit, name):
    prefix = re.escape(SCORE_ITEM.get(name, ""))
    for a1, a2 in BAD_SCORES:
        text = f"away1={a1}, away2={a2}: away counts must both be 0 (money) or both from 1 to 25"
        with pytest.raises(ValueError, match=("^" + prefix if prefix else "^") + re.escape(text) + "$"):
            SCORE_CALLS[name](kit, a1, a2)


def test_scores_at_the_edges_of_the_table_are_taken():
    for a1, a2 in [(0, 0), (1, 1), (1, 25), (25, 1), (25, 25)]:
        ov.get_met(a1, a2)
        ov.cube_decision_1ply(PROBS, away1=a1, away2=a2)
    # The cube decision at 26-away used to be all zeros; at 25-away it is a real one.
    d = ov.cube_decision_1ply(PROBS, away1=25, away2=25)
    assert (d.equity_nd, d.equity_dt, d.equity_dp) != (0.0, 0.0, 0.0)


# ---- Impossible boards ----

BAD_BOARDS = [
    (changed({1: -5}), "18 opponent checkers (a side has at most 15)"),
    (changed({6: 6}), "16 player checkers (a side has at most 15)"),
    (changed({1: -1, 25: -1}), "an opponent's checker on the player's bar (entry 25 is -1)"),
    (changed({6: 4, 0: -1}), "a player's checker on the opponent's bar (entry 0 is -1)"),
]

# Each entry: the label the refusal carries, and a call taking (kit, board).
BOARD_CALLS = {
    "NNStrategy.evaluate_board": ("board", lambda k, b: k["nn"].evaluate_board(b, START)),
    "NNStrategy.evaluate_board pre": ("pre_move_board", lambda k, b: k["nn"].evaluate_board(START, b)),
    "MultiNNStrategy.evaluate_board": ("board", lambda k, b: k["multi_nn"].evaluate_board(b, START)),
    "GamePlanStrategy.evaluate_board": ("pre_move_board", lambda k, b: k["gameplan"].evaluate_board(START, b)),
    "GamePlanPairStrategy.evaluate_board": ("board", lambda k, b: k["pair"].evaluate_board(b, START)),
    "BackgameAwarePairStrategy.evaluate_board": ("board", lambda k, b: k["backgame"].evaluate_board(b, START)),
    "Strategy.evaluate_board": ("board", lambda k, b: k["bearoff"].evaluate_board(b, START)),
    "MultiPlyStrategy.evaluate_board": ("board", lambda k, b: k["search"].evaluate_board(b, START)),
    "MultiPlyStrategy.best_move_index": ("candidates[1]", lambda k, b: k["search"].best_move_index([START, b], START)),
    "MultiPlyStrategy.best_move_index pre": ("pre_move_board",
                                             lambda k, b: k["search"].best_move_index([START, START], b)),
    "RolloutStrategy.rollout_position": ("board", lambda k, b: k["rollout"].rollout_position(b)),
    "RolloutStrategy.evaluate_board": ("board", lambda k, b: k["rollout"].evaluate_board(b, START)),
    "RolloutStrategy.cubeful_evaluate_board": (
        "board", lambda k, b: k["rollout"].cubeful_evaluate_board(b, START, owner=Owner.CENTERED)),
    "RolloutStrategy.cube_decision": ("checkers", lambda k, b: k["rollout"].cube_decision(b, owner=Owner.CENTERED)),
    # The cube functions that build their evaluator get no weight files: the board is refused first.
    "evaluate_cube_decision": ("checkers", lambda k, b: ov.evaluate_cube_decision(b)),
    "evaluate_cube_decision_pair": ("checkers", lambda k, b: ov.evaluate_cube_decision_pair(b)),
    "evaluate_cube_decision_unified": ("checkers", lambda k, b: ov.evaluate_cube_decision_unified(
        b, strategy_type="pair", weight_paths=[], hidden_sizes=[])),
    "cube_decision_nply": ("checkers", lambda k, b: ov.cube_decision_nply(b)),
    "cube_decision_nply_pair": ("checkers", lambda k, b: ov.cube_decision_nply_pair(b)),
    "cube_decision_nply_unified": ("checkers", lambda k, b: ov.cube_decision_nply_unified(
        b, strategy_type="pair", weight_paths=[], hidden_sizes=[])),
    "cube_decision_rollout": ("checkers", lambda k, b: ov.cube_decision_rollout(b)),
    "cubeful_equity_nply": ("board", lambda k, b: ov.cubeful_equity_nply(b, Owner.CENTERED, k["gameplan"])),
    "cubeful_probs_nply": ("board", lambda k, b: ov.cubeful_probs_nply(b, Owner.CENTERED, k["pair"])),
    "cubeful_probs_and_equity_nply": ("root_board", lambda k, b: ov.cubeful_probs_and_equity_nply(
        START, Owner.CENTERED, k["pair"], root_board=b)),
    "batch_evaluate_positions": ("positions[1]", lambda k, b: ov.batch_evaluate_positions(
        [(START, 1, Owner.CENTERED), (b, 1, Owner.CENTERED)], k["gameplan"])),
    "batch_evaluate_post_move": ("positions[1]", lambda k, b: ov.batch_evaluate_post_move(
        [(START, Owner.CENTERED), (b, Owner.CENTERED)], k["search"])),
    "batch_checker_play": ("inputs[1]", lambda k, b: ov.batch_checker_play([play(START), play(b)], k["gameplan"],
                                                                           k["search"])),
}


@pytest.mark.parametrize("name", BOARD_CALLS)
def test_impossible_boards_are_refused_naming_the_argument_and_fault(kit, name):
    label, call = BOARD_CALLS[name]
    for board, fault in BAD_BOARDS:
        with pytest.raises(ValueError, match="^" + re.escape(f"{label}: {fault}") + "$"):
            call(kit, board)
    # A wrong length is still the length error.
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        call(kit, START[:25])


def test_reachable_edge_positions_are_analysed(kit):
    # Finished games, everything on the bar, all fifteen on one point.
    for board in (changed({i: 0 for i in range(1, 25)} | {1: 0, 24: -15}),
                  [15] + [0] * 24 + [15], [0, 15] + [0] * 22 + [-15, 0]):
        kit["gameplan"].evaluate_board(board, board)
        ov.batch_evaluate_post_move([(board, Owner.CENTERED)], kit["gameplan"])


def test_feature_and_encoding_functions_take_any_board():
    board = BAD_BOARDS[0][0]
    assert len(ov.compute_tesauro_inputs(board)) == 196
    ov.is_race(board)
    ov.flip_board(board)
    ov.pip_counts(board)


# ---- Depths ----

@pytest.mark.parametrize("call, limit", [
    (lambda k: ov.cubeful_equity_nply(START, Owner.CENTERED, k["gameplan"], n_plies=8), 7),
    (lambda k: ov.cubeful_probs_nply(START, Owner.CENTERED, k["pair"], n_plies=8), 7),
    (lambda k: ov.cubeful_probs_and_equity_nply(START, Owner.CENTERED, k["pair"], n_plies=9), 7),
    (lambda k: ov.cube_decision_nply(START, n_plies=7), 6),
    (lambda k: ov.cube_decision_nply_pair(START, n_plies=7, incl_2ply_details=True), 6),
    (lambda k: ov.cube_decision_nply_unified(START, n_plies=8, strategy_type="5nn", weight_paths=[],
                                             hidden_sizes=[]), 6),
    (lambda k: ov.create_multipy_5nn(*k["five_kw"].values(), n_plies=8).evaluate_board(START, START), 7),
])
def test_one_depth_limit_message_everywhere(kit, call, limit):
    # The cube functions are given no weight files: the depth is refused first.
    with pytest.raises(ValueError, match=f"^n_plies must not exceed {limit}$"):
        call(kit)


def test_depths_of_one_or_less_keep_their_meaning_and_say_it(kit):
    one = ov.cubeful_equity_nply(START, Owner.CENTERED, kit["gameplan"], n_plies=1)
    for n in (0, -3):
        assert ov.cubeful_equity_nply(START, Owner.CENTERED, kit["gameplan"], n_plies=n) == one
        d = ov.cube_decision_nply(START, n_plies=n, **kit["five_kw"])
        assert d["n_plies"] == n
        assert ov.create_multipy_5nn(*kit["five_kw"].values(), n_plies=n).n_plies() == 1
    depth_notes = {
        "n_plies of 1 or less searches one ply; more than 7 is refused":
            (ov.cubeful_equity_nply, ov.cubeful_probs_nply, ov.cubeful_probs_and_equity_nply),
        "n_plies of 1 or less gives the 1-ply decision":
            (ov.cube_decision_nply, ov.cube_decision_nply_pair, ov.cube_decision_nply_unified),
        "n_plies below 1 is taken as 1; searches deeper than 7 plies are refused":
            (ov.create_multipy_5nn, ov.create_multipy_hybrid_5nn, ov.create_multipy_nn, ov.create_multipy_pair,
             ov.create_multipy_stage9, ov.create_multipy),
    }
    for note, functions in depth_notes.items():
        for fn in functions:
            # The function's own text stays the summary that help() and editors show.
            for summary in summaries(fn):
                assert summary and not summary.startswith("n_plies"), (fn.__name__, summary)
            assert note in fn.__doc__


def summaries(fn):
    """The first docstring line after each signature (one per overload)."""
    lines = fn.__doc__.splitlines()
    signature = re.compile(rf"^(\d+\. )?{fn.__name__}\(")
    found = []
    for i, line in enumerate(lines):
        if signature.match(line):
            rest = [ln for ln in lines[i + 1:] if ln.strip()]
            found.append(rest[0] if rest else "")
    assert found, fn.__doc__
    return found


# ---- Weight files of another shape ----

def test_loaders_say_what_the_file_holds(nets, tmp_path):
    five, pair, folder = nets["five"], nets["pair"], nets["folder"]
    wide = list(five)
    wide_sizes = [HIDDEN, HIDDEN, HIDDEN + 5, HIDDEN, HIDDEN]
    held = f"(the file has {HIDDEN} hidden units, {HIDDEN + 5} given)"
    cases = [
        (lambda: ov.create_multipy_5nn(*wide, *wide_sizes), f"Failed to load attacking weights: {five[2]} {held}"),
        (lambda: ov.GamePlanStrategy(*wide, *wide_sizes), f"Failed to load attacking weights: {five[2]} {held}"),
        (lambda: ov.GamePlanPairStrategy(pair, [HIDDEN] * 3 + [HIDDEN + 5] + [HIDDEN] * 13),
         f"Failed to load weights for race_prim: {pair[3]} {held}"),
        (lambda: ov.BackgameAwarePairStrategy(nets["backgame"], [HIDDEN + 5] * 19),
         f"Failed to load weights for index 0: {nets['backgame'][0]} {held}"),
        (lambda: ov.NNStrategy(five[0], HIDDEN + 5), f"Failed to load weights from: {five[0]} {held}"),
        (lambda: ov.NNStrategy(five[0], HIDDEN, 244),
         f"Failed to load weights from: {five[0]} (the file has 196 inputs, 244 expected)"),
        (lambda: ov.create_extended_from_tesauro(five[0], str(tmp_path / "x.weights"), HIDDEN + 5),
         f"Failed to load source weights: {five[0]} {held}"),
        (lambda: ov.supervised_train(np.zeros((1, 26), np.int32), np.zeros((1, 5), np.float32),
                                     weights_path=five[0], n_hidden=HIDDEN + 5, epochs=1),
         f"Failed to load weights: {five[0]} {held}"),
        (lambda: ov.td_train(n_games=0, n_hidden=HIDDEN + 5, models_dir=str(tmp_path), resume_from=five[0]),
         f"Failed to load weights: {five[0]} {held}"),
    ]
    for make, message in cases:
        with pytest.raises(RuntimeError) as err:
            make()
        assert str(err.value) == message
    # A short file says so; a missing one is named alone.
    short = tmp_path / "short.weights"
    short.write_bytes(open(five[0], "rb").read()[:100])
    missing = str(folder / "absent.weights")
    for path, tail in [(str(short), " (the file is shorter than its header says)"), (missing, "")]:
        with pytest.raises(RuntimeError) as err:
            ov.NNStrategy(path, HIDDEN)
        assert str(err.value) == f"Failed to load weights from: {path}{tail}"


# ---- Non-finite weights ----

def test_non_finite_weights_are_never_saved(tmp_path):
    target = tmp_path / "kept.weights"
    assert ov.NeuralNetwork(2, 196, 0.1, 1).save_weights(str(target))
    before = target.read_bytes()
    for eps in (math.inf, math.nan):
        assert ov.NeuralNetwork(2, 196, eps, 1).save_weights(str(target)) is False
        assert ov.NeuralNetwork(2, 196, eps, 1).save_weights(str(tmp_path / "new.weights")) is False
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["kept.weights"]


@pytest.mark.parametrize("train, files, which", [
    (lambda d: ov.td_train(n_games=3, alpha=math.inf, n_hidden=2, benchmark_interval=1, models_dir=d,
                           model_name="m"), ["m.weights"], "the network"),
    (lambda d: ov.td_train_gameplan(n_games=3, alpha=math.inf, n_hidden_purerace=2, n_hidden_racing=2,
                                    n_hidden_attacking=2, n_hidden_priming=2, n_hidden_anchoring=2,
                                    benchmark_interval=1, models_dir=d, model_name="m"),
     [f"m_{n}.weights" for n in FIVE_NAMES], "the racing network|the attacking network|the priming network"
     "|the anchoring network|the purerace network"),
])
def test_a_diverged_run_stops_and_keeps_its_last_checkpoint(tmp_path, capsys, train, files, which):
    with pytest.raises(RuntimeError, match=rf"^Training diverged: ({which}) has weights that are not finite at "
                                           r"game 1; the files of the last checkpoint are kept$"):
        train(str(tmp_path))
    # The checkpoint before the first game is whole and loads.
    for name in files:
        path = tmp_path / name
        n = ov.NeuralNetwork(2, 196 if name in ("m.weights", "m_purerace.weights") else 244, 0.1, 9)
        assert n.load_weights(str(path)), name
    history = (tmp_path / "m.history.csv").read_text().splitlines()
    assert history[0] == "game,contact_score,elapsed_seconds" and [h.split(",")[0] for h in history[1:]] == ["0"]


def test_bearoff_load_refuses_a_non_finite_mean(tmp_path):
    db = ov.BearoffDB()
    db.generate()
    good = tmp_path / "good.bin"
    assert db.save(str(good))
    raw = bytearray(good.read_bytes())
    means = 3472924  # offset of the mean-rolls table
    for value in (np.nan, np.inf):
        bad = tmp_path / "bad.bin"
        patched = bytearray(raw)
        patched[means + 4 * 500:means + 4 * 501] = np.float32(value).tobytes()
        bad.write_bytes(bytes(patched))
        assert db.load(str(bad)) is False
        assert db.is_loaded()  # the database loaded before stays whole
    fresh = ov.BearoffDB()
    assert fresh.load(str(good)) and fresh.is_loaded()
