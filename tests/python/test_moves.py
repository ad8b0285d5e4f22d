import random

import numpy as np
import pytest

import orvane_native as ov

BOARD_MESSAGE = "Board must have exactly 26 elements"


def board_of(points, player_bar=0, opponent_bar=0):
    b = [0] * 26
    for point, count in points.items():
        b[point] = count
    b[25] = player_bar
    b[0] = opponent_bar
    return b


CLOSED_HOME = {p: -2 for p in range(19, 25)}


# --- possible_moves ---------------------------------------------------------


def test_opening_three_one(start_board):
    moves = ov.possible_moves(start_board, 3, 1)
    assert all(len(m) == 26 for m in moves)
    assert moves == sorted(moves)
    assert len(set(map(tuple, moves))) == len(moves) == 16
    made_five_point = list(start_board)
    made_five_point[8] -= 1
    made_five_point[6] -= 1
    made_five_point[5] = 2
    assert made_five_point in moves
    assert ov.possible_moves(start_board, 1, 3) == moves


@pytest.mark.parametrize(
    "name, board, dice, expected",
    [
        ("closed board", board_of({10: 3, **CLOSED_HOME}, player_bar=1), (6, 5), None),
        ("nothing left to move", board_of({20: -3}), (4, 4), None),
        ("only two of four moves", board_of({10: 1, 20: 1, 17: -2, 1: -2}), (3, 3),
         [board_of({4: 1, 20: 1, 17: -2, 1: -2})]),
        ("either die, not both: the larger", board_of({10: 1, 2: -2}), (2, 6), [board_of({4: 1, 2: -2})]),
        ("only the smaller die", board_of({10: 1, 4: -2, 3: -2}), (6, 1), [board_of({9: 1, 4: -2, 3: -2})]),
        ("last checker off ends the roll", board_of({1: 1, 20: -2}), (3, 3), [board_of({20: -2})]),
    ],
)
def test_possible_moves_cases(name, board, dice, expected):
    assert ov.possible_moves(board, *dice) == (expected or [board])


def test_possible_moves_is_positional_only(start_board):
    with pytest.raises(TypeError):
        ov.possible_moves(board=start_board, die1=3, die2=1)
    with pytest.raises(TypeError):
        ov.possible_moves(start_board, 3, die2=1)


# --- possible_single_die_moves ----------------------------------------------


def test_single_die_moves_entering():
    board = board_of(CLOSED_HOME | {22: 0}, player_bar=1)
    (move,) = ov.possible_single_die_moves(board, 3)
    assert list(move) == ["from", "to", "board"]
    assert (move["from"], move["to"]) == (25, 22)
    board[22] = -1
    (move,) = ov.possible_single_die_moves(board=board, die=3)
    assert (move["from"], move["to"]) == (25, 22)
    assert move["board"][0] == 1 and move["board"][22] == 1 and move["board"][25] == 0


def test_single_die_moves_closed_board():
    board = board_of({10: 3, **CLOSED_HOME}, player_bar=1)
    assert all(ov.possible_single_die_moves(board, die) == [] for die in range(1, 7))


def test_single_die_moves_bear_off_and_order():
    board = board_of({4: 1, 2: 2, 1: 1, 20: -3})
    moves = ov.possible_single_die_moves(board, 4)
    assert [(m["from"], m["to"]) for m in moves] == [(4, 0)]
    moves = ov.possible_single_die_moves(board, 1)
    assert [(m["from"], m["to"]) for m in moves] == [(1, 0), (2, 1), (4, 3)]
    assert moves[2]["board"] == board_of({3: 1, 2: 2, 1: 1, 20: -3})


def test_single_die_moves_from_start(start_board):
    moves = ov.possible_single_die_moves(start_board, 5)
    assert [(m["from"], m["to"]) for m in moves] == [(8, 3), (13, 8)]


# --- dice and board arguments -----------------------------------------------


@pytest.mark.parametrize("die", [0, 7, -1, 26, 2**31 - 1])
def test_dice_outside_one_to_six_raise_value_error(start_board, die):
    with pytest.raises(ValueError, match="between 1 and 6"):
        ov.possible_moves(start_board, die, 3)
    with pytest.raises(ValueError, match="between 1 and 6"):
        ov.possible_moves(start_board, 3, die)
    with pytest.raises(ValueError, match="between 1 and 6"):
        ov.possible_single_die_moves(start_board, die)


@pytest.mark.parametrize("die", [3.0, "3", 2**31, None])
def test_dice_that_do_not_convert_raise_type_error(start_board, die):
    with pytest.raises(TypeError):
        ov.possible_moves(start_board, die, 3)
    with pytest.raises(TypeError):
        ov.possible_single_die_moves(start_board, die)


BOARD_FUNCTIONS = [
    lambda b: ov.possible_moves(b, 3, 1),
    lambda b: ov.possible_single_die_moves(b, 3),
    ov.flip_board,
    ov.check_game_over,
]


@pytest.mark.parametrize("call", BOARD_FUNCTIONS)
def test_board_containers_accepted(call, start_board):
    expected = call(start_board)
    assert call(tuple(start_board)) == expected
    assert call([np.int32(v) for v in start_board]) == expected
    assert call([np.int64(v) for v in start_board]) == expected
    assert call(v for v in start_board) == expected
    assert call(range(26)) == call(list(range(26)))


@pytest.mark.parametrize("call", BOARD_FUNCTIONS)
@pytest.mark.parametrize("length", [0, 25, 27])
def test_wrong_board_length_raises_runtime_error(call, length):
    with pytest.raises(RuntimeError) as info:
        call([0] * length)
    assert str(info.value) == BOARD_MESSAGE


@pytest.mark.parametrize("call", BOARD_FUNCTIONS)
@pytest.mark.parametrize(
    "bad", ["x" * 26, b"\x00" * 26, [0.0] * 26, [0] * 25 + [0.5], [0] * 25 + [2**31], None, 5]
)
def test_board_that_does_not_convert_raises_type_error(call, bad):
    with pytest.raises(TypeError):
        call(bad)


def test_board_length_checked_before_dice():
    with pytest.raises(RuntimeError, match=BOARD_MESSAGE):
        ov.possible_moves([0] * 25, 0, 9)


def test_random_boards_never_crash():
    rng = random.Random(1234)
    for _ in range(400):
        board = [rng.randint(-20, 20) for _ in range(26)]
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = ov.possible_moves(board, d1, d2)
        assert moves and all(len(m) == 26 for m in moves)
        assert moves == sorted(moves)
        for move in ov.possible_single_die_moves(board, d1):
            assert -1 <= move["from"] <= 25 and 0 <= move["to"] <= 24
        assert ov.check_game_over(board) in range(-3, 4)
        assert ov.flip_board(ov.flip_board(board)) == board


# --- flip_board, check_game_over, invert_probs_py ---------------------------


def test_flip_board(start_board):
    assert ov.flip_board(start_board) == start_board
    board = list(range(-13, 13))
    flipped = ov.flip_board(board)
    assert flipped[0] == board[25] and flipped[25] == board[0]
    assert all(flipped[i] == -board[25 - i] for i in range(1, 25))
    with pytest.raises(TypeError):
        ov.flip_board(board=board)


@pytest.mark.parametrize(
    "board, expected",
    [
        (board_of({3: -1, 20: -14}), 3),
        (board_of({20: -15}), 2),
        (board_of({20: -14}), 1),
        (board_of({6: 15}), -2),
        (board_of({6: 14}, player_bar=1), -3),
        (board_of({}), 0),
    ],
)
def test_check_game_over(board, expected):
    assert ov.check_game_over(board=board) == expected


def test_check_game_over_start(start_board):
    assert ov.check_game_over(start_board) == 0


def test_invert_probs():
    inverted = ov.invert_probs_py([0.6, 0.2, 0.05, 0.1, 0.01])
    assert inverted == [0.3999999761581421, 0.10000000149011612, 0.009999999776482582,
                        0.20000000298023224, 0.05000000074505806]
    twice = ov.invert_probs_py(inverted)
    assert twice[0] == 0.6000000238418579
    assert twice[1:] == [0.20000000298023224, 0.05000000074505806, 0.10000000149011612, 0.009999999776482582]
    assert ov.invert_probs_py((1, 0, 0, 0, 0)) == [0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("probs", [[0.5] * 4, [0.5] * 6, "abcde"])
def test_invert_probs_needs_five_numbers(probs):
    with pytest.raises(TypeError):
        ov.invert_probs_py(probs)


def test_invert_probs_is_positional_only():
    with pytest.raises(TypeError):
        ov.invert_probs_py(probs=[0.5] * 5)


def test_docstrings():
    assert ov.flip_board.__doc__.rstrip().endswith("Flip board perspective")
    assert ov.possible_moves.__doc__.rstrip().endswith("Generate all legal post-move boards")
    assert ov.possible_single_die_moves.__doc__.rstrip().endswith(
        "Generate all legal single-die moves with from/to info")
    assert ov.check_game_over.__doc__.rstrip().endswith(
        "Check if game is over. Returns 0=not over, 1/2/3=win single/gammon/bg, -1/-2/-3=loss")
    assert ov.invert_probs_py.__doc__.rstrip().endswith("Invert probabilities from one perspective to the other")
