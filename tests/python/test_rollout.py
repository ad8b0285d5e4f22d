import gc
import math
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import orvane_native as ov
from net_files import write_net

# Both sides bear off: 15 checkers each on their home points.
BEAROFF = [0, 3, 3, 3, 2, 2, 2] + [0] * 12 + [-2, -2, -2, -3, -3, -3, 0]
RESULT_KEYS = ["probs", "equity", "std_error", "prob_std_errors", "scalar_vr_equity", "scalar_vr_se"]
CUBE_KEYS = ["probs", "prob_std_errors", "cubeless_equity", "cubeless_se", "equity_nd", "equity_nd_se", "equity_dt",
             "equity_dt_se", "equity_dp", "should_double", "should_take", "optimal_equity", "is_beaver", "is_race"]
# Fast settings: few trials, short truncated games.
FAST = dict(n_trials=16, truncation_depth=3)


def f32(x):
    return float(np.float32(x))


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("rollout_nets")
    return SimpleNamespace(
        five=[write_net(d, f"plan{i}", 3, 196 if i == 0 else 244, 10 + i) for i in range(5)],
        filter_five=[write_net(d, f"filter{i}", 2, 196 if i == 0 else 244, 20 + i) for i in range(5)],
        pair=[write_net(d, f"pair{i}", 2, 196 if i == 0 else 244, 40 + i) for i in range(17)],
        stage9=[write_net(d, f"bg{i}", 2, 196 if i == 0 else 244, 70 + i) for i in range(19)],
        missing=str(d / "absent"))


def rollout(nets, **kw):
    settings = dict(FAST)
    settings.update(kw)
    return ov.create_rollout_5nn(*nets.five, *[3] * 5, **settings)


@pytest.fixture(scope="module")
def bearoff_db():
    db = ov.BearoffDB()
    db.generate()
    return db


@pytest.fixture
def after_move(start_board):
    return ov.possible_moves(start_board, 3, 1)[0]


# ---- Settings records ----

def test_rollout_config_defaults_and_round_trip():
    c = ov.RolloutConfig()
    defaults = dict(n_trials=36, truncation_depth=7, decision_ply=1, truncation_ply=-1, enable_vr=True, n_threads=0,
                    seed=42, ultra_late_threshold=2, cubeful_trial_moves=True, cubeful_late_threshold=0,
                    target_se=0.0, max_batches=50)
    assert {k: getattr(c, k) for k in defaults} == defaults
    assert (c.filter.max_moves, c.filter.threshold) == (5, f32(0.08))
    for hidden in ("late_ply", "late_threshold", "parallelize_trials", "checker", "cube", "cancel_flag"):
        assert not hasattr(c, hidden)

    changed = dict(n_trials=100, truncation_depth=0, decision_ply=2, truncation_ply=3, enable_vr=False, n_threads=4,
                   seed=4294967295, ultra_late_threshold=5, cubeful_trial_moves=False, cubeful_late_threshold=3,
                   target_se=0.001, max_batches=7)
    for k, v in changed.items():
        setattr(c, k, v)
    assert {k: getattr(c, k) for k in changed} == changed
    c.target_se = 2  # an int is taken as a float
    assert c.target_se == 2.0

    for name, bad in [("seed", -1), ("seed", 2**32), ("n_trials", 1.5), ("n_trials", 2**31), ("filter", (3, 0.25))]:
        before = getattr(c, name)
        with pytest.raises(TypeError):
            setattr(c, name, bad)
        assert getattr(c, name) is before or getattr(c, name) == before


def test_filter_is_a_view_and_assignment_copies():
    c = ov.RolloutConfig()
    view = c.filter
    view.max_moves = 9
    assert c.filter.max_moves == 9
    del c
    gc.collect()
    assert view.max_moves == 9  # the view keeps its configuration alive

    c = ov.RolloutConfig()
    mine = ov.MoveFilter(3, 0.25)
    c.filter = mine
    mine.max_moves = 7
    assert (c.filter.max_moves, c.filter.threshold) == (3, 0.25)


@pytest.mark.parametrize("kwargs, is_set, is_rollout", [
    ({}, False, False),
    ({"ply": 2}, True, False),
    ({"rollout_trials": 36}, True, True),
    ({"ply": -3}, False, False),
])
def test_trial_eval_config(kwargs, is_set, is_rollout):
    t = ov.TrialEvalConfig(**kwargs)
    assert (t.is_set(), t.is_rollout()) == (is_set, is_rollout)
    fields = dict(ply=0, rollout_trials=0, rollout_depth=5, rollout_ply=1)
    fields.update(kwargs)
    assert {k: getattr(t, k) for k in fields} == fields
    t.rollout_depth = 11
    assert t.rollout_depth == 11


def test_rollout_result_is_read_only(nets, after_move):
    with pytest.raises(TypeError, match="No constructor defined"):
        ov.RolloutResult()
    r = rollout(nets, n_threads=1).rollout_position(after_move)
    with pytest.raises(AttributeError):
        r.equity = 1.0
    probs = r.mean_probs
    probs.append(9.0)
    assert len(r.mean_probs) == 5 and len(r.prob_std_errors) == 5
    assert r.scalar_vr_equity == r.equity and r.scalar_vr_se == r.std_error


# ---- Factories ----

def factories(nets):
    """Every rollout factory as (name, call taking trial arguments by keyword, short defaults)."""
    return [
        ("5nn", lambda **kw: ov.create_rollout_5nn(*nets.five, *[3] * 5, **kw), True),
        ("hybrid", lambda **kw: ov.create_rollout_hybrid_5nn(*nets.five, *[3] * 5, *nets.filter_five, *[2] * 5,
                                                             **kw), True),
        ("pair", lambda **kw: ov.create_rollout_pair(nets.pair, [2] * 17, **kw), False),
        ("stage9", lambda **kw: ov.create_rollout_stage9(nets.stage9, [2] * 19, **kw), False),
        ("by type", lambda **kw: ov.create_rollout("5nn", nets.five, [3] * 5, **kw), False),
    ]


def test_factories_fill_the_settings(nets):
    for name, make, short in factories(nets):
        s = make()
        assert isinstance(s, ov.RolloutStrategy) and isinstance(s, ov.Strategy), name
        c = s.config()
        expected = (36, 7, 0) if short else (1296, 0, 1)
        assert (c.n_trials, c.truncation_depth, c.n_threads) == expected, name
        assert (c.decision_ply, c.seed, c.enable_vr, c.truncation_ply, c.ultra_late_threshold) == (1, 42, True, -1, 2)
        assert (c.cubeful_trial_moves, c.cubeful_late_threshold, c.target_se, c.max_batches) == (True, 0, 0.0, 50)
        assert (c.filter.max_moves, c.filter.threshold) == (5, f32(0.08))

        s = make(n_trials=5, truncation_depth=2, decision_ply=1, filter_max_moves=3, filter_threshold=0.2,
                 n_threads=2, seed=4294967295, enable_vr=False, ultra_late_threshold=4,
                 checker=ov.TrialEvalConfig(1), cube=ov.TrialEvalConfig(ply=1))
        c = s.config()
        assert (c.n_trials, c.truncation_depth, c.n_threads, c.seed, c.enable_vr, c.ultra_late_threshold) == \
            (5, 2, 2, 4294967295, False, 4), name
        assert (c.filter.max_moves, c.filter.threshold) == (3, f32(0.2)), name

    c = ov.create_rollout("pair", nets.pair, [2] * 17, cubeful_trial_moves=False, cubeful_late_threshold=3,
                          target_se=0.001, max_batches=4, truncation_ply=2).config()
    assert (c.cubeful_trial_moves, c.cubeful_late_threshold, c.target_se, c.max_batches, c.truncation_ply) == \
        (False, 3, 0.001, 4, 2)


def test_factory_errors(nets):
    for name, make, _ in factories(nets):
        for bad in (dict(seed=-1), dict(seed=2**32), dict(checker=None), dict(cube_late=None), dict(n_trials=1.5)):
            with pytest.raises(TypeError):
                make(**bad)
    with pytest.raises(RuntimeError, match="Failed to load purerace weights: "):
        ov.create_rollout_5nn(nets.missing, *nets.five[1:])
    with pytest.raises(RuntimeError, match="Failed to load"):
        ov.create_rollout_hybrid_5nn(*nets.five, *[3] * 5, nets.missing, *nets.filter_five[1:], *[2] * 5)
    with pytest.raises(RuntimeError):
        ov.create_rollout_pair(nets.pair[:16], [2] * 16)
    with pytest.raises(ValueError):
        ov.create_rollout("no such type", [], [])


# ---- Rollouts ----

def test_seeded_rollouts_are_reproducible(nets, after_move):
    serial = rollout(nets, n_threads=1)
    first = serial.rollout_position(after_move)
    again = serial.rollout_position(after_move)
    threaded = rollout(nets, n_threads=4).rollout_position(after_move)
    for r in (again, threaded):
        assert (r.equity, r.std_error, r.mean_probs, r.prob_std_errors) == \
            (first.equity, first.std_error, first.mean_probs, first.prob_std_errors)
    assert first.std_error > 0

    serial.set_seed(7)
    assert serial.config().seed == 7
    other = serial.rollout_position(after_move).equity
    assert other != first.equity
    serial.set_seed(42)
    assert serial.rollout_position(after_move).equity == first.equity
    serial.set_seed(-1)  # a signed seed wraps to the same unsigned one
    assert serial.config().seed == 4294967295
    assert serial.rollout_position(after_move).equity == rollout(nets, n_threads=1, seed=4294967295) \
        .rollout_position(after_move).equity
    for bad in (2**32, -2**31 - 1, 1.5):
        with pytest.raises(TypeError):
            serial.set_seed(bad)


def test_config_view_writes_through_and_keeps_the_strategy(nets, after_move):
    s = rollout(nets, n_threads=1)
    view = s.config()
    view.n_trials = 40  # more trials than the dice held so far
    del s
    gc.collect()
    assert view.n_trials == 40
    s = rollout(nets, n_threads=1)
    s.config().n_trials = 40
    r = s.rollout_position(after_move)
    assert r.equity == rollout(nets, n_threads=1, n_trials=40).rollout_position(after_move).equity
    s.config().n_trials = 0
    with pytest.raises(ValueError):
        s.rollout_position(after_move)


def test_evaluate_board_dictionaries(nets, after_move, start_board):
    s = rollout(nets, n_threads=1)
    r = s.rollout_position(after_move)
    d = s.evaluate_board(after_move, [])  # the pre-move board is not used
    assert list(d) == RESULT_KEYS
    assert (d["probs"], d["equity"], d["std_error"]) == (r.mean_probs, r.equity, r.std_error)

    d = s.cubeful_evaluate_board(after_move, start_board, owner=ov.CubeOwner.CENTERED)
    assert list(d) == RESULT_KEYS + ["cubeful_equity", "cubeful_se"]
    assert d["cubeful_equity"] == f32(d["cubeful_equity"]) and d["cubeful_se"] > 0
    with pytest.raises(TypeError):
        s.cubeful_evaluate_board(after_move, start_board)  # owner has no default

    won = [0] * 26
    won[19] = -15  # the mover has borne everything off: a gammon
    d = s.cubeful_evaluate_board(won, [], owner=ov.CubeOwner.CENTERED, jacoby=False)
    assert d["equity"] == 2.0 and d["cubeful_equity"] == 2.0 and d["std_error"] == 0 and d["cubeful_se"] == 0


# ---- Progress and cancellation ----

def test_progress_reports(nets, after_move):
    serial = rollout(nets, n_threads=1)
    calls = []
    d = serial.evaluate_board(after_move, [], progress=lambda done, total: calls.append((done, total)) or "ignored")
    assert calls == [(k, 16) for k in range(1, 17)]
    assert d == serial.evaluate_board(after_move, [])

    calls = []
    rollout(nets, n_threads=4, n_trials=36).evaluate_board(after_move, [], progress=lambda *a: calls.append(a))
    done = [c[0] for c in calls]
    assert len(done) == len(set(done)) and done.count(36) == 1 and all(t == 36 for _, t in calls)


@pytest.mark.parametrize("threads", [1, 4])
def test_raising_callable_cancels_and_is_reraised(nets, after_move, threads):
    s = rollout(nets, n_threads=threads, n_trials=64)
    calls = []
    failure = ValueError("stop here")

    def progress(done, total):
        calls.append(done)
        raise failure

    with pytest.raises(ValueError) as caught:
        s.evaluate_board(after_move, [], progress=progress)
    assert caught.value is failure
    assert len(calls) <= threads  # only reports already past the stop test
    assert not s.is_cancelled()
    assert list(s.evaluate_board(after_move, [])) == RESULT_KEYS

    for call in (lambda: s.cube_decision(ov.possible_moves(after_move, 1, 1)[0], owner=ov.CubeOwner.CENTERED,
                                         progress=5),
                 lambda: s.cubeful_evaluate_board(after_move, [], owner=ov.CubeOwner.CENTERED, progress=5)):
        with pytest.raises(TypeError):  # 5 is not callable
            call()
        assert not s.is_cancelled()

    won = [0] * 26
    won[19] = -14  # a finished game runs no trial and makes no report
    assert s.evaluate_board(won, [], progress=5)["equity"] == 1.0


def test_callable_that_cancels(nets, after_move):
    s = rollout(nets, n_threads=4, n_trials=64)
    with pytest.raises(ov.RolloutCancelled):
        s.evaluate_board(after_move, [], progress=lambda done, total: s.cancel())
    assert s.is_cancelled()  # not the bridge's doing, so it stays set
    with pytest.raises(ov.RolloutCancelled):
        s.rollout_position(after_move)
    s.reset_cancel()
    assert not s.is_cancelled()
    s.rollout_position(after_move)


def test_cancel_from_another_thread(nets, after_move):
    s = rollout(nets, n_threads=4, n_trials=20000, truncation_depth=0)
    started = threading.Event()
    outcome = []

    def run():
        try:
            s.evaluate_board(after_move, [], progress=lambda done, total: started.set())
            outcome.append("finished")
        except ov.RolloutCancelled as e:
            outcome.append(str(e))

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(60)
    s.cancel()
    s.cancel()  # harmless twice
    worker.join(60)
    assert outcome == ["Rollout cancelled"]
    assert s.is_cancelled()
    s.reset_cancel()
    s.config().n_trials = 16
    s.rollout_position(after_move)


def test_rollout_cancelled_exception(nets, after_move):
    assert issubclass(ov.RolloutCancelled, Exception) and not issubclass(ov.RolloutCancelled, RuntimeError)
    s = rollout(nets, n_threads=2)
    s.cancel()
    for call in (lambda: s.rollout_position(after_move),
                 lambda: s.cube_decision(ov.possible_moves(after_move, 1, 1)[0], owner=ov.CubeOwner.CENTERED)):
        try:
            call()
        except RuntimeError:
            pytest.fail("RolloutCancelled caught as RuntimeError")
        except Exception as e:
            assert type(e) is ov.RolloutCancelled and str(e) == "Rollout cancelled"
        else:
            pytest.fail("no exception")


# ---- Cube decisions ----

def test_cube_decision_method_and_function_agree(nets, start_board):
    settings = dict(n_trials=16, truncation_depth=3, n_threads=2, seed=9)
    s = ov.create_rollout_5nn(*nets.five, *[3] * 5, **settings)
    method = s.cube_decision(start_board, owner=ov.CubeOwner.CENTERED)
    function = ov.cube_decision_rollout(start_board, 1, ov.CubeOwner.CENTERED, *nets.five, *[3] * 5, **settings)
    assert list(method) == CUBE_KEYS and function == method
    assert method["is_race"] is False and method["equity_dp"] == 1.0
    nd, dt = method["equity_nd"], method["equity_dt"]
    assert method["optimal_equity"] == max(nd, min(dt, 1.0))
    assert method["is_beaver"] == (dt < 0)  # beavers on by default, and a beavered take counts double

    owned = s.cube_decision(start_board, owner=ov.CubeOwner.OPPONENT)
    assert (owned["should_double"], owned["should_take"], owned["is_beaver"]) == (False, True, False)
    assert owned["optimal_equity"] == owned["equity_nd"]
    dead = s.cube_decision(start_board, cube_value=4, owner=ov.CubeOwner.CENTERED, max_cube_value=4)
    assert dead["should_double"] is False and dead["optimal_equity"] == dead["equity_nd"]

    free = s.cube_decision(start_board, owner=ov.CubeOwner.CENTERED, away1=3, away2=1)
    assert free["should_double"] is True and free["is_beaver"] is False
    assert free["optimal_equity"] == min(free["equity_dt"], free["equity_dp"])
    crawford = s.cube_decision(start_board, owner=ov.CubeOwner.CENTERED, away1=3, away2=1, is_crawford=True)
    assert crawford["should_double"] is False and crawford["optimal_equity"] == crawford["equity_nd"]

    with pytest.raises(TypeError):
        s.cube_decision(start_board)  # owner has no default
    with pytest.raises(RuntimeError, match="Failed to load purerace weights: "):
        ov.cube_decision_rollout(start_board)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        ov.cube_decision_rollout(start_board[:25], purerace_weights=nets.missing)


def test_dead_cube_in_match_play_is_worth_the_match_result(nets):
    s = rollout(nets, n_trials=36)  # no luck taken at the first roll, whose every move loses the same
    sure_win = [0] * 26
    sure_win[1], sure_win[19] = 2, -3  # borne off this roll, no gammon possible
    gammon = [0] * 26
    gammon[1], gammon[13] = 1, -15  # after a move: the mover wins a gammon next roll
    for max_cube in (2, 0):  # dead, live
        d = s.cube_decision(sure_win, cube_value=2, owner=ov.CubeOwner.CENTERED, away1=5, away2=3,
                            max_cube_value=max_cube)
        assert d["optimal_equity"] == pytest.approx(1.0, abs=1e-6)
        e = s.cubeful_evaluate_board(gammon, gammon, cube_value=2, owner=ov.CubeOwner.CENTERED, away1=2, away2=4,
                                     max_cube_value=max_cube)
        assert e["cubeful_equity"] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("value, message", [(0, "at least 1"), (-3, "at least 1"), (2**30, "too large to double"),
                                            (2**31 - 1, "too large to double")])
def test_cube_values_outside_the_doubling_range_are_refused(nets, start_board, after_move, value, message):
    s = rollout(nets, n_threads=2)
    calls = []
    for call in (lambda: s.cube_decision(start_board, cube_value=value, owner=ov.CubeOwner.CENTERED),
                 lambda: s.cube_decision(start_board, cube_value=value, owner=ov.CubeOwner.CENTERED, away1=5,
                                         away2=5, progress=lambda *a: calls.append(a)),
                 lambda: s.cubeful_evaluate_board(after_move, after_move, cube_value=value,
                                                  owner=ov.CubeOwner.CENTERED),
                 lambda: ov.cube_decision_rollout(start_board, value, ov.CubeOwner.CENTERED, *nets.five, *[3] * 5,
                                                  **FAST)):
        with pytest.raises(ValueError, match=message):
            call()
    assert calls == [] and not s.is_cancelled()
    largest = s.cube_decision(start_board, cube_value=2**30 - 1, owner=ov.CubeOwner.CENTERED)
    assert all(math.isfinite(largest[k]) for k in ("equity_nd", "equity_dt", "optimal_equity"))


def test_cube_decision_progress(nets, start_board):
    s = rollout(nets, n_threads=1)
    s.config().target_se = 1e-9  # unreachable: every batch runs
    s.config().max_batches = 2
    calls = []
    s.cube_decision(start_board, owner=ov.CubeOwner.CENTERED, progress=lambda *a: calls.append(a))
    assert calls == [(k, 16) for k in range(1, 17)] * 2  # counts restart in every batch

    def stop(done, total):
        raise KeyError("enough")

    with pytest.raises(KeyError):
        ov.cube_decision_rollout(start_board, 1, ov.CubeOwner.CENTERED, *nets.five, *[3] * 5, n_threads=2,
                                 progress=stop, **FAST)


# ---- Benchmark and bearoff database ----

def test_score_benchmarks_rollout(nets, start_board):
    s = rollout(nets, n_threads=1, filter_max_moves=3, filter_threshold=0.5)
    base = ov.create_strategy("5nn", nets.five, [3] * 5)
    scenarios = ov.ScenarioSet()
    expected = 0.0
    for d1, d2 in [(3, 1), (6, 5), (4, 2), (5, 5)]:
        candidates = ov.possible_moves(start_board, d1, d2)
        errors = [0.01 * i for i in range(len(candidates))]
        scenarios.add(start_board, d1, d2, [ov.flip_board(c) for c in candidates], errors)
        # The rollout's own move choice: 1-ply pre-filter, then rollouts on common dice.
        one_ply = [base.evaluate_board(c, start_board)["equity"] for c in candidates]
        order = sorted(range(len(candidates)), key=lambda i: -one_ply[i])
        survivors = [i for i in order[:3] if one_ply[order[0]] - one_ply[i] <= f32(0.5)]
        rolled = {i: s.rollout_position(candidates[i]).equity for i in survivors}
        best = survivors[0] if len(survivors) == 1 else max(survivors, key=lambda i: (rolled[i], -survivors.index(i)))
        expected += errors[best]
    result = ov.score_benchmarks_rollout(scenarios, s)
    assert (result.count, result.total_error) == (4, pytest.approx(expected))
    for _ in range(2):  # eight scenarios make two chunks of four
        for d1, d2 in [(3, 1), (6, 5), (4, 2), (5, 5)]:
            candidates = ov.possible_moves(start_board, d1, d2)
            scenarios.add(start_board, d1, d2, [ov.flip_board(c) for c in candidates],
                          [0.01 * i for i in range(len(candidates))])
    result = ov.score_benchmarks_rollout(scenarios, s, n_threads=4)
    assert (result.count, result.total_error) == (12, pytest.approx(3 * expected))
    assert ov.score_benchmarks_rollout(ov.ScenarioSet(), s).count == 0
    for bad in (None, ov.create_multipy_5nn(*nets.five, *[3] * 5)):
        with pytest.raises(TypeError):
            ov.score_benchmarks_rollout(scenarios, bad)


def test_rollout_keeps_its_bearoff_database(nets, bearoff_db, tmp_path):
    path = str(tmp_path / "bearoff.bin")
    assert bearoff_db.save(path)
    board = ov.possible_moves(BEAROFF, 2, 1)[0]
    plain = rollout(nets, n_threads=2).rollout_position(board).equity

    s = rollout(nets, n_threads=2)
    db = ov.BearoffDB()
    assert db.load(path)
    ov.rollout_set_bearoff_db(s, db)
    exact = s.rollout_position(board).equity
    assert exact != plain
    del db
    gc.collect()
    assert s.rollout_position(board).equity == exact

    # None detaches: the plain evaluator again, nothing kept from the database's rollouts.
    ov.rollout_set_bearoff_db(s, None)
    assert s.rollout_position(board).equity == plain
    ov.rollout_set_bearoff_db(s, bearoff_db)
    assert s.rollout_position(board).equity == exact

    # Contents loaded after attaching apply, as in a strategy given them loaded.
    db = ov.BearoffDB()
    s = rollout(nets, n_threads=2)
    ov.rollout_set_bearoff_db(s, db)
    assert s.rollout_position(board).equity == plain
    assert db.load(path)
    assert s.rollout_position(board).equity == exact

    for strategy, db in [(None, bearoff_db), (ov.create_multipy_5nn(*nets.five, *[3] * 5), bearoff_db)]:
        with pytest.raises(TypeError):
            ov.rollout_set_bearoff_db(strategy, db)


def test_set_move_filter_and_method_errors(nets, after_move):
    s = rollout(nets, n_threads=1)
    s.set_move_filter(ov.PubEval())
    for bad in (None, ov.create_strategy("5nn", nets.five, [3] * 5)):
        with pytest.raises(TypeError):
            s.set_move_filter(bad)
    calls = []
    for call in (lambda: s.rollout_position(after_move[:25]),
                 lambda: s.evaluate_board(after_move + [0], [], progress=lambda *a: calls.append(a)),
                 lambda: s.cube_decision(after_move[:25], owner=ov.CubeOwner.CENTERED)):
        with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
            call()
    assert calls == []
    s.clear_internal_caches()
    assert not s.is_cancelled()


@pytest.mark.parametrize("function, text", [
    (ov.create_rollout_5nn, "Create rollout strategy wrapping 5-NN GamePlanStrategy"),
    (ov.create_rollout_hybrid_5nn, "Create hybrid rollout strategy with separate filter and leaf 5-NN strategies"),
    (ov.create_rollout_pair, "Create RolloutStrategy from 17-NN Pair base strategy"),
    (ov.create_rollout_stage9, "Create RolloutStrategy from 19-NN Backgame-Aware Pair base strategy"),
    (ov.create_rollout, "Create RolloutStrategy from any base strategy type"),
    (ov.score_benchmarks_rollout, "Score benchmarks using rollout strategy"),
    (ov.rollout_set_bearoff_db, "Set bearoff DB on a RolloutStrategy for exact bearoff evaluation"),
    (ov.cube_decision_rollout, "Cubeful rollout with separate checker/cube strategies during trial games.\n"
                               "Two branches (ND and DT) share same board/dice. Cube decisions use configured cube "
                               "strategy.\nPass checker/cube TrialEvalConfig for separate checker/cube evaluation "
                               "strengths."),
    (ov.TrialEvalConfig.__init__,
     "Create TrialEvalConfig (set ply for N-ply, or rollout_trials>0 for truncated rollout)"),
    (ov.RolloutStrategy.cancel, "Request cancellation of in-progress rollout. Thread-safe."),
    (ov.RolloutStrategy.reset_cancel, "Clear cancellation flag. Call before reusing for a new rollout."),
    (ov.RolloutStrategy.cube_decision, "Cubeful cube-action rollout using an existing rollout strategy"),
    (ov.RolloutStrategy.evaluate_board,
     "Evaluate board via rollout, returns probs, equity, std_error, prob_std_errors, scalar_vr_equity/se"),
])
def test_docstrings(function, text):
    assert text in function.__doc__


# ---- Concurrency ----

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
# Two checkers a side, bearing off: a 2-ply search over it is quick.
LAST_CHECKERS = [0, 0, 0, 0, 1, 0, 1] + [0] * 12 + [0, -1, 0, 0, -1, 0, 0]

SEARCHING_ROLLOUT = f"""
import os, sys, threading, time
import orvane_native as ov
paths = sys.argv[1:6]
board = ov.possible_moves({START}, 3, 1)[0]
def searching_rollout(n_trials):
    return ov.create_rollout_5nn(*paths, *[3] * 5, n_trials=n_trials, truncation_depth=3, n_threads=4,
                                 decision_ply=2, parallelize_trials=True)
"""


def run_script(nets, body, timeout=300):
    import subprocess
    import sys
    import textwrap
    run = subprocess.run([sys.executable, "-c", SEARCHING_ROLLOUT + textwrap.dedent(body), *nets.five],
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout


def test_setters_racing_rollouts_do_not_crash(nets):
    out = run_script(nets, """
        r = searching_rollout(16)
        db = ov.BearoffDB()
        db.generate()
        stop = threading.Event()
        def loop(step):
            k = 0
            while not stop.is_set():
                step(k)
                k += 1
        setters = [lambda k: ov.rollout_set_bearoff_db(r, db if k % 2 else None),
                   lambda k: r.set_seed(k % 3),
                   lambda k: r.set_move_filter(ov.PubEval()),
                   lambda k: r.clear_internal_caches(),
                   lambda k: setattr(r.config(), "n_trials", 16 + k % 2)]
        threads = [threading.Thread(target=loop, args=(s,)) for s in setters]
        for t in threads:
            t.start()
        for _ in range(30):
            r.rollout_position(board)
        stop.set()
        for t in threads:
            t.join()
        print("done")
        """)
    assert out.strip() == "done"


def test_databases_detached_and_dropped_while_rollouts_read_them(nets, bearoff_db, tmp_path):
    # A running rollout keeps the database it started with alive, whoever
    # drops it meanwhile.
    path = str(tmp_path / "bearoff.bin")
    assert bearoff_db.save(path)
    out = run_script(nets, f"""
        r = searching_rollout(16)
        board = [0, 0, 2, 2, 2] + [0] * 11 + [-1, 0, 0, -1, -1, -1, -1, 0, 0, 0]
        stop = threading.Event()
        def swap():
            while not stop.is_set():
                db = ov.BearoffDB()
                db.load({path!r})
                ov.rollout_set_bearoff_db(r, db)
                del db
                ov.rollout_set_bearoff_db(r, None)
        t = threading.Thread(target=swap)
        t.start()
        for _ in range(20):
            r.rollout_position(board)
        stop.set()
        t.join()
        print("done")
        """)
    assert out.strip() == "done"


def test_fork_during_a_first_parallel_rollout_leaves_a_working_child(nets):
    # The parent's first rollout builds the pool and the table its workers
    # share; the child forked at any moment of it rolls out in turn.
    out = run_script(nets, """
        hung = []
        failed = []
        for delay in (0.0, 0.005, 0.02, 0.05, 0.1, 0.15, 0.2):
            r = searching_rollout(64)
            t = threading.Thread(target=r.rollout_position, args=(board,))
            t.start()
            time.sleep(delay)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    r.config().n_trials = 4
                    r.rollout_position(board)
                    code = 0
                finally:
                    os._exit(code)
            deadline = time.monotonic() + 60
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    if status != 0:
                        failed.append(delay)
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    hung.append(delay)
                    break
                time.sleep(0.01)
            t.join()
        print(hung, failed)
        """, timeout=600)
    assert out.strip() == "[] []"


@pytest.mark.parametrize("change, settings", [
    (lambda r: r.set_seed(99), dict(seed=99)),
    (lambda r: setattr(r.config(), "n_trials", 6), dict(n_trials=6)),
    (lambda r: setattr(r.config(), "truncation_depth", 3), dict(truncation_depth=3)),
    (lambda r: setattr(r.config().filter, "max_moves", 1), dict(filter_max_moves=1)),
])
def test_rollout_as_evaluator_answers_with_its_current_settings(nets, change, settings):
    quick = dict(n_trials=4, truncation_depth=2, n_threads=1)
    r = rollout(nets, **quick)
    ov.cubeful_equity_nply(LAST_CHECKERS, ov.CubeOwner.CENTERED, r, n_plies=2)
    change(r)
    fresh = rollout(nets, **{**quick, **settings})
    assert ov.cubeful_equity_nply(LAST_CHECKERS, ov.CubeOwner.CENTERED, r, n_plies=2) == \
        ov.cubeful_equity_nply(LAST_CHECKERS, ov.CubeOwner.CENTERED, fresh, n_plies=2)


@pytest.fixture(scope="module")
def bearoff_file(bearoff_db, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("rollout_bearoff") / "bearoff.bin")
    assert bearoff_db.save(path)
    return path


@pytest.mark.parametrize("n_plies", [2, 3])
def test_rollout_as_evaluator_follows_a_database_loaded_after_attaching(nets, bearoff_file, n_plies):
    quick = dict(n_trials=4, truncation_depth=2, n_threads=1)

    def equity(r):
        return ov.cubeful_equity_nply(LAST_CHECKERS, ov.CubeOwner.CENTERED, r, n_plies=n_plies)

    r = rollout(nets, **quick)
    db = ov.BearoffDB()
    ov.rollout_set_bearoff_db(r, db)
    equity(r)
    assert db.load(bearoff_file)
    fresh = rollout(nets, **quick)
    ov.rollout_set_bearoff_db(fresh, db)
    assert equity(r) == equity(fresh)


def results_while_reseeding(r, call, calls):
    """`call` run `calls` times while another thread reseeds `r` with 1 and 2 in turn."""
    stop = threading.Event()

    def reseed():
        while not stop.is_set():
            r.set_seed(1)
            r.set_seed(2)

    toggler = threading.Thread(target=reseed, daemon=True)
    results = []
    worker = threading.Thread(target=lambda: results.extend(call() for _ in range(calls)), daemon=True)
    toggler.start()
    worker.start()
    worker.join(120)
    stop.set()
    toggler.join(10)
    assert not worker.is_alive() and not toggler.is_alive()
    return results


@pytest.mark.parametrize("outer, calls", [
    (lambda r: ov.cubeful_equity_nply(LAST_CHECKERS, ov.CubeOwner.CENTERED, r, n_plies=2), 40),
    (lambda r: ov.batch_evaluate_positions([(LAST_CHECKERS, 1, ov.CubeOwner.CENTERED),
                                            (BEAROFF, 1, ov.CubeOwner.CENTERED)], r), 10),
], ids=["cubeful", "batch"])
def test_an_outer_call_evaluates_with_one_snapshot_of_a_rollout(nets, outer, calls):
    r = rollout(nets, n_trials=4, truncation_depth=2, n_threads=1)
    expected = []
    for seed in (1, 2):
        r.set_seed(seed)
        expected.append(outer(r))
    assert expected[0] != expected[1]
    mixed = [x for x in results_while_reseeding(r, lambda: outer(r), calls) if x not in expected]
    assert mixed == []


def test_cancel_withdrawn_while_a_rollout_stops(nets, after_move):
    import time
    s = rollout(nets, n_trials=64, truncation_depth=2, n_threads=2, seed=3)
    expected = s.rollout_position(after_move).equity
    outcomes = {}
    for i in range(60):
        started = threading.Event()

        def withdraw():
            started.wait(10)
            time.sleep(0.0001 * (i % 5))
            s.cancel()
            time.sleep(0.00005 * (i % 3))
            s.reset_cancel()

        t = threading.Thread(target=withdraw)
        t.start()
        try:
            r = s.evaluate_board(after_move, [], progress=lambda done, total: started.set())
            outcome = "same" if r["equity"] == expected else "wrong"
        except ov.RolloutCancelled:
            outcome = "cancelled"
        except KeyboardInterrupt:
            outcome = "interrupted"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        started.set()
        t.join(10)
        s.reset_cancel()
    assert set(outcomes) <= {"same", "cancelled"}, outcomes
    assert "cancelled" in outcomes, "no run was stopped: the race was not exercised"

