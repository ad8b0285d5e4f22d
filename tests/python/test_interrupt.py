"""Ctrl-C and cancellation of long calls, each run in a child process so that a
call that cannot be stopped fails the test instead of hanging the suite."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvane_native as ov

# Every call below runs for minutes unless stopped; a stopped one ends well
# within this.
HANG = 20.0

PRELUDE = """
import os, sys, tempfile, pathlib
import numpy as np
import orvane_native as ov
D = pathlib.Path(tempfile.mkdtemp())
def net(name, h, n, seed):
    p = str(D / f"{name}.weights")
    assert ov.NeuralNetwork(h, n, 0.3, seed).save_weights(p)
    return p
FIVE = [net(f"g{i}", 4, 196 if i == 0 else 244, 10 + i) for i in range(5)]
H = [4] * 5
H5 = dict(zip(["n_hidden_purerace", "n_hidden_racing", "n_hidden_attacking", "n_hidden_priming",
               "n_hidden_anchoring"], H))
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
POST = ov.possible_moves(START, 3, 1)[0]
C = ov.CubeOwner.CENTERED
TRAIN = dict(n_games=10**8, benchmark_interval=10**7, model_name="m", models_dir=str(D))
def weights_whole(path, hidden, inputs):
    return ov.NeuralNetwork(hidden, inputs, 0.1, 1).load_weights(str(D / path))
def positions(n):
    # n positions before a roll from random games, distinct enough that no cache answers them
    rng, out, board = np.random.default_rng(5), [], START
    while len(out) < n:
        moves = ov.possible_moves(board, int(rng.integers(1, 7)), int(rng.integers(1, 7)))
        moved = moves[int(rng.integers(len(moves)))]
        board = START if ov.check_game_over(moved) else ov.flip_board(moved)
        out.append(board)
    return out
"""


def child(body, sigint_after=None):
    """Runs PRELUDE + body in a child process and returns its output. The body
    prints "ready" just before its long call, followed by the pid of the
    process making it when that is not the child itself; SIGINT follows
    `sigint_after` seconds later."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A session of its own, so that whatever the child forks is killed with it.
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True)
    try:
        first = proc.stdout.readline()
        assert first.split()[:1] == ["ready"], first + proc.stdout.read()
        if sigint_after is not None:
            time.sleep(sigint_after)
            os.kill(int(first.split()[1]) if len(first.split()) > 1 else proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=HANG)
        return first + out
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


# name: (long call, its set-up, what must hold afterwards on the objects it used)
CALLS = {
    "rollout on one thread": (
        "ro.rollout_position(POST)",
        "ro = ov.create_rollout_5nn(*FIVE, *H, n_trials=5000, truncation_depth=0, n_threads=1)",
        "assert not ro.is_cancelled(); ro.config().n_trials = 4; ro.rollout_position(POST)"),
    "rollout on one thread with progress": (
        "ro.evaluate_board(POST, START, progress=lambda done, total: None)",
        "ro = ov.create_rollout_5nn(*FIVE, *H, n_trials=5000, truncation_depth=0, n_threads=1)",
        "ro.config().n_trials = 4; ro.evaluate_board(POST, START)"),
    "rollout on threads": (
        "ro.rollout_position(POST)",
        "ro = ov.create_rollout_5nn(*FIVE, *H, n_trials=20000, truncation_depth=0, n_threads=4)",
        "ro.config().n_trials = 8; ro.evaluate_board(POST, START)"),
    "cube rollout on threads": (
        "ro.cube_decision(START, owner=C)",
        "ro = ov.create_rollout_5nn(*FIVE, *H, n_trials=20000, truncation_depth=0, n_threads=4)",
        "ro.config().n_trials = 8; ro.cube_decision(START, owner=C)"),
    "N-ply search": (
        "s.evaluate_board(POST, START)",
        "s = ov.create_multipy_5nn(*FIVE, *H, n_plies=5, full_depth_opponent=True, parallel_evaluate=True)",
        "s.clear_cache(); ov.create_multipy_5nn(*FIVE, *H, n_plies=2).evaluate_board(POST, START)"),
    "cubeful search": (
        "ov.cube_decision_nply(START, 1, C, 6, *FIVE, *H, n_threads=4)",
        "",
        "ov.cube_decision_nply(START, 1, C, 2, *FIVE, *H, n_threads=4)"),
    "batch analysis": (
        "ov.batch_evaluate_positions(items, s, 4)",
        "s = ov.create_multipy_5nn(*FIVE, *H, n_plies=3)\n"
        "items = [(b, 1, C) for b in positions(20000)]",
        "ov.batch_evaluate_positions(items[:3], s, 2)"),
    "game series on threads": (
        "ov.play_games_5nn_vs_pubeval(*FIVE, *H, n_games=10**8, n_threads=4)",
        "",
        "ov.play_games_5nn_vs_pubeval(*FIVE, *H, n_games=4, n_threads=2)"),
    "game series on one thread": (
        "ov.play_games_5nn_vs_pubeval(*FIVE, *H, n_games=10**8, n_threads=1)",
        "",
        ""),
    "benchmark scoring": (
        "ov.score_benchmarks_multipy(sc, s, 4)",
        "s = ov.create_multipy_5nn(*FIVE, *H, n_plies=4, full_depth_opponent=True)\n"
        "sc = ov.ScenarioSet()\n"
        "for b in positions(2000):\n"
        "    moves = ov.possible_moves(b, 6, 5)\n"
        "    sc.add(b, 6, 5, [ov.flip_board(m) for m in moves], [0.0] * len(moves))",
        ""),
    "td_train (lock held)": (
        "ov.td_train(n_hidden=4, **TRAIN)",
        "",
        "assert weights_whole('m.weights', 4, 196)"),
    "td_train_multi": (
        "ov.td_train_multi(n_hidden_contact=3, n_hidden_crashed=3, n_hidden_race=3, **TRAIN)",
        "",
        "assert weights_whole('m_contact.weights', 3, 244) and weights_whole('m_race.weights', 3, 196)"),
    "td_train_gameplan": (
        "ov.td_train_gameplan(**{k: 3 for k in H5}, **TRAIN)",
        "",
        "assert weights_whole('m_purerace.weights', 3, 196) and weights_whole('m_anchoring.weights', 3, 244)"),
    "td_train_gameplan_pair": (
        "ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, **TRAIN)",
        "",
        "assert weights_whole('m_purerace.weights', 3, 196) and weights_whole('m_anch_anch.weights', 3, 244)"),
    "td_train_zorvek": (
        "ov.td_train_zorvek(n_hidden=3, start_board=START, **TRAIN)",
        "",
        "assert weights_whole('m.weights', 3, 244)"),
    "td_train_backgame_truncated": (
        "ov.td_train_backgame_truncated(n_hidden=3, start_boards=[START], max_half_moves=10**6, ref_plies=2,"
        " ref_weight_paths=refs, ref_hidden_sizes=[2] * 19, **TRAIN)",
        "refs = [net(f'ref{i}', 2, 196 if i == 0 else 244, i) for i in range(19)]",
        "assert weights_whole('m.weights', 3, 244)"),
    "supervised_train": (
        "ov.supervised_train(boards, targets, n_hidden=4, epochs=10**8, batch_size=64, print_interval=10**7,"
        " save_path=str(D / 'sl.weights'))",
        "boards = np.array([START, ov.flip_board(POST)] * 5000, dtype=np.int32)\n"
        "targets = np.full((len(boards), 5), 0.5, dtype=np.float32)",
        ""),
    "bear-off generation": (
        "db.generate()",
        "db = ov.BearoffDB()",
        "assert not db.is_loaded()"),
}


# Seconds from "ready" to the signal; the generation is short.
SIGNAL_AFTER = {"bear-off generation": 0.05}


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_a_long_call_and_leaves_its_objects_usable(name):
    call, setup, after = CALLS[name]
    body = f"""
{setup}
print("ready", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
{after}
print("usable", flush=True)
"""
    out = child(body, sigint_after=SIGNAL_AFTER.get(name, 0.3))
    assert "interrupted\n" in out and out.endswith("usable\n"), out


@pytest.mark.parametrize("name", ["N-ply search", "game series on threads"])
def test_ctrl_c_stops_a_long_call_in_a_process_forked_from_a_thread(name):
    # After such a fork the forking thread is the child's main thread: the one
    # that runs signal handlers.
    call, setup, after = CALLS[name]
    body = f"""
import multiprocessing, threading
def work():
{textwrap.indent(setup, "    ")}
    print("ready", os.getpid(), flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
{textwrap.indent(after, "    ")}
    print("usable", flush=True)
def fork_and_wait():
    p = multiprocessing.get_context("fork").Process(target=work)
    p.start()
    p.join()
t = threading.Thread(target=fork_and_wait)
t.start()
t.join()
"""
    out = child(body, sigint_after=0.3)
    assert "interrupted\n" in out and out.endswith("usable\n"), out


def test_raising_progress_callable_stops_a_one_thread_rollout():
    out = child("""
ro = ov.create_rollout_5nn(*FIVE, *H, n_trials=5000, truncation_depth=0, n_threads=1)
def stop(done, total):
    raise ValueError("enough")
print("ready", flush=True)
try:
    ro.evaluate_board(POST, START, progress=stop)
except ValueError as e:
    print(e, ro.is_cancelled(), flush=True)
""")
    assert "enough False\n" in out, out


@pytest.fixture
def one_thread_rollout(tmp_path):
    paths = []
    for i in range(5):
        paths.append(str(tmp_path / f"g{i}.weights"))
        assert ov.NeuralNetwork(4, 196 if i == 0 else 244, 0.3, 10 + i).save_weights(paths[-1])
    return ov.create_rollout_5nn(*paths, 4, 4, 4, 4, 4, n_trials=2000, truncation_depth=0, n_threads=1)


def test_one_thread_rollout_honours_cancel(one_thread_rollout, start_board):
    ro = one_thread_rollout
    post = ov.possible_moves(start_board, 3, 1)[0]
    ro.cancel()
    with pytest.raises(ov.RolloutCancelled, match="^Rollout cancelled$"):
        ro.rollout_position(post)
    with pytest.raises(ov.RolloutCancelled):
        ro.cube_decision(start_board, owner=ov.CubeOwner.CENTERED)
    assert ro.is_cancelled()

    ro.reset_cancel()
    timer = threading.Timer(0.3, ro.cancel)
    timer.start()
    try:
        with pytest.raises(ov.RolloutCancelled):
            ro.evaluate_board(post, start_board, progress=lambda done, total: None)
    finally:
        timer.cancel()
    assert ro.is_cancelled()
