"""The example's standard notation of a play: the written play must be the one
a player writes, and reading it back must give exactly the engine's board."""
import importlib.util
import pathlib
import re

import pytest

import orvane_native as ov

_found = importlib.util.spec_from_file_location(
    "analyse_position", pathlib.Path(__file__).resolve().parents[2] / "examples" / "analyse_position.py")
example = importlib.util.module_from_spec(_found)
_found.loader.exec_module(example)
notation = example.play_notation

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def board(**changes):
    """The starting position with some points changed: p5=-1 is an opponent blot on 5, bar=1 one checker on the bar."""
    b = list(START)
    for name, count in changes.items():
        b[25 if name == "bar" else int(name[1:])] = count
    return b


BLOTS = board(p1=-1, p5=-1)  # the opponent split a back checker to our 5-point
BLOT_ON_18 = board(p18=-1, p19=-4)
ON_BAR = board(p24=1, bar=1)
ON_BAR_BLOT_22 = board(p24=1, bar=1, p22=-1, p19=-4)
TWO_ON_BAR = board(p24=0, bar=2)
HOME = [0, 2, 3, 3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5, -5, -5, 0, 0, 0, 0]
LOW_HOME = [0, 5, 4, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5, -5, -5, 0, 0, 0, 0]
CLOSED_OUT = [0, -3, 0, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -2, -2, -2, -2, 2]

PLAYS = [
    # position, dice, how a player writes one of its legal plays
    (START, (3, 1), "8/5 6/5"),
    (START, (2, 1), "13/11 6/5"),
    (START, (3, 2), "24/21 13/11"),
    (START, (6, 5), "24/13"),  # one checker moving on is one move
    (START, (4, 4), "24/20(2) 13/9(2)"),
    (START, (3, 3), "8/5(2) 6/3(2)"),
    (START, (3, 3), "13/7(2)"),
    (START, (1, 1), "24/23 24/21"),
    (BLOTS, (3, 1), "8/5* 6/5"),
    (BLOTS, (4, 4), "24/20 13/5* 6/2"),
    (BLOT_ON_18, (6, 5), "24/18*/13"),  # a hit on the way is shown
    (BLOT_ON_18, (6, 5), "24/18* 13/8"),
    (ON_BAR, (3, 1), "bar/22 24/23"),
    (ON_BAR, (3, 1), "bar/21"),
    (ON_BAR_BLOT_22, (3, 2), "bar/22* 13/11"),
    (TWO_ON_BAR, (2, 2), "bar/23(2) 6/4(2)"),
    (TWO_ON_BAR, (6, 5), "bar/20"),  # 6 is closed: one checker enters, the other cannot
    (HOME, (6, 5), "6/off 5/off"),
    (HOME, (6, 6), "6/off(2) 5/off(2)"),
    (HOME, (2, 1), "6/5 6/4"),
    (LOW_HOME, (6, 5), "4/off 3/off"),  # the higher die bears off from the highest point
    (LOW_HOME, (4, 1), "4/off 3/2"),
    (CLOSED_OUT, (6, 6), "cannot move"),
]


def read_back(before, written):
    """Plays a written play on the board; each mark * must fall on a blot."""
    b = list(before)
    if written == "cannot move":
        return b
    for part in written.split():
        path, times = re.fullmatch(r"([^()]+)(?:\((\d)\))?", part).groups()
        points = path.split("/")
        for _ in range(int(times or 1)):
            for source, dest in zip(points, points[1:]):
                hit = dest.endswith("*")
                source, dest = (25 if p.rstrip("*") == "bar" else 0 if p == "off" else int(p.rstrip("*"))
                                for p in (source, dest))
                assert b[source] > 0, written
                b[source] -= 1
                if dest:
                    assert (b[dest] == -1) == hit, written
                    if hit:
                        b[dest], b[0] = 0, b[0] + 1
                    b[dest] += 1
    return b


@pytest.mark.parametrize("before, dice, written", PLAYS)
def test_plays_are_written_as_players_write_them(before, dice, written):
    plays = ov.possible_moves(before, *dice)
    assert written in [notation(before, p, *dice) for p in plays]
    assert read_back(before, written) in plays


def positions_along_a_game():
    """Positions with hits, bar entries and bear-offs, reached by a fixed walk through one game."""
    b, seen = list(START), []
    for i in range(400):
        dice = (1 + (7 * i) % 6, 1 + (11 * i + 3) % 6)
        plays = ov.possible_moves(b, *dice)
        b = ov.flip_board(plays[(13 * i) % len(plays)])
        if ov.check_game_over(ov.flip_board(b)):
            break
        if i % 15 == 0:
            seen.append(b)
    return seen


def test_every_legal_play_reads_back_to_its_board():
    rolls = [(a, b) for a in range(1, 7) for b in range(a, 7)]
    positions = [START, BLOTS, BLOT_ON_18, ON_BAR, TWO_ON_BAR, HOME, LOW_HOME] + positions_along_a_game()
    assert len(positions) > 12
    for before in positions:
        for dice in rolls:
            for play in ov.possible_moves(before, *dice):
                assert read_back(before, notation(before, play, *dice)) == play, (before, dice, play)


def test_a_board_no_roll_reaches_is_refused():
    with pytest.raises(ValueError):
        notation(START, HOME, 6, 5)
