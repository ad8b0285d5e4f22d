import pickle

import numpy as np
import pytest

import orvane_native as ov

f32 = np.float32
Owner = ov.CubeOwner


def single(x):
    """The Python float a single-precision engine value reads back as."""
    return float(f32(x))


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 5), 1.0),
        ((5, 0), 0.0),
        ((0, 0), 1.0),
        ((30, 40), 0.5),
        ((1, 1, True), 0.5),
        ((1, 2, True), single(f32(1) - f32(0.48803))),
        ((1, 2, False), single(0.67736)),
        ((25, 1, False), single(0.00095)),
        ((25, 24), single(0.46914)),
        ((3, 1, True), single(0.32264)),
    ],
)
def test_get_met(args, expected):
    assert ov.get_met(*args) == expected


def test_get_met_reads_table_consistently():
    for a in range(1, 27):
        for b in range(1, 27):
            assert abs(ov.get_met(a, b) + ov.get_met(b, a) - 1.0) < 1e-6


def test_cubeless_equity():
    assert ov.cubeless_equity([1, 1, 1, 0, 0]) == 3.0
    assert ov.cubeless_equity([0, 0, 0, 1, 1]) == -3.0
    assert ov.cubeless_equity([0.5, 0, 0, 0, 0]) == 0.0
    p = [0.61, 0.17, 0.013, 0.11, 0.007]
    e = f32(2) * f32(p[0]) - f32(1) + f32(p[1]) - f32(p[3]) + f32(p[2]) - f32(p[4])
    assert ov.cubeless_equity(p) == single(e)
    with pytest.raises(TypeError):
        ov.cubeless_equity([0.5, 0, 0, 0])


def test_equity_mwc_round_trip():
    for away1, away2, cube, crawford in [(5, 7, 1, False), (9, 4, 2, False), (1, 6, 1, True), (13, 13, 4, False)]:
        for e in (-1.0, -0.3, 0.0, 0.55, 1.0):
            mwc = ov.eq2mwc(e, away1, away2, cube, crawford)
            assert ov.mwc2eq(mwc, away1, away2, cube, crawford) == pytest.approx(e, abs=2e-6)
    assert ov.eq2mwc(1.0, 4, 6, cube_value=2) == single(0.79940)
    assert ov.mwc2eq(0.7, 0, 0) == 0.0
    assert ov.cubeless_mwc([1, 0, 0, 0, 0], 9, 7, cube_value=2) == ov.get_met(7, 7)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3, 5, 4, Owner.CENTERED, False), False),
        ((1, 5, 1, Owner.CENTERED, False), False),
        ((5, 5, 1, Owner.OPPONENT, False), False),
        ((5, 5, 1, Owner.PLAYER, True), False),
        ((5, 5, 1, Owner.PLAYER, False), True),
    ],
)
def test_can_double_match(args, expected):
    assert ov.can_double_match(*args) is expected


def test_can_double_match_needs_every_argument():
    with pytest.raises(TypeError):
        ov.can_double_match(5, 5, 1, Owner.PLAYER)
    with pytest.raises(TypeError):
        ov.can_double_match(5, 5, 1, 1, False)  # a plain int is not an owner


def test_cube_efficiency_and_pip_counts(start_board):
    assert ov.cube_efficiency([], True, 40, 40) == single(0.6)
    assert ov.cube_efficiency([0.5], False, 100, 100) == single(0.68)
    assert ov.cube_efficiency([0.5] * 7, True, 40, 41) == pytest.approx(0.600625, abs=1e-7)
    assert ov.cube_efficiency([], True, 150, 150) == single(0.7)
    assert ov.pip_counts(start_board) == (167, 167)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        ov.pip_counts(start_board[:25])


def test_cl2cf_money_and_match():
    p = [0.66, 0.2, 0.01, 0.08, 0.004]
    dead = ov.cubeless_equity(p)
    assert ov.cl2cf_money(p, Owner.CENTERED, 0.0) == dead
    assert ov.cl2cf_money(p, Owner.CENTERED, 0.0, jacoby_active=True) == single(f32(2) * f32(0.66) - f32(1))
    # cl2cf at money: Jacoby only with a centred cube.
    assert ov.cl2cf(p, 1, Owner.CENTERED, 0.68) == ov.cl2cf_money(p, Owner.CENTERED, 0.68, True)
    assert ov.cl2cf(p, 1, Owner.PLAYER, 0.68) == ov.cl2cf_money(p, Owner.PLAYER, 0.68, False)
    assert ov.cl2cf(p, 1, Owner.CENTERED, 0.68, jacoby=False) == ov.cl2cf_money(p, Owner.CENTERED, 0.68)
    # Crawford game: the cube is dead.
    mwc = ov.cubeless_mwc(p, 1, 4, 1, True)
    assert ov.cl2cf(p, 1, Owner.CENTERED, 0.68, away1=1, away2=4, is_crawford=True) == ov.mwc2eq(mwc, 1, 4, 1, True)
    for certain in ([0, 0, 0, 0.3, 0.1], [1, 0.3, 0.1, 0, 0]):
        assert np.isfinite(ov.cl2cf(certain, 1, Owner.CENTERED, 0.68, away1=5, away2=3))
        assert np.isfinite(ov.cl2cf_money(certain, Owner.OPPONENT, 0.68))


def test_match_live_cash_points():
    cp0, cp1 = ov.match_live_cash_points(3, 3, 1)
    top = f32(0.75076)
    expected = f32(1) - top * (f32(0.59947) - top) / (f32(0.24924) - top)
    assert cp0 == cp1 == single(expected)
    g0, g1 = ov.match_live_cash_points(7, 5, 1, False, rG0=0.2, rBG0=0.01, rG1=0.15)
    assert 0.0 <= g0 <= 1.0 and 0.0 <= g1 <= 1.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: ov.match_live_cash_points(5, 5, 0),
        lambda: ov.match_live_cash_points(5, 5, -2),
        lambda: ov.match_live_cash_points(65537, 65537, 1),
        lambda: ov.match_live_cash_points(2**31 - 1, 2**31 - 1, 1),
        lambda: ov.cl2cf([0.6, 0.1, 0, 0.1, 0], 0, Owner.CENTERED, 0.68, away1=5, away2=5),
        lambda: ov.cl2cf([0.6, 0.1, 0, 0.1, 0], 1, Owner.CENTERED, 0.68, away1=10**6, away2=10**6),
        lambda: ov.cube_decision_1ply([0.6, 0.1, 0, 0.1, 0], cube_value=0, away1=5, away2=5),
        lambda: ov.cube_decision_1ply([0.6, 0.1, 0, 0.1, 0], away1=10**6, away2=10**6),
        lambda: ov.cube_decision_1ply([0.6, 0.1, 0, 0.1, 0], cube_value=2**30, away1=5, away2=5),
    ],
)
def test_unusable_cube_states_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_cube_decision_1ply():
    d = ov.cube_decision_1ply([0.75, 0, 0, 0, 0], cube_x=0.0)  # DT exactly 1: take
    assert (d.should_double, d.should_take) == (True, True)
    assert (d.equity_nd, d.equity_dt, d.equity_dp, d.optimal_equity) == (0.5, 1.0, 1.0, 1.0)
    tie = ov.cube_decision_1ply([0.5, 0, 0, 0, 0], cube_x=0.0)  # ND equal to DT: no double
    assert not tie.should_double and tie.optimal_equity == 0.0
    # No beaver from here: a negative double/take stays 2 x the opponent-owned value.
    low = ov.cube_decision_1ply([0.425, 0, 0, 0, 0], cube_x=0.0)
    assert low.equity_dt == single(f32(2) * (f32(2) * f32(0.425) - f32(1)))
    # After the Crawford game the trailer always doubles.
    post = ov.cube_decision_1ply([0.2, 0.02, 0, 0.1, 0], away1=5, away2=1)
    assert post.should_double and post.optimal_equity == min(post.equity_dt, post.equity_dp)
    crawford = ov.cube_decision_1ply([0.8, 0.3, 0, 0, 0], away1=4, away2=1, is_crawford=True)
    assert not crawford.should_double and crawford.should_take
    opp = ov.cube_decision_1ply([0.8, 0.2, 0, 0, 0], owner=Owner.OPPONENT)
    assert not opp.should_double and opp.optimal_equity == opp.equity_nd


def test_cube_decision_1ply_defaults_and_record():
    d = ov.cube_decision_1ply([0.7, 0.2, 0.01, 0.05, 0.0])
    same = ov.cube_decision_1ply(
        [0.7, 0.2, 0.01, 0.05, 0.0], 1, Owner.CENTERED, 0.68, away1=0, away2=0, is_crawford=False, jacoby=True
    )
    assert d.equity_nd == same.equity_nd and d.equity_dt == same.equity_dt
    assert "0.6800000071525574" in ov.cube_decision_1ply.__doc__
    assert isinstance(d, ov.CubeDecision)
    for name in ("equity_nd", "equity_dt", "equity_dp", "should_double", "should_take", "optimal_equity"):
        getattr(d, name)
        with pytest.raises(AttributeError):
            setattr(d, name, 0)
    assert not hasattr(d, "is_beaver")
    with pytest.raises(TypeError, match="No constructor defined"):
        ov.CubeDecision()


def test_cube_owner_and_cube_info():
    assert Owner(2) == Owner.OPPONENT and int(Owner.PLAYER) == 1 and Owner.CENTERED.value == 0
    assert not hasattr(ov, "CENTERED")
    for info in (ov.CubeInfo(), ov.CubeInfo(1, Owner.CENTERED)):
        assert (info.cube_value, info.owner) == (1, Owner.CENTERED)
    info = ov.CubeInfo(owner=Owner.PLAYER)
    assert (info.cube_value, info.owner) == (1, Owner.PLAYER)
    with pytest.raises(TypeError):
        ov.CubeInfo(2, 1)
    info.cube_value = 4
    info.owner = Owner.OPPONENT
    with pytest.raises(TypeError):
        info.cube_value = 2**31
    with pytest.raises(TypeError):
        info.owner = 1
    assert (info.cube_value, info.owner) == (4, Owner.OPPONENT)
    with pytest.raises(AttributeError):
        info.away1 = 3


@pytest.mark.parametrize("enum, value", [(Owner, 3), (Owner, 9), (Owner, -1), (ov.PubEvalWeights, 2),
                                         (ov.PubEvalWeights, 7)])
def test_enums_refuse_values_they_do_not_name(enum, value):
    with pytest.raises(ValueError, match=f"^{value} is not a valid {enum.__name__}$"):
        enum(value)
    blank = enum.__new__(enum)  # the unpickling route
    with pytest.raises(ValueError):
        blank.__setstate__(value)
    for member in enum.__members__.values():
        assert enum(int(member)) == member
        assert pickle.loads(pickle.dumps(member)) == member


def test_move_filter_and_presets():
    f = ov.MoveFilter()
    assert (f.max_moves, f.threshold) == (8, single(0.16))
    assert (ov.MoveFilter(3, 0.5).max_moves, ov.MoveFilter(3, 1).threshold) == (3, 1.0)
    assert (ov.MoveFilter(-1, -0.5).max_moves, ov.MoveFilter(-1, -0.5).threshold) == (-1, -0.5)
    for bad in ((3,), (3.0, 0.5)):
        with pytest.raises(TypeError):
            ov.MoveFilter(*bad)
    with pytest.raises(TypeError):
        ov.MoveFilter(max_moves=3)
    presets = {
        "MOVE_FILTER_TINY": (5, 0.08),
        "MOVE_FILTER_NARROW": (8, 0.12),
        "MOVE_FILTER_NORMAL": (8, 0.16),
        "MOVE_FILTER_LARGE": (16, 0.32),
        "MOVE_FILTER_HUGE": (20, 0.44),
    }
    for name, (moves, threshold) in presets.items():
        preset = getattr(ov, name)
        assert isinstance(preset, ov.MoveFilter)
        assert (preset.max_moves, preset.threshold) == (moves, single(threshold))
    assert ov.MOVE_FILTER_TINY.threshold == 0.07999999821186066
    ov.MOVE_FILTER_HUGE.max_moves = 3
    assert ov.MOVE_FILTER_HUGE.max_moves == 3
    ov.MOVE_FILTER_HUGE.max_moves = 20


def test_match_values_reach_python_unchanged():
    # Exact engine results: every argument must land in its own slot.
    p = [0.56, 0.06, 0.03, 0.05, 0.0]
    d = ov.cube_decision_1ply(p, 2, Owner.CENTERED, 0.68, 7, 5, False, True)
    assert (d.equity_nd, d.equity_dt, d.equity_dp) == (single(0.34215555), single(0.27633414), single(0.9999999))
    assert (d.should_double, d.should_take, d.optimal_equity) == (False, True, single(0.34215555))
    assert ov.cl2cf(p, 2, Owner.CENTERED, 0.68, 7, 5, False, True) == single(0.34215555)
    cps = ov.match_live_cash_points(4, 25, 1, False, 0.26, 0.03, 0.19, 0.03)
    assert cps == (single(0.86058754), single(0.66483974))
    assert ov.cl2cf_money([0.4, 0.09, 0.05, 0.02, 0.0], Owner.CENTERED, 0.68, True) == single(-0.18186668)
