import gc
import os
import struct
import sys
import threading
import weakref

import numpy as np
import pytest

import orvane_native as ov

FILE_SIZE = 4899292


def race_board(mine, theirs):
    """Player's counts on points 1..6, opponent's on its points 1..6."""
    b = [0] * 26
    for i, v in enumerate(mine):
        b[1 + i] = v
    for i, v in enumerate(theirs):
        b[24 - i] = -v
    return b


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """One generated database per session, and its file."""
    db = ov.BearoffDB()
    ticks = 0
    worker = threading.Thread(target=db.generate)
    worker.start()
    while worker.is_alive():
        ticks += 1  # runs only while generation has released the interpreter
        worker.join(0.001)
    assert ticks > 10
    path = tmp_path_factory.mktemp("bearoff") / "bearoff.bin"
    assert db.save(str(path))
    return db, path


def test_new_database_is_empty_and_answers_from_zero_tables():
    db = ov.BearoffDB()
    b = race_board([1], [1])
    assert db.is_loaded() is False
    assert db.is_bearoff(b) is False
    assert db.lookup_probs(b) == [0.0] * 5
    assert db.lookup_epc(b) == 0.0
    assert db.get_mean_rolls(b, 1) == 0.0


def test_index_static_methods():
    index = ov.BearoffDB.position_index
    position = ov.BearoffDB.index_to_position
    assert [index(c) for c in ([0] * 6, [1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1],
                               [15, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 15])] == [0, 1, 6, 38760, 54263]
    for i in range(54264):
        c = position(i)
        assert len(c) == 6 and min(c) >= 0 and sum(c) <= 15
        assert index(c) == i


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ov.BearoffDB.position_index([0] * 5), RuntimeError, "checkers must have exactly 6 elements"),
        (lambda: ov.BearoffDB.position_index([-1, 0, 0, 0, 0, 1]), ValueError, "non-negative"),
        (lambda: ov.BearoffDB.position_index([16, 0, 0, 0, 0, 0]), ValueError, "at most 15"),
        (lambda: ov.BearoffDB.position_index([2**31 - 1, 1, 0, 0, 0, 0]), ValueError, "at most 15"),
        (lambda: ov.BearoffDB.position_index([2**31 - 1, 2**31 - 1, 2, 0, 0, 0]), ValueError, "at most 15"),
        (lambda: ov.BearoffDB.index_to_position(54264), ValueError, "below 54264"),
        (lambda: ov.BearoffDB.index_to_position(2**32 - 1), ValueError, "below 54264"),
        (lambda: ov.BearoffDB.index_to_position(-1), TypeError, None),
        (lambda: ov.BearoffDB.index_to_position(2**40), TypeError, None),
        (lambda: ov.BearoffDB().lookup_probs([0] * 25), RuntimeError, "Board must have exactly 26 elements"),
        (lambda: ov.BearoffDB().is_bearoff([0] * 27), RuntimeError, "Board must have exactly 26 elements"),
    ],
)
def test_bad_arguments_raise(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert text in str(info.value)


def test_generated_lookups(generated):
    db, _ = generated
    assert db.is_loaded()
    aces = race_board([1], [1])
    assert db.is_bearoff(aces)
    assert db.lookup_probs(aces) == [1.0, 0.0, 0.0, 0.0, 0.0]
    assert db.lookup_probs(aces, post_move=True)[0] == 0.0
    assert db.get_mean_rolls(aces) == 1.0

    b = race_board([2, 2, 3, 3, 3, 2], [0, 0, 4, 4, 4, 3])
    on_roll = db.lookup_probs(b)
    after_move = db.lookup_probs(flipped(b), post_move=True)
    assert on_roll[0] + after_move[0] == pytest.approx(1.0, abs=1e-5)
    assert on_roll[1] == after_move[3] and on_roll[3] == after_move[1]
    for player in (0, 1, 7):
        mean = db.get_mean_rolls(b, player)
        assert db.lookup_epc(b, player) == float(np.float32(mean) * np.float32(8.166667))
    assert db.get_mean_rolls(b, 7) == db.get_mean_rolls(b, 1) != db.get_mean_rolls(b, 0)


# Exact single-precision answers, worked out separately from the tables and the
# rules of play: who rolls first shifts the opponent's (and the gammon) rows.
EXACT_LOOKUPS = [
    ([0, 0, 0, 0, 0, 15], [0, 0, 0, 0, 3, 4], False, [0.0006329237367026508, 0.0, 0.0, 0.0009365572477690876, 0.0]),
    ([0, 0, 0, 0, 0, 15], [0, 0, 0, 0, 3, 4], True, [9.340383257949725e-05, 0.0, 0.0, 0.007068603299558163, 0.0]),
    ([0, 0, 0, 3, 3, 3], [0, 0, 0, 0, 5, 10], False, [0.9977127909660339, 0.00019290910859126598, 0.0, 0.0, 0.0]),
    ([0, 0, 0, 3, 3, 3], [0, 0, 0, 0, 5, 10], True, [0.9898924231529236, 2.1905375433561858e-06, 0.0, 0.0, 0.0]),
    ([1, 1], [0, 0, 0, 0, 0, 15], True, [1.0, 0.5555504560470581, 0.0, 0.0, 0.0]),
    ([0, 0, 1, 4, 4, 6], [0, 0, 2, 4, 4, 5], False, [0.5287542939186096, 0.0, 0.0, 0.0, 0.0]),
    ([0, 0, 1, 4, 4, 6], [0, 0, 2, 4, 4, 5], True, [0.33744877576828003, 0.0, 0.0, 0.0, 0.0]),
]


@pytest.mark.parametrize("mine, theirs, post_move, expected", EXACT_LOOKUPS)
def test_lookups_are_exact(generated, mine, theirs, post_move, expected):
    db, _ = generated
    assert db.lookup_probs(race_board(mine, theirs), post_move) == expected


def flipped(b):
    return [b[25]] + [-b[25 - i] for i in range(1, 25)] + [b[0]]


@pytest.mark.parametrize("home", [[16], [5, 5, 5, 5, 5, 5], [2**31 - 1, 2**31 - 1, 2]])
def test_oversized_home_boards_are_refused(generated, home):
    db, _ = generated
    b = race_board(home, [3])
    assert db.is_bearoff(b) is False
    assert db.is_bearoff(flipped(b)) is False
    for call in (lambda: db.lookup_probs(b), lambda: db.lookup_epc(b), lambda: db.get_mean_rolls(flipped(b), 1)):
        with pytest.raises(ValueError, match="more than 15 checkers"):
            call()


def test_file_header_and_round_trip(generated, tmp_path):
    db, path = generated
    data = path.read_bytes()
    assert len(data) == FILE_SIZE
    assert struct.unpack("<4I3i", data[:28])[:6] == (0x42454152, 1, 6, 15, 32, 54264)
    assert struct.unpack("<I", data[24:28])[0] == 15504

    copy = ov.BearoffDB()
    assert copy.load(str(path))
    assert copy.is_loaded()
    again = tmp_path / "again.bin"
    assert copy.save(str(again))
    assert again.read_bytes() == data


def test_bad_files_leave_the_database_unchanged(generated, tmp_path):
    _, path = generated
    good = path.read_bytes()
    bad_files = {
        "truncated": good[:-1],
        "header only": good[:28],
        "positions": good[:20] + struct.pack("<i", 54263) + good[24:],
        "gammon rows": good[:24] + struct.pack("<I", 15505) + good[28:],
        "one more gammon row": good[:24] + struct.pack("<I", 15505) + good[28:] + bytes(64),
    }
    loaded = ov.BearoffDB()
    assert loaded.load(str(path))
    fresh = ov.BearoffDB()
    b = race_board([2, 1], [0, 3])
    expected = loaded.lookup_probs(b)
    for name, content in bad_files.items():
        bad = tmp_path / f"{name}.bin"
        bad.write_bytes(content)
        assert loaded.load(str(bad)) is False, name
        assert fresh.load(str(bad)) is False, name
        assert loaded.is_loaded() and loaded.lookup_probs(b) == expected
        assert not fresh.is_loaded() and fresh.lookup_probs(b) == [0.0] * 5
    assert fresh.load(str(tmp_path / "missing.bin")) is False


def test_save_of_empty_database_creates_no_file(tmp_path):
    target = tmp_path / "empty.bin"
    assert ov.BearoffDB().save(str(target)) is False
    assert not os.path.exists(target)


@pytest.fixture(scope="module")
def five_nets(tmp_path_factory):
    """Weight files of five small random networks, for a five-network strategy."""
    folder = tmp_path_factory.mktemp("nets")
    paths = []
    for seed, inputs in enumerate((196, 244, 244, 244, 244)):
        path = str(folder / f"net{seed}.weights")
        assert ov.NeuralNetwork(8, inputs, 0.1, seed).save_weights(path)
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def gameplan(five_nets):
    return ov.GamePlanStrategy(*five_nets, 8, 8, 8, 8, 8)


def test_strategy_answers_bearoff_positions_from_the_database(generated, gameplan, start_board):
    db, _ = generated
    wrapped = ov.BearoffStrategy(gameplan, db)
    assert isinstance(wrapped, ov.Strategy)

    race = race_board([2, 2, 3, 3, 3, 2], [0, 0, 4, 4, 4, 3])
    pre = race_board([2, 2, 3, 3, 2, 3], [0, 0, 4, 4, 4, 3])
    answer = wrapped.evaluate_board(race, pre)
    expected = db.lookup_probs(race, post_move=True)
    assert answer["probs"] == expected
    assert answer != gameplan.evaluate_board(race, pre)

    # Anything the database does not cover goes to the base strategy.
    assert wrapped.evaluate_board(start_board, start_board) == gameplan.evaluate_board(start_board, start_board)
    # A position no game reaches is refused before either is asked.
    oversized = race_board([16], [3])
    for strategy in (wrapped, gameplan):
        with pytest.raises(ValueError, match="^board: 16 player checkers"):
            strategy.evaluate_board(oversized, oversized)
    blind = ov.BearoffStrategy(gameplan, ov.BearoffDB())
    assert blind.evaluate_board(race, pre) == gameplan.evaluate_board(race, pre)


def test_strategy_keeps_its_database_alive(gameplan):
    db = ov.BearoffDB()
    ref = weakref.ref(db)
    wrapped = ov.BearoffStrategy(gameplan, db)
    del db
    gc.collect()
    assert ref() is not None
    del wrapped
    gc.collect()
    assert ref() is None


def test_strategy_follows_contents_loaded_after_it_was_made(generated, gameplan):
    _, path = generated
    board = race_board([2, 2, 3, 3, 3, 2], [0, 0, 4, 4, 4, 3])
    db = ov.BearoffDB()
    wrapped = ov.BearoffStrategy(gameplan, db)

    def equity(strategy):
        return ov.cubeful_equity_nply(board, ov.CubeOwner.CENTERED, strategy, n_plies=2)

    blind = equity(wrapped)
    assert db.load(str(path))
    exact = equity(ov.BearoffStrategy(gameplan, db))
    assert exact != blind
    assert equity(wrapped) == exact


@pytest.mark.parametrize("make, attach", [
    (ov.create_multipy_5nn, ov.multipy_set_bearoff_db),
    (ov.create_rollout_5nn, ov.rollout_set_bearoff_db),
], ids=["search", "rollout"])
def test_attachments_leave_no_reference_behind(five_nets, make, attach):
    strategy = make(*five_nets, 8, 8, 8, 8, 8)
    db = ov.BearoffDB()
    before = sys.getrefcount(db)
    for _ in range(20000):
        attach(strategy, db)
        attach(strategy, None)
    assert sys.getrefcount(db) == before
    attach(strategy, db)
    attach(strategy, db)
    assert sys.getrefcount(db) == before


def test_strategy_refuses_what_is_not_a_strategy_or_database(gameplan):
    db = ov.BearoffDB()
    for base, database in ((ov.PubEval(), db), (None, db), (gameplan, None), (gameplan, gameplan)):
        with pytest.raises(TypeError):
            ov.BearoffStrategy(base, database)
