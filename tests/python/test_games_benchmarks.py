import numpy as np
import pytest

import orvane_native as ov
from thread_watch import thread_allowance, threads_added

# Player on the bar against a closed board: every roll leaves the board as it is.
STUCK = [0, -3, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -2, -2, -2, -2, 1]


def flip(b):
    return ov.flip_board(b)


def outcomes(s):
    return s.p1_wins + s.p1_gammons + s.p1_backgammons + s.p2_wins + s.p2_gammons + s.p2_backgammons


def counters(s):
    return (s.n_games, s.p1_wins, s.p1_gammons, s.p1_backgammons, s.p2_wins, s.p2_gammons, s.p2_backgammons)


@pytest.fixture
def nets(tmp_path):
    """Tiny networks written by the engine, by role."""
    shapes = {"single": 196, "contact": 244, "crashed": 244, "race": 196, "purerace": 196,
              "racing": 244, "attacking": 244, "priming": 244, "anchoring": 244}
    paths = {}
    for seed, (name, inputs) in enumerate(shapes.items()):
        paths[name] = str(tmp_path / f"{name}.weights")
        assert ov.NeuralNetwork(4, inputs, 0.3, seed).save_weights(paths[name])
    pair = []
    for i in range(19):
        pair.append(str(tmp_path / f"pair{i}.weights"))
        assert ov.NeuralNetwork(2, 196 if i == 0 else 244, 0.3, 40 + i).save_weights(pair[-1])
    paths["pair"] = pair
    paths["missing"] = str(tmp_path / "missing.weights")
    return paths


def five(nets):
    return [nets[k] for k in ("purerace", "racing", "attacking", "priming", "anchoring")]


def real_scenarios(start_board, count=40):
    """Scenarios along a fixed line of play: every legal result ranked, error 0.01 per rank."""
    out = ov.ScenarioSet()
    board = start_board
    rolls = [(3, 1), (6, 5), (4, 2), (5, 5), (6, 1), (2, 1), (6, 4), (3, 3)]
    for i in range(count):
        d1, d2 = rolls[i % len(rolls)]
        moves = ov.possible_moves(board, d1, d2)
        out.add(board, d1, d2, [flip(m) for m in moves], [0.01 * k for k in range(len(moves))])
        nxt = moves[(7 * i) % len(moves)]
        board = start_board if ov.check_game_over(nxt) else flip(nxt)
    return out


def test_scenario_set_and_records(start_board):
    s = ov.ScenarioSet()
    assert len(s) == 0 and s.size() == 0
    s.add(start_board, 3, 1, [start_board], [0.0])
    s.add(start_board, 9, 1, [], [])               # stored as passed, refused when scored
    s.reserve(1000)
    assert len(s) == 2 and s.size() == 2
    for args in ([start_board[:25], 3, 1, [], []], [start_board, 3, 1, [start_board, start_board, start_board + [0]], [0, 0, 0]]):
        with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
            s.add(*args)
        assert len(s) == 2
    with pytest.raises(ValueError):
        s.reserve(-1)
    with pytest.raises(TypeError):
        s.reserve(n=4)

    sc = ov.make_scenario(start_board, 3, 1, [start_board], [1])
    assert (sc.die1, sc.die2) == (3, 1)
    sc.die1 = 6
    assert sc.die1 == 6
    for name in ("start_board", "ranked_boards", "ranked_errors"):
        assert not hasattr(sc, name)
    with pytest.raises(TypeError):
        ov.make_scenario(start_board=start_board, die1=3, die2=1, ranked_boards=[], ranked_errors=[])
    with pytest.raises(RuntimeError, match="26 elements"):
        ov.make_scenario(start_board, 3, 1, [[0] * 27], [0.0])
    blank = ov.BenchmarkScenario()
    assert (blank.die1, blank.die2) == (0, 0)

    r = ov.BenchmarkResult()
    assert (r.total_error, r.count, r.score()) == (0.0, 0, 0.0)
    with pytest.raises(AttributeError):
        r.count = 3
    with pytest.raises(TypeError, match="No constructor defined!$"):
        ov.GameStats()


def test_ranked_boards_as_numpy_arrays(start_board):
    # An (n, 26) integer array is a sequence of boards; contiguous arrays are
    # read directly, other layouts through the general cast, alike.
    ranked = [flip(STUCK), STUCK, flip(STUCK)]
    errors = [0.0, 0.25, 0.3]
    expected = ov.score_benchmarks_pubeval([ov.make_scenario(STUCK, 6, 5, ranked, errors)], n_threads=1).total_error
    wide = np.zeros((3, 30), dtype=np.int64)
    wide[:, :26] = ranked
    # A view one byte into a buffer: contiguous but not aligned.
    unaligned = np.frombuffer(np.zeros(3 * 26 * 4 + 1, np.uint8).data, np.int32, 3 * 26, offset=1).reshape(3, 26)
    unaligned[...] = ranked
    for arr in [np.array(ranked, dtype=t) for t in (np.int8, np.int16, np.int32, np.int64)] + \
               [np.asfortranarray(np.array(ranked)), wide[:, :26], np.array(ranked, dtype=">i4"), unaligned]:
        sc = ov.make_scenario(STUCK, 6, 5, arr, errors)
        assert ov.score_benchmarks_pubeval([sc], n_threads=1).total_error == expected, arr.dtype
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        ov.make_scenario(STUCK, 6, 5, np.zeros((2, 27), dtype=np.int32), errors)
    for bad in (np.full((1, 26), 2**40, dtype=np.int64), np.full((1, 26), 2**40, dtype=np.uint64),
                np.zeros((1, 26), dtype=np.float64)):
        with pytest.raises(TypeError):
            ov.make_scenario(STUCK, 6, 5, bad, errors)
    assert ov.make_scenario(STUCK, 6, 5, np.zeros((1, 26), dtype=np.uint8), errors).die1 == 6


@pytest.mark.parametrize("ranked, errors, expected", [
    ([flip(STUCK), STUCK], [0.7, 0.1], 0.0),              # first ranked is free whatever its entry
    ([STUCK, flip(STUCK), STUCK], [0.0, 0.25, 0.3], 0.25),  # found at rank 1 (unflipped STUCK does not match)
    ([STUCK, STUCK, STUCK], [0.0, 0.05, 0.2], 0.2),         # missing: the last error
    ([STUCK], [0.4], 0.0),                                  # missing, single error: free
    ([], [], 0.0),
])
def test_scenario_errors_on_a_forced_move(ranked, errors, expected):
    s = ov.ScenarioSet()
    s.add(STUCK, 6, 5, ranked, errors)
    r = ov.score_benchmarks_pubeval(s, n_threads=1)
    assert r.count == 1
    assert r.total_error == pytest.approx(expected)
    assert r.score() == pytest.approx(expected * 1000)
    listed = ov.score_benchmarks_pubeval([ov.make_scenario(STUCK, 6, 5, ranked, errors)], ov.PubEvalWeights.LISTNET)
    assert listed.total_error == pytest.approx(expected)


def test_benchmark_scoring_across_overloads_and_threads(start_board, nets):
    s = real_scenarios(start_board)
    one = ov.score_benchmarks_pubeval(s, n_threads=1)
    assert one.count == 40 and one.total_error > 0
    for threads in (0, 2, 8):
        assert ov.score_benchmarks_pubeval(s, n_threads=threads).total_error == pytest.approx(one.total_error)

    empty = ov.score_benchmarks_pubeval(ov.ScenarioSet())
    assert (empty.total_error, empty.count, empty.score()) == (0.0, 0, 0.0)
    assert ov.score_benchmarks_pubeval([]).count == 0
    with pytest.raises(TypeError):
        ov.score_benchmarks_pubeval([1, 2])
    with pytest.raises(TypeError, match="not None"):
        ov.score_benchmarks_pubeval(None)
    with pytest.raises(RuntimeError, match="PubEvalWeights member"):
        ov.score_benchmarks_pubeval(s, None)

    # Every builder scores every scenario; per-scenario lists add up to the totals.
    p = nets["pair"]
    results = [
        ov.score_benchmarks_nn(s, nets["single"], 4),
        ov.score_benchmarks_multi_nn(s, nets["contact"], nets["race"], 4),
        ov.score_benchmarks_3nn(s, nets["contact"], nets["crashed"], nets["race"], 4, 4, 4),
        ov.score_benchmarks_5nn(s, *five(nets), 4, 4, 4, 4, 4, n_threads=3),
        ov.score_benchmarks_pair(s, p[:17], [2] * 17),
        ov.score_benchmarks_stage9(s, p, [2] * 19),
    ]
    assert all(r.count == 40 for r in results)
    assert ov.score_benchmarks_nn([ov.make_scenario(STUCK, 1, 2, [], [])], nets["single"], 4).count == 1
    each_5nn = ov.score_benchmarks_per_scenario_5nn(s, *five(nets), 4, 4, 4, 4, 4, n_threads=2)
    each_pair = ov.score_benchmarks_per_scenario_pair(s, p[:17], [2] * 17)
    assert len(each_5nn) == len(each_pair) == 40
    assert sum(each_5nn) == pytest.approx(results[3].total_error)
    assert sum(each_pair) == pytest.approx(results[4].total_error)
    assert all(abs(e * 100 - round(e * 100)) < 1e-9 for e in each_pair)   # always one of the ranked errors
    assert ov.score_benchmarks_per_scenario_pair(ov.ScenarioSet(), p[:17], [2] * 17) == []


def test_benchmark_failures(start_board, nets):
    s = real_scenarios(start_board, 3)
    with pytest.raises(RuntimeError, match="^Failed to load weights from: " + nets["missing"]):
        ov.score_benchmarks_nn(s, nets["missing"])
    with pytest.raises(RuntimeError, match="requires exactly 17"):
        ov.score_benchmarks_pair(s, nets["pair"][:16], [2] * 16)
    for bad in (ov.make_scenario(start_board, 7, 1, [], []),
                ov.make_scenario(start_board, 3, 1, [start_board, start_board], [0.0])):
        with pytest.raises(ValueError, match="Benchmark scenario 0"):
            ov.score_benchmarks_pubeval([bad])
        bad_set = ov.ScenarioSet()
        bad_set.add(start_board, 3, 1, [], [])
        bad_set.add(start_board, bad.die1, 1, [start_board, start_board], [0.0])
        with pytest.raises(ValueError, match="Benchmark scenario 1"):
            ov.score_benchmarks_per_scenario_5nn(bad_set, *five(nets), 4, 4, 4, 4, 4)


def test_pubeval_games():
    a = ov.play_games_pubeval(30, seed=7, n_threads=1)
    assert a.n_games == 30 and outcomes(a) == 30
    assert counters(a) == counters(ov.play_games_pubeval(30, 7, n_threads=1))
    assert a.avg_ppg() == pytest.approx((a.p1_wins + 2 * a.p1_gammons + 3 * a.p1_backgammons - a.p2_wins
                                         - 2 * a.p2_gammons - 3 * a.p2_backgammons) / 30)
    par = ov.play_games_pubeval(10, 7, ov.PubEvalWeights.LISTNET, ov.PubEvalWeights.TESAURO, n_threads=4)
    assert par.n_games == 10 and outcomes(par) == 10
    assert counters(par) == counters(ov.play_games_pubeval(10, 7, ov.PubEvalWeights.LISTNET, n_threads=4))
    assert ov.play_games_pubeval(2, n_threads=16).n_games == 2   # more threads than games
    zero = ov.play_games_pubeval(0)
    assert counters(zero) == (0,) * 7 and zero.avg_ppg() == 0.0
    with pytest.raises(AttributeError):
        zero.n_games = 1
    assert counters(ov.play_games_pubeval(-1)) == (0,) * 7
    with pytest.raises(TypeError):
        ov.play_games_pubeval(5, seed=-1)
    with pytest.raises(RuntimeError, match="weights2 must be a PubEvalWeights member"):
        ov.play_games_pubeval(5, weights2=None)


def test_game_threads_are_capped_without_changing_the_games():
    # 3,000 threads asked for: the games are still cut into 3,000 seeded
    # shares, but only a few threads per core play them.
    added, many = threads_added(lambda: ov.play_games_pubeval(3000, 5, n_threads=3000))
    assert added <= thread_allowance()
    assert many.n_games == 3000 and outcomes(many) == 3000
    assert counters(ov.play_games_pubeval(3000, 5, n_threads=3000)) == counters(many)


def test_network_games(nets):
    p = nets["pair"]
    games = [
        ov.play_games_nn_vs_pubeval(nets["single"], 4, n_games=6, n_threads=2),
        ov.play_games_multi_nn_vs_pubeval(nets["contact"], nets["race"], 4, 6, 3, ov.PubEvalWeights.LISTNET),
        ov.play_games_3nn_vs_pubeval(nets["contact"], nets["crashed"], nets["race"], 4, 4, 4, n_games=6),
        ov.play_games_5nn_vs_pubeval(*five(nets), 4, 4, 4, 4, 4, n_games=6, n_threads=1),
        ov.play_games_5nn_vs_self(*five(nets), 4, 4, 4, 4, 4, n_games=6, seed=1),
        ov.play_games_pair_vs_pubeval(p[:17], [2] * 17, n_games=6),
        ov.play_games_pair_vs_self(p[:17], [2] * 17, n_games=6, n_threads=6),
    ]
    for g in games:
        assert g.n_games == 6 and outcomes(g) == 6
    assert counters(ov.play_games_5nn_vs_self(*five(nets), 4, 4, 4, 4, 4, n_games=6, seed=1)) == counters(games[4])

    with pytest.raises(RuntimeError, match="^Failed to load weights from: " + nets["missing"]):
        ov.play_games_nn_vs_pubeval(nets["missing"], 4)
    with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
        ov.play_games_nn_vs_pubeval(nets["contact"], 4)   # 244 inputs
    with pytest.raises(RuntimeError, match="requires exactly 17"):
        ov.play_games_pair_vs_pubeval(p[:16], [2] * 16, n_games=2)
    assert ov.play_games_5nn_vs_self(*five(nets), 4, 4, 4, 4, 4, n_games=-3).n_games == 0
    with pytest.raises(RuntimeError, match="pe_weights"):
        ov.play_games_pair_vs_pubeval(p[:17], [2] * 17, n_games=2, pe_weights=None)


def decision(board, dice, candidates, equities):
    return {"board": board, "dice": dice, "candidates": candidates, "rollout_equities": equities}


def test_performance_rating_1ply(nets, start_board):
    w = five(nets)
    plans = ["purerace", "racing", "attacking", "priming", "anchoring"]
    empty = ov.score_benchmark_pr_1ply([], *w, 4, 4, 4, 4, 4)
    assert list(empty) == ["overall_pr", "total_decisions", "total_error", "n_outside", "n_skipped",
                           "per_plan_pr", "per_plan_n", "per_plan_n_with_error"]
    assert (empty["overall_pr"], empty["total_decisions"], empty["total_error"]) == (0.0, 0, 0.0)
    assert list(empty["per_plan_pr"]) == plans
    assert all(v == 0 for k in ("per_plan_pr", "per_plan_n", "per_plan_n_with_error") for v in empty[k].values())

    other = flip(STUCK)
    third = start_board
    decisions = [
        decision(STUCK, [6, 5], [STUCK], [0.1]),                                # skipped
        decision(STUCK, [6, 5, 9], [STUCK, other], [0.3, 0.1]),                 # best chosen, third die ignored
        decision(STUCK, (6, 5), [other, STUCK], [0.3, 0.1, 5.0]),               # error 0.2
        decision(STUCK, [6, 5], [other, third, start_board], [0.3, 0.1, -0.2]),  # outside: 0.5
    ]
    r = ov.score_benchmark_pr_1ply(decisions, *w, 4, 4, 4, 4, 4, n_threads=1)
    plan = ov.classify_game_plan(STUCK)
    assert (r["total_decisions"], r["n_skipped"], r["n_outside"]) == (3, 1, 1)
    assert r["total_error"] == pytest.approx(0.7)
    assert r["overall_pr"] == pytest.approx(0.7 / 3 * 500)
    assert r["per_plan_n"][plan] == 3 and r["per_plan_n_with_error"][plan] == 2
    assert r["per_plan_pr"][plan] == pytest.approx(0.7 / 3 * 500)

    # Many decisions over the pool give the serial answer.
    many = [decision(b["board"], b["dice"], b["candidates"], b["rollout_equities"]) for b in
            (decisions[1:] * 50)[:128]]
    serial = ov.score_benchmark_pr_1ply(many, *w, 4, 4, 4, 4, 4, n_threads=1)
    pooled = ov.score_benchmark_pr_1ply(many, *w, 4, 4, 4, 4, 4, n_threads=2)
    for key in ("total_decisions", "n_outside", "n_skipped", "per_plan_n", "per_plan_n_with_error"):
        assert pooled[key] == serial[key]
    assert pooled["total_error"] == pytest.approx(serial["total_error"])
    assert pooled["total_decisions"] == 128

    for bad, exc in [
        (decision(STUCK, [6], [STUCK, other], [0.0, 0.1]), ValueError),
        (decision(STUCK, [6, 0], [STUCK, other], [0.0, 0.1]), ValueError),
        (decision(STUCK, [6, 5], [STUCK, other], [0.0]), ValueError),
        (decision(STUCK[:25], [6, 5], [STUCK, other], [0.0, 0.1]), RuntimeError),
        (decision(STUCK, [6, 5], [STUCK, other[:3]], [0.0, 0.1]), RuntimeError),
        ({"board": STUCK, "dice": [6, 5], "candidates": []}, KeyError),
        (decision(STUCK, "65", [], []), RuntimeError),
    ]:
        with pytest.raises(exc):
            ov.score_benchmark_pr_1ply([decisions[1], bad], *w, 4, 4, 4, 4, 4)
    with pytest.raises(TypeError):
        ov.score_benchmark_pr_1ply(tuple(decisions), *w)
    with pytest.raises(RuntimeError, match="^Failed to load purerace weights: "):
        ov.score_benchmark_pr_1ply(decisions, nets["missing"], *w[1:], 4, 4, 4, 4, 4)


def test_search_benchmarks_games_and_rating(nets, start_board):
    scenarios = real_scenarios(start_board, 12)
    one_ply = ov.create_multipy_5nn(*five(nets), 4, 4, 4, 4, 4, n_plies=1)
    two_ply = ov.create_multipy_5nn(*five(nets), 4, 4, 4, 4, 4, n_plies=2)
    # A 1-ply search scores exactly like its base evaluator.
    base = ov.score_benchmarks_5nn(scenarios, *five(nets), 4, 4, 4, 4, 4)
    searched = ov.score_benchmarks_multipy(scenarios, one_ply, n_threads=2)
    assert (searched.count, searched.total_error) == (base.count, base.total_error)
    assert ov.score_benchmarks_multipy(scenarios, two_ply).count == 12

    stats = ov.play_games_multipy_vs_pubeval(one_ply, n_games=4, seed=3, n_threads=2)
    assert stats.n_games == 4 and outcomes(stats) == 4

    other = [0, -3, 0, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -2, -2, -2, -2, 2]
    decisions = [decision(STUCK, [6, 5], [STUCK, other], [0.3, 0.1])]
    r = ov.score_benchmark_pr_nply(decisions, *five(nets), 4, 4, 4, 4, 4, n_plies=2, n_threads=1)
    assert (r["total_decisions"], r["total_error"], r["n_outside"]) == (1, 0.0, 0)

    for call in (lambda: ov.score_benchmarks_multipy(scenarios, None),
                 lambda: ov.play_games_multipy_vs_pubeval(None, n_games=1)):
        with pytest.raises(TypeError):
            call()
