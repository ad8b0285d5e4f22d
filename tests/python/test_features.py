import numpy as np
import pytest

import orvane_native as ov


def board_with(**entries):
    board = [0] * 26
    for key, value in entries.items():
        board[int(key[1:])] = value
    return board


def random_boards(n, seed=5):
    """Positions with 15 checkers a side, some off, some on the bar."""
    rng = np.random.default_rng(seed)
    boards = np.zeros((n, 26), dtype=np.int32)
    for row in boards:
        for sign, bar in ((1, 25), (-1, 0)):
            left = 15 - rng.integers(0, 7)
            while left:
                if rng.integers(0, 10) == 0:
                    row[bar] += 1
                else:
                    p = rng.integers(1, 25)
                    if row[p] * sign < 0:
                        continue
                    row[p] += sign
                left -= 1
    return boards


def test_starting_position(start_board):
    assert ov.is_race(start_board) is False
    assert ov.classify_position(start_board) == "contact"
    assert ov.forward_anchor_points(start_board) == (12, 12)
    assert ov.prob_no_enter_from_bar(start_board) == (0.02777777798473835, 0.02777777798473835)
    assert ov.is_race(tuple(start_board)) is False
    with pytest.raises(TypeError):
        ov.is_race(board=start_board)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        ov.hitting_shots(start_board[:25])


@pytest.mark.parametrize(
    "function, board, expected",
    [
        (ov.hitting_shots, board_with(p4=-1, p10=1), 17),
        (ov.hitting_shots, board_with(p1=-1, p13=1), 3),
        (ov.back_escapes, board_with(p24=1), 12),
        (ov.back_escapes, board_with(p25=2, p10=3), 36),
        (ov.timing_feature, board_with(p6=15), 45),
        (ov.moment2_feature, board_with(p1=1, p5=1), 4),
        (ov.enter_loss, board_with(p24=-2, p23=-2, p25=1), 18),
        (ov.enter_loss, board_with(p24=-2, p23=-2, p25=2), 42),
        (ov.compute_piploss, board_with(p10=-1, p16=1), 170),
        (ov.break_contact, board_with(p3=-1, p10=-2, p13=2, p25=1), 6 + 15),
        (ov.free_pip, board_with(p3=-1, p10=-2, p6=3), 18),
        (ov.max_point, board_with(p3=1, p7=2), 7),
        (ov.max_anchor_point, board_with(p3=2, p7=1), 3),
        (ov.mobility_feature, board_with(p10=1), 144),
        (ov.back_rescue_escapes, board_with(p5=1), 36),
        (ov.backbone_feature, board_with(p20=2, p10=2), float(np.float32(1) - np.float32(6) / np.float32(22))),
        (ov.backg_feature, board_with(p24=2, p20=2), 0.25),
        (ov.backg1_feature, board_with(p22=3, p25=1), 0.5),
        (ov.containment_feature, board_with(p1=-1, p2=2, p3=2, p4=2, p5=2, p6=2, p7=2), 1.0),
        (ov.acontainment_feature, board_with(p10=-1, p2=2), 0.0),
        (ov.prob_no_enter_from_bar, board_with(p19=-2, p20=-2, p21=-2, p22=-2, p23=-2, p24=-2), (1.0, 0.0)),
    ],
)
def test_feature_values(function, board, expected):
    assert function(board) == expected


def test_classification_names(start_board):
    assert ov.classify_game_plan(start_board) == "anchoring"
    assert ov.classify_game_plan(board_with(p5=15, p20=-15)) == "purerace"
    assert ov.classify_position(board_with(p5=15, p20=-15)) == "race"
    assert ov.backgame_category(start_board) == "none"
    assert ov.backgame_phase(board=start_board) == "none"
    deep = board_with(p24=2, p23=2, p6=11, p18=-15)
    assert ov.backgame_category(board=deep) == "deep"
    assert ov.backgame_phase(deep) == "waiting"
    assert ov.containment_category(board_with(p10=15, p5=-1, p20=-11)) is True
    assert ov.snake_category(board=start_board) is False
    assert ov.massive_category(board_with(p24=2, p23=2, p22=2, p6=9, p5=-1, p20=-12)) is True
    names = ov.game_plan_pair_names()
    assert len(names) == 17 and names[0] == "purerace" and names[-1] == "anch_anch"


def test_docstrings():
    assert ov.backgame_phase.__doc__.strip().endswith("when no side qualifies as the holder.")
    assert "Return list of 17 pair names (purerace, race_race, race_att, ...)" in ov.game_plan_pair_names.__doc__
    assert "Batch-encode boards [N,26] int32 -> [N,n_inputs] float32" in ov.encode_boards_batch.__doc__
    assert "Initialize the escape lookup tables (called automatically on first use)" in ov.init_escape_tables.__doc__
    assert ov.init_escape_tables() is None
    assert ov.init_escape_tables() is None


def test_single_encodings(start_board):
    ext = ov.compute_extended_contact_inputs(start_board)
    tes = ov.compute_tesauro_inputs(start_board)
    assert ext.shape == (244,) and ext.dtype == np.float32
    assert tes.shape == (196,) and tes.dtype == np.float32
    ext[:] = 0
    assert ov.compute_extended_contact_inputs(start_board)[101] == np.float32(12) * np.float32(0.16666667)


@pytest.mark.parametrize("order", ["C", "F"])
def test_batches_match_single_boards(order):
    boards = np.asarray(random_boards(60), order=order)
    plans = ov.classify_game_plans_batch(boards)
    own, other = ov.classify_game_plan_pairs_batch(boards)
    ext = ov.encode_boards_batch(boards)
    tes = ov.encode_boards_batch(boards, n_inputs=196)
    part = ov.encode_boards_batch(boards, 100)
    assert plans.dtype == np.int32 and own.dtype == np.int32 and other.dtype == np.int32
    assert ext.shape == (60, 244) and tes.shape == (60, 196) and part.shape == (60, 100)
    codes = ["purerace", "racing", "attacking", "priming", "anchoring"]
    for i, row in enumerate(boards.tolist()):
        flipped = ov_flip(row)
        assert codes[plans[i]] == ov.classify_game_plan(row)
        assert own[i] == plans[i]
        assert codes[other[i]] == ov.classify_game_plan(flipped)
        np.testing.assert_array_equal(ext[i], ov.compute_extended_contact_inputs(row))
        np.testing.assert_array_equal(tes[i], ov.compute_tesauro_inputs(row))
        np.testing.assert_array_equal(part[i], ext[i, :100])


def ov_flip(board):
    return [board[25]] + [-board[25 - i] for i in range(1, 25)] + [board[0]]


def test_batch_inputs_are_cast():
    boards = random_boards(5)
    expected = ov.encode_boards_batch(boards)
    np.testing.assert_array_equal(ov.encode_boards_batch(boards.tolist()), expected)
    np.testing.assert_array_equal(ov.encode_boards_batch(boards + 0.25 * np.sign(boards)), expected)
    np.testing.assert_array_equal(ov.encode_boards_batch(boards[:, :].astype(np.int64)), expected)
    # Float values are truncated; a strided view is read as its own rows.
    wide = np.repeat(boards, 2, axis=0)[::2]
    np.testing.assert_array_equal(ov.encode_boards_batch(wide), expected)


def test_pure_race_is_purerace_on_both_sides():
    own, other = ov.classify_game_plan_pairs_batch([board_with(p5=15, p20=-15)])
    assert own.tolist() == [0] and other.tolist() == [0]


def test_empty_batches():
    empty = np.zeros((0, 26), dtype=np.int32)
    assert ov.classify_game_plans_batch(empty).shape == (0,)
    assert [a.shape for a in ov.classify_game_plan_pairs_batch(empty)] == [(0,), (0,)]
    out = ov.encode_boards_batch(empty)
    assert out.shape == (0, 244) and out.dtype == np.float32
    assert ov.encode_boards_batch(random_boards(3), 0).shape == (3, 0)


@pytest.mark.parametrize(
    "function", [ov.classify_game_plans_batch, ov.classify_game_plan_pairs_batch, ov.encode_boards_batch]
)
@pytest.mark.parametrize("shape", [(4, 25), (26,), (2, 26, 1)])
def test_batch_shape_errors(function, shape):
    with pytest.raises(RuntimeError, match=r"boards must be shape \[N, 26\]"):
        function(np.zeros(shape, dtype=np.int32))


@pytest.mark.parametrize("n_inputs", [-1, 245, 1000])
def test_encode_refuses_n_inputs_outside_the_encoding(n_inputs):
    with pytest.raises(ValueError):
        ov.encode_boards_batch(random_boards(2), n_inputs)


def test_corrupt_boards_do_not_crash():
    rng = np.random.default_rng(1)
    boards = rng.integers(-(2**31), 2**31, size=(200, 26), dtype=np.int64).astype(np.int32)
    boards[0] = np.iinfo(np.int32).min
    boards[1] = np.iinfo(np.int32).max
    assert ov.encode_boards_batch(boards).shape == (200, 244)
    assert ov.encode_boards_batch(boards, 196).shape == (200, 196)
    ov.classify_game_plans_batch(boards)
    ov.classify_game_plan_pairs_batch(boards)
    for row in boards[:20].tolist():
        ov.backgame_category(row)
        ov.backgame_phase(row)
        ov.massive_category(row)
        ov.moment2_feature(row)
