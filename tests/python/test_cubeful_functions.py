import re

import pytest

import orvane_native as ov
from net_files import write_nets

Owner = ov.CubeOwner
HIDDEN = 6
FIVE_NAMES = ("purerace", "racing", "attacking", "priming", "anchoring")
DECISION_KEYS = ["probs", "cubeless_equity", "equity_nd", "equity_dt", "equity_dp", "should_double",
                 "should_take", "optimal_equity", "is_beaver", "n_plies"]
ROLL_ORDER = [(d, d) for d in range(1, 7)] + [(a, b) for a in range(1, 7) for b in range(a + 1, 7)]


def race_board(mine, theirs):
    """Player's counts on points 1..6, opponent's on its points 1..6."""
    b = [0] * 26
    for i, v in enumerate(mine):
        b[1 + i] = v
    for i, v in enumerate(theirs):
        b[24 - i] = -v
    return b


# The player bears off next roll unless it rolls small; the opponent is far behind.
WINNING_RACE = race_board([1, 1, 1, 1, 0, 0], [0, 0, 1, 1, 2, 2])
EVEN_RACE = race_board([0, 0, 0, 2, 2, 2], [0, 0, 0, 2, 2, 2])


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cubeful_nets")
    five = write_nets(folder, (196, 244, 244, 244, 244), 10, HIDDEN)
    pair = write_nets(folder, [196] + [244] * 16, 30, HIDDEN)
    return five, pair


@pytest.fixture(scope="module")
def five_kw(nets):
    five, _ = nets
    kw = {f"{name}_weights": path for name, path in zip(FIVE_NAMES, five)}
    kw.update({f"n_hidden_{name}": HIDDEN for name in FIVE_NAMES})
    return kw


@pytest.fixture(scope="module")
def gameplan(nets):
    return ov.GamePlanStrategy(*nets[0], *[HIDDEN] * 5)


@pytest.fixture(scope="module")
def bearoff_db():
    db = ov.BearoffDB()
    db.generate()
    return db


def decision_of(d):
    return {k: d[k] for k in DECISION_KEYS if k != "n_plies"}


def check_decision(d, money, beaver=True, may_double=True):
    nd, dt, dp = d["equity_nd"], d["equity_dt"], d["equity_dp"]
    assert list(d)[:len(DECISION_KEYS)] == DECISION_KEYS
    assert len(d["probs"]) == 5
    p = d["probs"]
    assert d["cubeless_equity"] == pytest.approx(2 * p[0] - 1 + p[1] - p[3] + p[2] - p[4], abs=1e-6)
    if money:
        assert dp == 1.0
        assert d["is_beaver"] == (beaver and dt < 0)
    if not may_double:
        assert (d["should_double"], d["should_take"], d["optimal_equity"]) == (False, True, nd)
        return
    assert d["optimal_equity"] == (min(dt, dp) if d["should_double"] else nd)
    if money:
        assert d["should_double"] == (nd < min(dt, dp))
        assert d["should_take"] == (dt <= dp)
    elif abs(dt - dp) > 1e-5:
        assert d["should_take"] == (dt < dp)


def test_one_ply_equals_the_one_ply_functions(nets, five_kw, gameplan, start_board):
    five, pair = nets
    for cube in ({}, {"away1": 5, "away2": 3}, {"cube_value": 2, "owner": Owner.PLAYER, "cube_x_override": 0.5},
                 {"owner": Owner.OPPONENT, "beaver": False}):
        one = ov.evaluate_cube_decision(start_board, **five_kw, **cube)
        for n_plies in (1, 0, -3):
            d = ov.cube_decision_nply(start_board, n_plies=n_plies, **five_kw, **cube)
            assert decision_of(d) == {k: one[k] for k in decision_of(d)}
            assert d["n_plies"] == n_plies
        pair_one = ov.evaluate_cube_decision_pair(start_board, weight_paths=pair, hidden_sizes=[HIDDEN] * 17, **cube)
        pair_d = ov.cube_decision_nply_pair(start_board, n_plies=1, weight_paths=pair, hidden_sizes=[HIDDEN] * 17,
                                            **cube)
        assert decision_of(pair_d) == {k: pair_one[k] for k in decision_of(pair_d)}
        args = dict(strategy_type="5nn", weight_paths=five, hidden_sizes=[HIDDEN] * 5, **cube)
        uni = ov.cube_decision_nply_unified(start_board, n_plies=1, **args)
        assert decision_of(uni) == decision_of(ov.cube_decision_nply(start_board, n_plies=1, **five_kw, **cube))
        assert decision_of(uni) == {k: v for k, v in ov.evaluate_cube_decision_unified(start_board, **args).items()
                                    if k in decision_of(uni)}

    # The cubeful equity at one ply is the leaf's: no cube action at the root.
    one = ov.evaluate_cube_decision(start_board, **five_kw)
    assert ov.cubeful_equity_nply(start_board, Owner.CENTERED, gameplan, n_plies=1) == one["equity_nd"]
    assert ov.cubeful_probs_nply(start_board, Owner.CENTERED, gameplan, n_plies=1) == one["probs"]


@pytest.mark.parametrize("board", [None, EVEN_RACE], ids=["start", "race"])
@pytest.mark.parametrize("cube", [
    {},
    {"owner": Owner.OPPONENT},
    {"cube_value": 2, "owner": Owner.PLAYER, "beaver": False},
    {"max_cube_value": 1},
    {"away1": 5, "away2": 5},
    {"away1": 3, "away2": 6, "cube_value": 2, "owner": Owner.PLAYER},
    {"away1": 4, "away2": 1, "is_crawford": True},
], ids=["money", "opp-owns", "no-beaver", "limit", "5-5", "3-6-cube2", "crawford"])
def test_two_ply_decisions_are_consistent(five_kw, gameplan, start_board, board, cube):
    board = board or start_board
    d = ov.cube_decision_nply(board, **five_kw, **cube)
    money = not cube.get("away1")
    may_double = cube.get("owner", Owner.CENTERED) != Owner.OPPONENT and "max_cube_value" not in cube \
        and not cube.get("is_crawford")
    check_decision(d, money, cube.get("beaver", True), may_double)
    assert d["n_plies"] == 2 and "details" not in d

    # The cubeless probabilities do not depend on the cube.
    assert d["probs"] == ov.cube_decision_nply(board, **five_kw)["probs"]

    # The equity search applies the root cube action and agrees with the decision.
    owner = cube.get("owner", Owner.CENTERED)
    args = {k: v for k, v in cube.items() if k in ("cube_value", "away1", "away2", "is_crawford", "beaver")}
    equity = ov.cubeful_equity_nply(board, owner, gameplan, **args)
    if "max_cube_value" not in cube:
        assert equity == pytest.approx(d["optimal_equity"], abs=1e-5)
    both = ov.cubeful_probs_and_equity_nply(board, owner, gameplan, **args)
    assert list(both) == ["probs", "equity"]
    assert both["equity"] == equity
    assert both["probs"] == ov.cubeful_probs_nply(board, owner, gameplan, **args)


def test_beaver_and_double_pass(five_kw, bearoff_db, start_board):
    with_beaver = ov.cube_decision_nply(start_board, **five_kw)
    without = ov.cube_decision_nply(start_board, beaver=False, **five_kw)
    factor = 2 if with_beaver["is_beaver"] else 1
    assert with_beaver["equity_dt"] == factor * without["equity_dt"]
    assert without["is_beaver"] is False

    d = ov.cube_decision_nply(WINNING_RACE, bearoff_db=bearoff_db, **five_kw)
    check_decision(d, money=True)
    assert (d["should_double"], d["should_take"], d["optimal_equity"]) == (True, False, 1.0)


def test_details_at_two_plies(five_kw, start_board):
    d = ov.cube_decision_nply(start_board, incl_2ply_details=True, **five_kw)
    assert list(d) == DECISION_KEYS + ["details"]
    details = d["details"]
    assert list(details) == ["nd", "dt"]
    for branch, key in (("nd", "equity_nd"), ("dt", "equity_dt")):
        entries = details[branch]
        assert [(e["die1"], e["die2"]) for e in entries] == ROLL_ORDER
        for e in entries:
            assert list(e) == ["die1", "die2", "checkers", "cubeful_equity", "probs"]
            legal = [list(b) for b in ov.possible_moves(start_board, e["die1"], e["die2"])]
            assert e["checkers"] in legal
            assert len(e["probs"]) == 5
        mean = sum((1 if e["die1"] == e["die2"] else 2) * e["cubeful_equity"] for e in entries) / 36
        factor = 2 if branch == "dt" and d["is_beaver"] else 1
        assert factor * mean == pytest.approx(d[key], abs=1e-5)

    unified = ov.cube_decision_nply_unified(start_board, strategy_type="5nn", weight_paths=[
        five_kw[f"{n}_weights"] for n in FIVE_NAMES], hidden_sizes=[HIDDEN] * 5, incl_2ply_details=True)
    assert [len(unified["details"][b]) for b in ("nd", "dt")] == [21, 21]


def test_counters(five_kw, gameplan, start_board):
    zeros = {"leaf_count": 0, "internal_count": 0, "cache_hit_count": 0, "move_gen_count": 0,
             "total_candidates": 0}
    assert ov.reset_cubeful_counters() is None
    assert ov.get_cubeful_counters() == zeros
    assert list(ov.get_cubeful_counters()) == list(zeros)
    ov.cubeful_equity_nply(start_board, Owner.CENTERED, gameplan)
    ov.cube_decision_nply(start_board, **five_kw)
    assert ov.get_cubeful_counters() == zeros
    ov.cube_decision_nply(start_board, incl_2ply_details=True, **five_kw)
    assert sum(ov.get_cubeful_counters().values()) > 0
    ov.reset_cubeful_counters()
    assert ov.get_cubeful_counters() == zeros


def test_bearoff_database_is_borrowed_for_the_call(nets, five_kw, gameplan, bearoff_db):
    board = EVEN_RACE
    unloaded = ov.BearoffDB()
    # A strategy never searched without the database, so that nothing cached
    # under its identity can stand in for the exact answers.
    wrapped = ov.BearoffStrategy(ov.GamePlanStrategy(*nets[0], *[HIDDEN] * 5), bearoff_db)
    for fn in (ov.cubeful_equity_nply, ov.cubeful_probs_nply, ov.cubeful_probs_and_equity_nply):
        plain = fn(board, Owner.CENTERED, gameplan)
        exact = fn(board, Owner.CENTERED, gameplan, bearoff_db=bearoff_db)
        assert exact != plain
        assert fn(board, Owner.CENTERED, gameplan) == plain
        assert exact == fn(board, Owner.CENTERED, wrapped)
        assert fn(board, Owner.CENTERED, gameplan, bearoff_db=unloaded) == plain
        # Any other strategy takes the second registration and gives the same answer.
        assert fn(board, Owner.CENTERED, ov.BearoffStrategy(gameplan, unloaded)) == plain

    plain = ov.cube_decision_nply(board, **five_kw)
    assert ov.cube_decision_nply(board, bearoff_db=unloaded, **five_kw) == plain
    exact = ov.cube_decision_nply(board, bearoff_db=bearoff_db, **five_kw)
    assert exact["probs"] != plain["probs"] and exact["equity_nd"] != plain["equity_nd"]
    one = ov.cube_decision_nply(board, n_plies=1, bearoff_db=bearoff_db, **five_kw)
    q = bearoff_db.lookup_probs(ov.flip_board(board), post_move=True)
    assert one["probs"] == pytest.approx([1 - q[0], q[3], q[4], q[1], q[2]], abs=1e-7)


def test_match_fields_of_the_equity_and_probs_functions(gameplan, start_board):
    def equity(**kw):
        return ov.cubeful_equity_nply(start_board, Owner.CENTERED, gameplan, **kw)

    def both(**kw):
        return ov.cubeful_probs_and_equity_nply(start_board, Owner.CENTERED, gameplan, **kw)

    # A Crawford flag in money play changes nothing for the equity function.
    money = equity()
    assert equity(is_crawford=True) == money
    assert equity(away1=5, away2=5) != money
    assert both(away1=5, away2=5)["equity"] != both()["equity"]
    # A score of one side only is refused by both, as everywhere.
    for kw in ({"away1": 3, "away2": 0}, {"away1": -2, "away2": 5}, {"away1": -2, "away2": -7}):
        for call in (equity, both):
            with pytest.raises(ValueError, match="away counts must both be 0"):
                call(**kw)


BAD_BOARD = [0] * 25


@pytest.mark.parametrize("call, exc, text", [
    (lambda s, kw, b: ov.cube_decision_nply(BAD_BOARD, n_plies=1, incl_2ply_details=True),
     ValueError, "incl_2ply_details requires n_plies >= 2 (analysis depth not deep enough)"),
    (lambda s, kw, b: ov.cube_decision_nply_pair(b, n_plies=0, incl_2ply_details=True),
     ValueError, "incl_2ply_details requires n_plies >= 2 (analysis depth not deep enough)"),
    (lambda s, kw, b: ov.cube_decision_nply_unified(BAD_BOARD, n_plies=-1, strategy_type="5nn", weight_paths=[],
                                                    hidden_sizes=[], incl_2ply_details=True),
     ValueError, "incl_2ply_details requires n_plies >= 2"),
    (lambda s, kw, b: ov.cube_decision_nply(BAD_BOARD), RuntimeError, "Board must have exactly 26 elements"),
    (lambda s, kw, b: ov.cubeful_equity_nply(BAD_BOARD, Owner.CENTERED, s), RuntimeError, "exactly 26"),
    (lambda s, kw, b: ov.cubeful_probs_nply(BAD_BOARD, Owner.CENTERED, s), RuntimeError, "exactly 26"),
    (lambda s, kw, b: ov.cubeful_probs_and_equity_nply(b, Owner.CENTERED, s, root_board=b[:25]),
     RuntimeError, "exactly 26"),
    (lambda s, kw, b: ov.cube_decision_nply(b, **kw, cube_value=0), ValueError, "cube_value must be at least 1"),
    (lambda s, kw, b: ov.cube_decision_nply(b, **kw, cube_value=2**30), ValueError, "too large to double"),
    (lambda s, kw, b: ov.cubeful_equity_nply(b, Owner.CENTERED, s, cube_value=-2), ValueError, "at least 1"),
    (lambda s, kw, b: ov.cubeful_probs_nply(b, Owner.CENTERED, s, cube_value=0), ValueError, "at least 1"),
    (lambda s, kw, b: ov.cubeful_equity_nply(b, Owner.CENTERED, s, n_plies=8), ValueError,
     "n_plies must not exceed 7"),
    (lambda s, kw, b: ov.cube_decision_nply(b, **kw, n_plies=7), ValueError, "n_plies must not exceed 6"),
    (lambda s, kw, b: ov.cube_decision_nply(b, **kw, away1=10**6, away2=10**6), ValueError, "away counts"),
    (lambda s, kw, b: ov.cube_decision_nply(b), RuntimeError, "Failed to load purerace weights: "),
    (lambda s, kw, b: ov.cube_decision_nply_pair(b), RuntimeError, "got 0/0"),
    (lambda s, kw, b: ov.cube_decision_nply_unified(b, strategy_type="6nn", weight_paths=[], hidden_sizes=[]),
     ValueError, "Unknown strategy type: 6nn"),
    (lambda s, kw, b: ov.cubeful_equity_nply(b, Owner.CENTERED, None), TypeError, ""),
    (lambda s, kw, b: ov.cubeful_probs_nply(b, Owner.CENTERED, None), TypeError, ""),
    (lambda s, kw, b: ov.cubeful_probs_and_equity_nply(b, Owner.CENTERED, None), TypeError, ""),
    (lambda s, kw, b: ov.cubeful_equity_nply(b, Owner.CENTERED, ov.PubEval()), TypeError, ""),
    (lambda s, kw, b: ov.cube_decision_nply(None, **kw), TypeError, ""),
    (lambda s, kw, b: ov.cubeful_equity_nply(b, None, s), TypeError, ""),
])
def test_bad_arguments_raise(gameplan, five_kw, start_board, call, exc, text):
    with pytest.raises(exc, match=re.escape(text) if text else None):
        call(gameplan, five_kw, start_board)
