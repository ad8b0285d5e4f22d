import re
import threading

import numpy as np
import pytest

import orvane_native as ov

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
SMALL_5NN = dict(n_hidden_purerace=3, n_hidden_racing=3, n_hidden_attacking=3, n_hidden_priming=3,
                 n_hidden_anchoring=3)


def scenarios(start_board, count=6):
    """Every legal result of a few rolls, ranked in generation order with 0.01 per rank."""
    out = ov.ScenarioSet()
    for i, (d1, d2) in enumerate([(3, 1), (6, 5), (4, 2), (5, 5), (6, 1), (2, 1)][:count]):
        moves = ov.possible_moves(start_board, d1, d2)
        out.add(start_board, d1, d2, [ov.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    return out


def read(path):
    return path.read_bytes()


def test_td_train_checkpoints_history_and_records(tmp_path, capfd):
    r = ov.td_train(n_games=5, n_hidden=4, benchmark_interval=2, model_name="run", models_dir=str(tmp_path))
    out = capfd.readouterr().out.splitlines()
    assert r.games_played == 5
    assert [h.game_number for h in r.history] == [0, 2, 4, 5]
    assert all(h.contact_score == -1.0 for h in r.history)
    assert re.fullmatch(r"Game      0  contact=-1\.00  time=\d+\.\ds", out[0])
    assert out[-1].endswith("  (final)") and "  out: s=" in out[-1]

    lines = (tmp_path / "run.history.csv").read_text().splitlines()
    assert lines[0] == "game,contact_score,elapsed_seconds"
    assert [line.split(",")[:2] for line in lines[1:]] == [["0", "-1"], ["2", "-1"], ["4", "-1"], ["5", "-1"]]
    assert not (tmp_path / "run.weights.best").exists()

    # History reads give fresh lists of read-only views.
    first, second = r.history, r.history
    assert first is not second and len(first) == len(second)
    assert [(h.game_number, h.elapsed_seconds) for h in first] == [(h.game_number, h.elapsed_seconds) for h in second]
    with pytest.raises(AttributeError):
        r.games_played = 1
    with pytest.raises(AttributeError):
        first[0].contact_score = 0.0
    for cls in (ov.TDTrainResult, ov.TrainingHistoryEntry):
        with pytest.raises(TypeError):
            cls()

    fresh = tmp_path / "fresh.weights"
    assert ov.NeuralNetwork(4, 196, 0.1, 42).save_weights(str(fresh))
    assert read(tmp_path / "run.weights") != read(fresh)
    ov.td_train(n_games=5, n_hidden=4, benchmark_interval=2, model_name="again", models_dir=str(tmp_path))
    assert read(tmp_path / "again.weights") == read(tmp_path / "run.weights")


def test_benchmark_sets_score_checkpoints_and_empty_means_none(tmp_path, start_board, capfd):
    kw = dict(n_games=2, n_hidden=3, benchmark_interval=1, models_dir=str(tmp_path))
    scored = ov.td_train(model_name="scored", scenarios=scenarios(start_board), **kw)
    assert all(h.contact_score >= 0.0 for h in scored.history)
    empty = ov.td_train(model_name="empty", scenarios=ov.ScenarioSet(), **kw)
    assert [h.contact_score for h in empty.history] == [-1.0, -1.0, -1.0]

    multi = ov.td_train_multi(n_games=2, n_hidden_contact=3, n_hidden_crashed=3, n_hidden_race=3,
                              benchmark_interval=1, model_name="m", models_dir=str(tmp_path),
                              contact_benchmark=scenarios(start_board, 2))
    assert all(h.contact_score >= 0.0 for h in multi.history)
    for suffix in ("_contact.weights", "_crashed.weights", "_race.weights", ".history.csv"):
        assert (tmp_path / f"m{suffix}").exists()

    gp = ov.td_train_gameplan(n_games=2, benchmark_interval=1, model_name="gp", models_dir=str(tmp_path),
                              attacking_benchmark=scenarios(start_board, 2), **SMALL_5NN)
    assert len(gp.history) == 3
    for plan in ("purerace", "racing", "attacking", "priming", "anchoring"):
        assert (tmp_path / f"gp_{plan}.weights").exists()
        assert (tmp_path / f"gp_{plan}.weights.best").exists()
    assert "  ** New best (atk=" in capfd.readouterr().out


def test_pair_trainer_arguments(tmp_path, start_board, capfd):
    kw = dict(n_games=1, benchmark_interval=1, models_dir=str(tmp_path))
    for sizes in ([3] * 16, [3] * 18):
        with pytest.raises(RuntimeError, match="^hidden_sizes must have 17 elements$"):
            ov.td_train_gameplan_pair(hidden_sizes=sizes, **kw)
    with pytest.raises(RuntimeError, match="^canonical_map must have 17 elements$"):
        ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, canonical_map=list(range(16)), **kw)
    with pytest.raises(ValueError, match="canonical_map"):
        ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, canonical_map=[0, 2] + list(range(2, 17)), **kw)
    with pytest.raises(TypeError):
        ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, benchmarks=(None,), **kw)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, benchmarks=[None, "x"], **kw)
    assert list(tmp_path.iterdir()) == []

    r = ov.td_train_gameplan_pair(hidden_sizes=[3] * 17, benchmarks=[None, scenarios(start_board, 2)] + [None] * 20,
                                  resume_paths=[""] * 20, model_name="p", **kw)
    assert all(h.contact_score >= 0.0 for h in r.history)
    out = capfd.readouterr().out
    assert "  race=" in out and "  att=" not in out and "  pr=" not in out
    assert (tmp_path / "p_anch_anch.weights").exists() and (tmp_path / "p.history.csv").exists()


def test_start_position_and_backgame_trainers(tmp_path, start_board, capfd):
    kw = dict(n_games=2, n_hidden=3, benchmark_interval=1, models_dir=str(tmp_path))
    z = ov.td_train_zorvek(model_name="z", start_board=start_board, bench_boards=[start_board],
                           bench_targets=[1], **kw)
    assert len(z.history) == 3 and z.history[0].contact_score >= 0.0
    assert (tmp_path / "z.weights.best").exists()
    with pytest.raises(TypeError):
        ov.td_train_zorvek(**kw)
    with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
        ov.td_train_zorvek(start_board=start_board[:25], **kw)
    with pytest.raises(RuntimeError, match="^td_train_zorvek: bench_boards and bench_targets size mismatch$"):
        ov.td_train_zorvek(start_board=start_board, bench_boards=[start_board] * 3, bench_targets=[0.0, 0.0], **kw)

    refs = []
    for i in range(19):
        refs.append(str(tmp_path / f"ref{i}.weights"))
        assert ov.NeuralNetwork(2, 196 if i == 0 else 244, 0.3, i).save_weights(refs[-1])
    bg = dict(ref_weight_paths=refs, ref_hidden_sizes=[2] * 19, ref_plies=1, **kw)
    r = ov.td_train_backgame_truncated(model_name="bg", start_boards=[start_board], max_half_moves=1, **bg)
    assert r.games_played == 2 and (tmp_path / "bg.weights").exists()
    assert "trunc=100.0% term=0.0% capped=1  len=1.0" in capfd.readouterr().out
    with pytest.raises(RuntimeError, match="^td_train_backgame_truncated: start_boards is empty$"):
        ov.td_train_backgame_truncated(start_boards=[], **bg)
    with pytest.raises(RuntimeError, match="^td_train_backgame_truncated: no reference weights$"):
        ov.td_train_backgame_truncated(start_boards=[start_board], ref_weight_paths=[], ref_hidden_sizes=[], **kw)
    with pytest.raises(RuntimeError, match="^td_train_backgame_truncated: bench_boards and bench_targets size"):
        ov.td_train_backgame_truncated(start_boards=[start_board], bench_boards=[start_board], **bg)


def start_with(entries):
    board = list(START)
    for index, value in entries.items():
        board[index] = value
    return board


BAD_STARTS = [[0] * 26, start_with({6: 10}), start_with({25: -1, 6: 6}), start_with({1: 0, 12: 0, 17: 0, 19: 0}),
              start_with({0: -2, 1: 0})]


BAD_SETTINGS = [
    lambda d: ov.td_train(n_games=1, benchmark_interval=0, models_dir=d),
    lambda d: ov.td_train(n_games=1, models_dir=""),
    lambda d: ov.td_train(n_games=1, models_dir=d + "/missing"),
    lambda d: ov.td_train(n_games=1, models_dir=d + "\0x"),
    lambda d: ov.td_train(n_games=1, n_hidden=0, models_dir=d),
    lambda d: ov.td_train_gameplan(n_games=1, benchmark_interval=-1, models_dir=d),
    lambda d: ov.td_train_gameplan_pair(n_games=1, hidden_sizes=[3] * 17, models_dir=d,
                                        canonical_map=[0, 1, 1, 2] + list(range(4, 17))),
]
# Names that are no plain file name: empty, climbing out of the folder, or cut
# short at a NUL (which made every output one file).
BAD_NAMES = ["", ".", "..", "../x", "a/b", "/x", "m\0x", "\0"]


@pytest.mark.parametrize("call", [pytest.param(c, id=f"settings{i}") for i, c in enumerate(BAD_SETTINGS)] + [
    pytest.param(lambda d, name=name: ov.td_train(n_games=1, n_hidden=3, model_name=name, models_dir=d),
                 id=f"name{i}") for i, name in enumerate(BAD_NAMES)
] + [
    # Starts from which no game can end, or with impossible checker counts.
    pytest.param(lambda d, board=board: ov.td_train_zorvek(n_games=2, n_hidden=4, models_dir=d, start_board=board),
                 id=f"zorvek_start{i}") for i, board in enumerate(BAD_STARTS)
] + [
    pytest.param(lambda d, board=board: ov.td_train_backgame_truncated(
        n_games=2, n_hidden=4, models_dir=d, start_boards=[START, board], ref_weight_paths=["unused"],
        ref_hidden_sizes=[2]), id=f"backgame_start{i}") for i, board in enumerate(BAD_STARTS)
])
def test_bad_training_settings_are_value_errors_and_write_nothing(tmp_path, capfd, call):
    folder = tmp_path / "models"
    folder.mkdir()
    with pytest.raises(ValueError):
        call(str(folder))
    assert list(tmp_path.iterdir()) == [folder] and list(folder.iterdir()) == []
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call, blocked, games_seen", [
    (lambda d: ov.td_train(n_games=20, n_hidden=3, benchmark_interval=5, model_name="m", models_dir=d),
     "m.weights", ["0"]),
    (lambda d: ov.td_train(n_games=20, n_hidden=3, benchmark_interval=5, model_name="m", models_dir=d),
     "m.history.csv", ["0"]),
    (lambda d: ov.td_train_multi(n_games=20, n_hidden_contact=3, n_hidden_crashed=3, n_hidden_race=3,
                                 benchmark_interval=5, model_name="m", models_dir=d),
     "m_race.weights", ["0"]),
    (lambda d: ov.td_train_zorvek(n_games=20, n_hidden=3, benchmark_interval=5, model_name="z", models_dir=d,
                                  start_board=START, bench_boards=[START], bench_targets=[0.5]),
     "z.weights.best", ["0", "5"]),
])
def test_a_checkpoint_that_cannot_be_written_stops_the_run_at_once(tmp_path, capfd, call, blocked, games_seen):
    (tmp_path / blocked).mkdir()  # a folder where the file should go
    with pytest.raises(RuntimeError, match=f"^Failed to save (weights|history): {re.escape(str(tmp_path / blocked))}$"):
        call(str(tmp_path))
    lines = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Game")]
    assert [line.split()[1] for line in lines] == games_seen


def test_unconvertible_arguments_and_failed_resume(tmp_path):
    for bad in (dict(seed=-1), dict(n_games=2.0), dict(scenarios="x"), dict(models_dir=None)):
        with pytest.raises(TypeError):
            ov.td_train(**bad)
    missing = str(tmp_path / "missing.weights")
    with pytest.raises(RuntimeError, match="^Failed to load weights: "):
        ov.td_train(n_games=1, resume_from=missing, models_dir=str(tmp_path))
    with pytest.raises(RuntimeError, match="^Failed to load race weights: "):
        ov.td_train_multi(n_games=1, resume_race=missing, models_dir=str(tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_training_releases_the_interpreter_lock(tmp_path):
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    worker = threading.Thread(target=count)
    worker.start()
    try:
        before = ticks[0]
        ov.td_train_multi(n_games=60, n_hidden_contact=3, n_hidden_crashed=3, n_hidden_race=3,
                          benchmark_interval=100, models_dir=str(tmp_path))
        during = ticks[0] - before
    finally:
        done.set()
        worker.join()
    assert during > 1000


def sl_data(start_board, n=40):
    rng = np.random.default_rng(1)
    boards = [start_board]
    while len(boards) < n:
        moves = ov.possible_moves(boards[-1], int(rng.integers(1, 7)), int(rng.integers(1, 7)))
        nxt = moves[int(rng.integers(len(moves)))]
        boards.append(start_board if ov.check_game_over(nxt) else ov.flip_board(nxt))
    targets = rng.uniform(0.0, 1.0, size=(n, 5)).astype(np.float32)
    return np.array(boards, dtype=np.int32), targets


def losses(text):
    return [float(x) for x in re.findall(r"loss=([0-9.]+)", text)]


@pytest.mark.parametrize("n_inputs", [196, 244])
def test_supervised_training_lowers_loss_and_writes_weights(tmp_path, start_board, capfd, n_inputs):
    boards, targets = sl_data(start_board)
    save = tmp_path / "sl.weights"
    kw = dict(n_hidden=6, n_inputs=n_inputs, alpha=0.5, epochs=8, batch_size=7, print_interval=1,
              benchmark_scenarios=scenarios(start_board, 3))
    r = ov.supervised_train(boards, targets, save_path=str(save), **kw)
    out = capfd.readouterr().out
    seen = losses(out)
    assert len(seen) == 8 and seen[-1] < seen[0]
    assert out.startswith("Epoch    0  loss=")
    assert list(r) == ["best_score", "epochs", "total_seconds", "weights_path", "best_weights_path"]
    assert r["epochs"] == 8 and 0.0 <= r["best_score"] < 1e9
    assert r["weights_path"] == str(save) and r["best_weights_path"] == str(save) + ".best"
    assert save.exists() and (tmp_path / "sl.weights.best").exists()

    again = ov.supervised_train(boards, targets, save_path=str(tmp_path / "again.weights"), **kw)
    assert losses(capfd.readouterr().out) == seen and again["best_score"] == r["best_score"]
    assert read(tmp_path / "again.weights") == read(save)

    # Starting from the saved weights continues where the first run ended.
    cont = ov.supervised_train(boards, targets, weights_path=str(save), **{**kw, "epochs": 1})
    assert losses(capfd.readouterr().out)[0] < seen[0]
    assert list(cont) == ["best_score", "epochs", "total_seconds"]


def test_supervised_training_without_scenarios_or_epochs(tmp_path, start_board, capfd):
    boards, targets = sl_data(start_board, 10)
    r = ov.supervised_train(boards, targets, n_hidden=3, epochs=3, print_interval=5, save_path=str(tmp_path / "s"))
    lines = capfd.readouterr().out.splitlines()
    assert [line.split()[1] for line in lines] == ["0", "2"] and all("score=-1.00" in line for line in lines)
    assert r["best_score"] == 1e9 and not (tmp_path / "s.best").exists() and (tmp_path / "s").exists()
    r = ov.supervised_train(boards, targets, n_hidden=3, epochs=0, save_path=str(tmp_path / "none"))
    assert r["epochs"] == 0 and r["best_score"] == 1e9 and capfd.readouterr().out == ""
    assert not (tmp_path / "none").exists()

    # A save that fails is an error, not a result naming a file that was never
    # written, and it stops the run at once.
    (tmp_path / "taken").mkdir()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Failed to save weights: "):
        ov.supervised_train(boards, targets, n_hidden=3, epochs=1, save_path=str(tmp_path / "taken"))
    with pytest.raises(RuntimeError, match="^Failed to save weights: .*taken$"):
        ov.supervised_train(boards, targets, n_hidden=3, epochs=4, save_path=str(tmp_path / "taken"))
    assert len(capfd.readouterr().out.splitlines()) == 2  # one epoch line from each run


def test_supervised_total_seconds_includes_taking_the_lock_back(start_board):
    # A thread that keeps the lock makes the call wait a whole switch interval
    # for it after training; that wait is part of the reported time.
    import sys
    boards, targets = sl_data(start_board, 40)
    started, done = threading.Event(), threading.Event()

    def hold():
        started.set()
        while not done.is_set():
            pass

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.3)
    worker = threading.Thread(target=hold)
    worker.start()
    try:
        started.wait()
        # Long enough for the other thread to take the lock while training runs.
        r = ov.supervised_train(boards, targets, n_hidden=20, epochs=5000, print_interval=10000)
    finally:
        done.set()
        worker.join()
        sys.setswitchinterval(old)
    assert r["total_seconds"] > 0.2


@pytest.mark.parametrize("args, kw, exc, message", [
    ((np.zeros((2, 25)), np.zeros((2, 5))), {}, RuntimeError, "^boards must be shape \\[N, 26\\]$"),
    ((np.zeros(26), np.zeros((1, 5))), {}, RuntimeError, "^boards must be shape \\[N, 26\\]$"),
    ((np.zeros((2, 26)), np.zeros((2, 4))), {}, RuntimeError, "^targets must be shape \\[N, 5\\]$"),
    ((np.zeros((2, 26)), np.zeros((3, 5))), {}, RuntimeError, "^boards and targets must have same number of rows$"),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"batch_size": 0}, ValueError, "batch_size"),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"print_interval": 0}, ValueError, "print_interval"),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"n_inputs": 200}, ValueError, "n_inputs"),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"n_hidden": -3}, ValueError, None),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"weights_path": "/nonexistent/w"}, RuntimeError,
     "^Failed to load weights: /nonexistent/w$"),
    ((np.zeros((2, 26)), np.zeros((2, 5))), {"save_path": "/nonexistent/dir/w"}, ValueError, "save_path"),
])
def test_supervised_training_argument_errors(args, kw, exc, message):
    with pytest.raises(exc, match=message):
        ov.supervised_train(*args, epochs=1, **kw)


def test_supervised_training_refuses_none():
    with pytest.raises(TypeError):
        ov.supervised_train(None, None)


PLACEHOLDER = {"best_score": 1e9, "best_epoch": -1, "epochs_completed": 0, "total_seconds": 0.0,
               "weights_path": "", "best_weights_path": ""}


def test_gpu_entry_points_answer_with_placeholders(tmp_path, start_board, capfd):
    assert ov.cuda_available() is False
    boards = np.array([start_board] * 3, dtype=np.int32)
    targets = np.zeros((3, 5), dtype=np.float32)
    r = ov.cuda_supervised_train(boards, targets, save_path=str(tmp_path / "w"), label="run1",
                                 sample_weights=[1.0, 2.0, 3.0])
    assert r == PLACEHOLDER and list(r) == list(PLACEHOLDER)
    assert capfd.readouterr().out == ("Pre-encoded 3 positions (196 inputs each)  hidden=120  alpha=1  batch=4096"
                                      "  seed=42  [run1]  (sample weights enabled)\n")
    assert ov.cuda_supervised_train(np.zeros((0, 26)), np.zeros((0, 5)), n_inputs=244) == PLACEHOLDER
    assert capfd.readouterr().out.startswith("Pre-encoded 0 positions (244 inputs each)")

    pre = ov.cuda_supervised_train_preencoded(np.zeros((3, 196)), targets, label="ignored")
    assert pre == PLACEHOLDER and capfd.readouterr().out == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fn, first, kw, message", [
    (ov.cuda_supervised_train, np.zeros((3, 26)), {"sample_weights": [1.0] * 4}, "^sample_weights must be shape \\[N\\]$"),
    (ov.cuda_supervised_train, np.zeros((3, 27)), {}, "^boards must be shape \\[N, 26\\]$"),
    (ov.cuda_supervised_train_preencoded, np.zeros(196), {}, "^inputs must be 2D array \\[N, n_inputs\\]$"),
    (ov.cuda_supervised_train_preencoded, np.zeros((3, 196)), {"n_inputs": 244}, "^inputs dim 1 must match n_inputs$"),
    (ov.cuda_supervised_train_preencoded, np.zeros((4, 196)), {}, "^inputs and targets must have same N$"),
    (ov.cuda_supervised_train_preencoded, np.zeros((3, 196)), {"sample_weights": np.zeros((3, 1))},
     "^sample_weights must be shape \\[N\\]$"),
])
def test_gpu_entry_point_checks(fn, first, kw, message):
    with pytest.raises(RuntimeError, match=message):
        fn(first, np.zeros((3, 5)), **kw)


def test_negative_game_count_trains_nothing_and_reports_the_count(tmp_path):
    result = ov.td_train(n_games=-3, n_hidden=3, models_dir=str(tmp_path))
    assert result.games_played == -3
