import gc
import os
import signal
import threading
import time
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import orvane_native as ov
from net_files import write_net

ROLLS = [(d, d, 1) for d in range(1, 7)] + [(a, b, 2) for a in range(1, 7) for b in range(a + 1, 7)]
# Both sides bear off: 15 checkers each on their home points.
BEAROFF = [0, 3, 3, 3, 2, 2, 2] + [0] * 12 + [-2, -2, -2, -3, -3, -3, 0]
# The opponent, on roll, still has a checker on its 9-point: the position is
# searched, and most of its replies are bear-off positions.
NEAR_BEAROFF = [0, 0, 2, 2, 2] + [0] * 11 + [-1, 0, 0, -1, -1, -1, -1, 0, 0, 0]


def f32(x):
    return float(np.float32(x))


def equity(p):
    return 2 * p[0] - 1 + p[1] - p[3] + p[2] - p[4]


def invert(p):
    return [1 - p[0], p[3], p[4], p[1], p[2]]


def first_best(values):
    return max(range(len(values)), key=lambda i: (values[i], -i))


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("search_nets")
    five = [write_net(d, f"plan{i}", 3, 196 if i == 0 else 244, 10 + i) for i in range(5)]
    filter_five = [write_net(d, f"filter{i}", 2, 196 if i == 0 else 244, 20 + i) for i in range(5)]
    pair = [write_net(d, f"pair{i}", 2, 196 if i == 0 else 244, 40 + i) for i in range(17)]
    stage9 = [write_net(d, f"bg{i}", 2, 196 if i == 0 else 244, 70 + i) for i in range(22)]
    return SimpleNamespace(five=five, five_sizes=[3] * 5, filter_five=filter_five,
                           single=write_net(d, "single", 3, 196, 5), pair=pair, stage9=stage9, missing=str(d / "absent"))


def factories(nets):
    """Every search factory, as (name, call taking the search arguments by keyword)."""
    return [
        ("5nn", lambda **kw: ov.create_multipy_5nn(*nets.five, *nets.five_sizes, **kw)),
        ("hybrid", lambda **kw: ov.create_multipy_hybrid_5nn(*nets.five, *nets.five_sizes, *nets.filter_five,
                                                             *[2] * 5, **kw)),
        ("nn", lambda **kw: ov.create_multipy_nn(nets.single, n_hidden=3, **kw)),
        ("pair", lambda **kw: ov.create_multipy_pair(nets.pair, [2] * 17, **kw)),
        ("stage9", lambda **kw: ov.create_multipy_stage9(nets.stage9[:19], [2] * 19, **kw)),
        ("by type", lambda **kw: ov.create_multipy("pair", nets.pair, [2] * 17, **kw)),
    ]


@pytest.fixture(scope="module")
def bearoff_file(tmp_path_factory):
    db = ov.BearoffDB()
    db.generate()
    path = str(tmp_path_factory.mktemp("bearoff") / "bearoff.bin")
    assert db.save(path)
    return path


def test_factories_build_searches_with_the_default_settings(nets):
    for name, make in factories(nets):
        s = make()
        assert type(s) is ov.MultiPlyStrategy and isinstance(s, ov.Strategy), name
        assert s.n_plies() == 2 and s.cache_enabled()
        assert s.filter_chain() == [{"ply": 1, "max_moves": 5, "threshold": 0.07999999821186066}]
        assert list(s.filter_chain()[0]) == ["ply", "max_moves", "threshold"]


@pytest.mark.parametrize("n_plies, max_moves, threshold, depth, chain", [
    (1, 5, 0.08, 1, []),
    (0, 5, 0.08, 1, []),
    (-2, 5, 0.08, 1, []),
    (3, 8, 0.16, 3, [(1, 8, f32(0.16))]),
    (4, 5, 0.08, 4, [(1, 5, f32(0.08)), (3, 2, 0.019999999552965164)]),
    (4, 7, 0.04, 4, [(1, 7, f32(0.04)), (3, 2, f32(0.01))]),
    (5, 20, 0.44, 5, [(1, 20, f32(0.44)), (4, 8, 0.10999999940395355)]),
    (4, 0, -0.5, 4, [(1, 1, 0.0), (3, 2, f32(0.01))]),
])
def test_depth_and_filter_chain(nets, n_plies, max_moves, threshold, depth, chain):
    s = ov.create_multipy_nn(nets.single, 3, 196, n_plies, max_moves, threshold)
    assert s.n_plies() == depth
    assert s.filter_chain() == [{"ply": p, "max_moves": m, "threshold": t} for p, m, t in chain]


def test_factory_errors(nets):
    with pytest.raises(RuntimeError) as e:
        ov.create_multipy_hybrid_5nn(*nets.five, *nets.five_sizes, nets.missing, *nets.filter_five[1:], *[2] * 5)
    assert str(e.value) == "Failed to load purerace weights: " + nets.missing
    with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
        ov.create_multipy_nn(nets.missing)
    with pytest.raises(RuntimeError, match="^BackgameAwarePairStrategy requires 19, 20 or 21 weight paths"):
        ov.create_multipy_stage9(nets.stage9, [2] * 22)
    with pytest.raises(ValueError, match="^Unknown strategy type: bogus"):
        ov.create_multipy("bogus", nets.pair, [2] * 17)
    with pytest.raises(TypeError):
        ov.create_multipy_nn(nets.single, 3, 196, n_plies=1.5)
    with pytest.raises(TypeError, match="No constructor defined"):
        ov.MultiPlyStrategy()


@pytest.mark.parametrize("n_plies", [0, 1])
def test_one_ply_is_the_base_evaluator(nets, start_board, n_plies):
    base = ov.GamePlanStrategy(*nets.five, *nets.five_sizes)
    s = ov.create_multipy_5nn(*nets.five, *nets.five_sizes, n_plies=n_plies)
    candidates = ov.possible_moves(start_board, 6, 2)
    results = [s.evaluate_board(c, start_board) for c in candidates]
    assert results == [base.evaluate_board(c, start_board) for c in candidates]
    assert list(results[0]) == ["probs", "equity"]
    assert s.best_move_index(candidates, start_board) == first_best([r["equity"] for r in results])
    assert s.best_move_index(candidates[3:4], start_board) == 0


def test_candidate_forms_give_the_same_choice(nets, start_board):
    # Plain lists and tuples of ints take a direct road; every other form goes
    # through the general cast. Both must read the same boards.
    s = ov.create_multipy_5nn(*nets.five, *nets.five_sizes, n_plies=1)
    candidates = ov.possible_moves(start_board, 6, 2)
    expected = s.best_move_index(candidates, start_board)
    arr = np.array(candidates, dtype=np.int64)

    class ListOfBoards(list):
        pass

    forms = {
        "tuples": [tuple(c) for c in candidates],
        "numpy rows": list(arr),
        "int32 rows": list(arr.astype(np.int32)),
        "numpy scalars": [[np.int16(v) for v in c] for c in candidates],
        "bools mixed in": [[True if v == 1 else v for v in c] for c in candidates],
        "list subclass": ListOfBoards(candidates),
        "inner subclass": [ListOfBoards(c) for c in candidates],
    }
    for name, form in forms.items():
        assert s.best_move_index(form, start_board) == expected, name
    too_big = list(candidates[0])
    too_big[3] = 2**31
    for bad in (too_big, list(candidates[0][:3]) + [1.0] + list(candidates[0][4:])):
        with pytest.raises(RuntimeError):
            s.best_move_index([candidates[0], bad], start_board)
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        s.best_move_index([candidates[0], tuple(candidates[0]) + (0,)], start_board)


def two_ply_reference(evaluate, board):
    """Expectimax over the 21 rolls: the opponent plays its best 1-ply reply."""
    f = ov.flip_board(board)
    total = np.zeros(5)
    for d1, d2, weight in ROLLS:
        replies = ov.possible_moves(f, d1, d2)
        assert all(ov.check_game_over(r) == 0 for r in replies)
        judged = [evaluate(r, f) for r in replies]
        best = judged[first_best([j["equity"] for j in judged])]
        total += weight * np.array(invert(best["probs"]))
    return total / 36


@pytest.mark.parametrize("full_depth_opponent", [False, True])  # the cubeful road and the search's own
def test_two_ply_is_the_expectimax_of_the_base(nets, start_board, full_depth_opponent):
    base = ov.NNStrategy(nets.single, 3, 196)
    s = ov.create_multipy_nn(nets.single, 3, full_depth_opponent=full_depth_opponent)
    for board in ov.possible_moves(start_board, 4, 2)[:3]:
        result = s.evaluate_board(board, start_board)
        assert result["probs"] == pytest.approx(two_ply_reference(base.evaluate_board, board), abs=2e-6)
        assert result["equity"] == pytest.approx(equity(result["probs"]), abs=1e-12)


@pytest.mark.parametrize("full_depth_opponent", [False, True])
def test_parallel_search_equals_serial(nets, start_board, full_depth_opponent):
    serial, parallel = (ov.create_multipy_nn(nets.single, 3, n_plies=3, full_depth_opponent=full_depth_opponent,
                                             parallel_evaluate=p) for p in (False, True))
    candidates = ov.possible_moves(start_board, 5, 3)
    board = candidates[0]
    assert parallel.evaluate_board(board, start_board) == serial.evaluate_board(board, start_board)
    assert parallel.best_move_index(candidates, start_board) == serial.best_move_index(candidates, start_board)


def test_race_choice_is_bearoff_exact(nets, bearoff_file):
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    s = ov.create_multipy_5nn(*nets.five, *nets.five_sizes)
    ov.multipy_set_bearoff_db(s, db)
    for d1, d2 in [(2, 1), (4, 3), (5, 5)]:
        candidates = ov.possible_moves(BEAROFF, d1, d2)
        exact = [equity(db.lookup_probs(c, post_move=True)) for c in candidates]
        chosen = s.best_move_index(candidates, BEAROFF)
        assert exact[chosen] == pytest.approx(max(exact), abs=1e-6)
        board = candidates[chosen]
        assert s.evaluate_board(board, BEAROFF)["probs"] == pytest.approx(db.lookup_probs(board, True), abs=1e-7)


def test_search_keeps_its_database_alive(nets, bearoff_file):
    s = ov.create_multipy_nn(nets.single, 3)
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    expected = db.lookup_probs(BEAROFF, True)
    ov.multipy_set_bearoff_db(s, db)
    del db
    gc.collect()
    assert s.evaluate_board(BEAROFF, BEAROFF)["probs"] == pytest.approx(expected, abs=1e-7)


def test_settings_and_cache_counters(nets, start_board):
    # The search's own recursion caches its 2-ply root nodes on the calling thread.
    s = ov.create_multipy_nn(nets.single, 3, full_depth_opponent=True)
    board = ov.possible_moves(start_board, 3, 1)[0]
    s.clear_cache()
    assert (s.cache_size(), s.cache_hits(), s.cache_misses()) == (0, 0, 0)
    first = s.evaluate_board(board, start_board)
    assert (s.cache_size(), s.cache_hits(), s.cache_misses()) == (1, 0, 1)
    assert s.evaluate_board(board, start_board) == first
    assert (s.cache_size(), s.cache_hits(), s.cache_misses()) == (1, 1, 1)

    s.set_cache_enabled(False)
    assert not s.cache_enabled()
    assert s.evaluate_board(board, start_board) == first
    assert (s.cache_size(), s.cache_hits(), s.cache_misses()) == (1, 1, 2)
    s.set_cache_enabled()
    assert s.cache_enabled()
    s.clear_cache()
    assert (s.cache_size(), s.cache_hits(), s.cache_misses()) == (0, 0, 0)


def test_reply_pre_filter_of_the_factories(nets, start_board):
    board = ov.possible_moves(start_board, 3, 1)[0]
    for name, make in factories(nets):
        s = make(full_depth_opponent=True)
        s.set_cache_enabled(False)
        cut = s.evaluate_board(board, start_board)
        s.set_prefilter_params(10**9, 15)  # no reply list is that long
        uncut = s.evaluate_board(board, start_board)
        assert (cut != uncut) == (name != "nn"), name


def test_candidates_may_be_any_sequence(nets, start_board):
    s = ov.create_multipy_nn(nets.single, 3, n_plies=2)
    candidates = ov.possible_moves(start_board, 6, 2)
    expected = s.best_move_index(candidates, start_board)
    assert expected != 0  # an index that only a search over every candidate finds
    for sequence in (tuple(candidates), tuple(tuple(c) for c in candidates), np.array(candidates)):
        assert s.best_move_index(sequence, tuple(start_board)) == expected


def test_searches_release_the_interpreter(nets, start_board):
    s = ov.create_multipy_nn(nets.single, 3, n_plies=3, full_depth_opponent=True)
    s.set_cache_enabled(False)
    candidates = ov.possible_moves(start_board, 6, 5)
    for call in (lambda: s.best_move_index(candidates, start_board),
                 lambda: s.evaluate_board(candidates[0], start_board)):
        ticks = 0
        worker = threading.Thread(target=call)
        worker.start()
        while worker.is_alive():
            ticks += 1
            worker.join(0.001)
        assert ticks > 3


def test_method_errors(nets, start_board, bearoff_file):
    s = ov.create_multipy_nn(nets.single, 3)
    good = ov.possible_moves(start_board, 3, 1)[0]
    with pytest.raises(TypeError):
        s.best_move_index(5, start_board)
    with pytest.raises(ValueError, match="^candidates must not be empty$"):
        s.best_move_index([], start_board)
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        s.best_move_index([good, good[:25]], start_board)
    with pytest.raises(RuntimeError):
        s.best_move_index([good, 5], start_board)
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        s.best_move_index([good, good], start_board[:25])
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        s.evaluate_board(good + [0], start_board)
    with pytest.raises(TypeError):
        s.set_prefilter_params("20", 15)
    with pytest.raises(TypeError):
        s.set_prefilter_params(2**40, 15)

    db = ov.BearoffDB()
    with pytest.raises(TypeError):
        ov.multipy_set_bearoff_db(None, db)
    with pytest.raises(TypeError):
        ov.multipy_set_bearoff_db(ov.GamePlanStrategy(*nets.five, *nets.five_sizes), db)


@pytest.mark.parametrize("function, text", [
    (ov.MultiPlyStrategy.best_move_index, "Find best move index using iterative deepening filter chain"),
    (ov.MultiPlyStrategy.filter_chain, "Return the iterative deepening filter chain"),
    (ov.MultiPlyStrategy.evaluate_board, "Evaluate board at N-ply depth, returns probs and equity"),
    (ov.MultiPlyStrategy.set_prefilter_params,
     "PubEval pre-filter of the opponent's replies inside N-ply: when a reply list is longer than `threshold`, "
     "PubEval keeps the best `keep` before the NN sees them. A huge threshold disables the pre-filter."),
    (ov.create_multipy_5nn, "Create N-ply strategy wrapping 5-NN GamePlanStrategy"),
    (ov.create_multipy_hybrid_5nn, "Create hybrid N-ply strategy with separate filter and leaf 5-NN strategies"),
    (ov.create_multipy_nn, "Create N-ply strategy wrapping a single NNStrategy"),
    (ov.create_multipy_pair, "Create MultiPlyStrategy from 17-NN Pair base strategy"),
    (ov.create_multipy_stage9, "Create MultiPlyStrategy from 19-NN Backgame-Aware Pair base strategy"),
    (ov.create_multipy, "Create MultiPlyStrategy from any base strategy type"),
    (ov.multipy_set_bearoff_db, "Set bearoff DB on a MultiPlyStrategy for exact bearoff evaluation"),
])
def test_docstrings(function, text):
    # The text is the summary: the first line after the signature.
    lines = [ln for ln in function.__doc__.splitlines() if ln.strip()]
    assert lines[1] == text


def search_makers(nets):
    """The two evaluation roads, serial at 2 plies and parallel at 3, built with the same settings."""
    return {
        "tree-2": lambda: ov.create_multipy_nn(nets.single, 3),
        "tree-3-parallel": lambda: ov.create_multipy_nn(nets.single, 3, n_plies=3, parallel_evaluate=True),
        "own-2": lambda: ov.create_multipy_hybrid_5nn(*nets.five, *nets.five_sizes, *nets.filter_five, *[2] * 5),
        "own-3-parallel": lambda: ov.create_multipy_5nn(*nets.five, *nets.five_sizes, n_plies=3,
                                                        full_depth_opponent=True, parallel_evaluate=True),
    }


@pytest.mark.parametrize("road", ["tree-2", "tree-3-parallel", "own-2", "own-3-parallel"])
def test_database_attached_or_detached_after_a_search_applies(nets, bearoff_file, road):
    make = search_makers(nets)[road]
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    plain = make().evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF)
    exact_search = make()
    ov.multipy_set_bearoff_db(exact_search, db)
    exact = exact_search.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF)
    assert exact != plain

    s = make()
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == plain
    ov.multipy_set_bearoff_db(s, db)
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == exact
    ov.multipy_set_bearoff_db(s, None)
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == plain
    ov.multipy_set_bearoff_db(s, db)
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == exact


@pytest.mark.parametrize("road", ["own-2", "own-3-parallel"])
def test_prefilter_params_set_after_a_search_apply(nets, start_board, road):
    make = search_makers(nets)[road]
    board = ov.possible_moves(start_board, 3, 1)[0]
    reference = make()
    reference.set_prefilter_params(5, 1)
    cut = reference.evaluate_board(board, start_board)

    s = make()
    assert s.evaluate_board(board, start_board) != cut
    s.set_prefilter_params(5, 1)
    if road.endswith("parallel"):
        s.clear_cache()  # the pool workers keep theirs
    assert s.evaluate_board(board, start_board) == cut


def run_with_timeout(call, seconds):
    result = []
    worker = threading.Thread(target=lambda: result.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "still searching"
    return result


@pytest.mark.parametrize("road", ["tree-2", "own-2"])
def test_depths_that_cannot_finish_are_refused_before_any_search(nets, start_board, road):
    make = search_makers(nets)[road]
    candidates = ov.possible_moves(start_board, 6, 5)
    deep = {"tree-2": lambda: ov.create_multipy_nn(nets.single, 3, n_plies=8),
            "own-2": lambda: ov.create_multipy_hybrid_5nn(*nets.five, *nets.five_sizes, *nets.filter_five,
                                                          *[2] * 5, n_plies=8)}[road]()
    assert make().n_plies() == 2
    for call in (lambda: deep.best_move_index(candidates, start_board),
                 lambda: deep.evaluate_board(candidates[0], start_board)):
        def refused():
            with pytest.raises(ValueError, match="must not exceed"):
                call()
            return True
        assert run_with_timeout(refused, 10) == [True]


def test_forked_children_keep_a_working_pool(nets):
    evaluator = ov.create_multipy_nn(nets.single, 3, n_plies=1)
    other = ov.flip_board(NEAR_BEAROFF)

    def search(board):
        evaluator.clear_cache()  # the root must spread its rolls over the pool
        return ov.cubeful_equity_nply(board, ov.CubeOwner.CENTERED, evaluator, n_plies=3, n_threads=4)

    expected = search(other)
    for _ in range(30):
        search(NEAR_BEAROFF)  # the workers are still settling when the fork comes
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
            pid = os.fork()
        if pid == 0:
            os._exit(0 if search(other) == expected else 1)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("forked child hung")
            time.sleep(0.002)
        assert os.waitstatus_to_exitcode(status) == 0
    assert search(other) == expected


def test_search_as_the_evaluator_of_a_cubeful_search(nets, start_board):
    """Each roll plays the candidate with the best cubeful value by the inner search's probabilities."""
    inner = ov.create_multipy_nn(nets.single, 3)
    for board in (start_board, ov.flip_board(ov.possible_moves(start_board, 3, 1)[0])):
        total = np.zeros(5)
        for d1, d2, weight in ROLLS:
            candidates = ov.possible_moves(board, d1, d2)
            probs = [inner.evaluate_board(c, c)["probs"] for c in candidates]
            cubeful = [ov.cl2cf(p, 1, ov.CubeOwner.CENTERED, ov.cube_efficiency(p, ov.is_race(c), *ov.pip_counts(c)))
                       for p, c in zip(probs, candidates)]
            near = [i for i, v in enumerate(cubeful) if v >= max(cubeful) - 1e-6]
            total += weight * np.array(probs[max(near, key=lambda i: equity(probs[i]))])
        inner.clear_cache()
        result = ov.cubeful_probs_and_equity_nply(board, ov.CubeOwner.CENTERED, inner, n_plies=2)
        assert result["probs"] == pytest.approx(total / 36, abs=1e-5)


@pytest.mark.parametrize("road", ["tree-2", "tree-3-parallel", "own-2", "own-3-parallel"])
def test_database_loaded_after_it_was_attached_applies(nets, bearoff_file, road):
    make = search_makers(nets)[road]
    plain = make().evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF)
    loaded = ov.BearoffDB()
    assert loaded.load(bearoff_file)
    exact_search = make()
    ov.multipy_set_bearoff_db(exact_search, loaded)
    exact = exact_search.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF)
    assert exact != plain

    db = ov.BearoffDB()
    s = make()
    ov.multipy_set_bearoff_db(s, db)
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == plain
    assert db.load(bearoff_file)
    assert s.evaluate_board(NEAR_BEAROFF, NEAR_BEAROFF) == exact


def while_toggling(search, db, call, calls):
    """`call` run `calls` times while another thread attaches and detaches `db` on `search`."""
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            ov.multipy_set_bearoff_db(search, db)
            ov.multipy_set_bearoff_db(search, None)

    toggler = threading.Thread(target=toggle, daemon=True)
    toggler.start()
    try:
        results = run_with_timeout(lambda: [call() for _ in range(calls)], 120)[0]
    finally:
        stop.set()
        toggler.join(10)
    assert not toggler.is_alive()
    return results


def with_and_without(search, db, call):
    without = call()
    ov.multipy_set_bearoff_db(search, db)
    with_db = call()
    ov.multipy_set_bearoff_db(search, None)
    assert with_db != without
    return with_db, without


def test_an_outer_call_evaluates_with_one_snapshot_of_its_inner_search(nets, bearoff_file):
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    inner = ov.create_multipy_nn(nets.single, 3)
    board = ov.flip_board(NEAR_BEAROFF)  # most replies of the side on roll are bear-off positions

    def outer():
        return ov.cubeful_equity_nply(board, ov.CubeOwner.CENTERED, inner, n_plies=2, n_threads=4)

    expected = with_and_without(inner, db, outer)
    mixed = [r for r in while_toggling(inner, db, outer, 40) if r not in expected]
    assert mixed == []


def test_a_batch_evaluates_with_one_snapshot_of_its_search(nets, bearoff_file):
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    s = ov.create_multipy_nn(nets.single, 3)
    boards = [b for d1, d2, _ in ROLLS[:8] for b in ov.possible_moves(BEAROFF, d1, d2)]
    positions = [(b, ov.CubeOwner.CENTERED) for b in boards]

    def batch():
        return ov.batch_evaluate_post_move(positions, s, n_threads=4)

    expected = with_and_without(s, db, batch)
    mixed = [r for r in while_toggling(s, db, batch, 40) if r not in expected]
    assert mixed == []
