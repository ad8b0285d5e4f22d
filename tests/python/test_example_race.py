"""The example's race positions, on which its race network is trained, and its
cube lines, which a player reads."""
import importlib.util
import pathlib
import random

import pytest

import orvane_native as ov

_found = importlib.util.spec_from_file_location(
    "analyse_position", pathlib.Path(__file__).resolve().parents[2] / "examples" / "analyse_position.py")
example = importlib.util.module_from_spec(_found)
_found.loader.exec_module(example)


@pytest.mark.parametrize("reach, bear_off", [((8, 18), False), ((2, 20), True)])
def test_random_races_are_races_of_fifteen_checkers_at_most(reach, bear_off):
    rng = random.Random(3)
    for _ in range(500):
        board = example.random_race(rng, reach, bear_off)
        mine, theirs = sum(c for c in board if c > 0), -sum(c for c in board if c < 0)
        assert ov.is_race(board) and ov.check_game_over(board) == 0
        assert board[0] == board[25] == 0
        assert 1 <= mine <= 15 and 1 <= theirs <= 15
        if not bear_off:
            assert mine == theirs == 15
        furthest = max(p for p in range(1, 25) if board[p] > 0), max(25 - p for p in range(1, 25) if board[p] < 0)
        assert all(reach[0] <= r <= reach[1] for r in furthest) and sum(furthest) <= 24


def test_random_races_from_one_seed_repeat():
    assert ([example.random_race(random.Random(5), (2, 20), True) for _ in range(3)]
            == [example.random_race(random.Random(5), (2, 20), True) for _ in range(3)])


DECISION = {"equity_nd": 0.5, "equity_dt": 0.75, "equity_dp": 1.0, "should_double": True, "should_take": True,
            "is_beaver": False}


@pytest.mark.parametrize("away, shown", [
    ((0, 0), "no double +0.500  double/take +0.750  double/pass +1.000  -> double, take"),
    # 4-away 2-away: a single game won gives 40.053%, lost 18.564%; +1 per cube is the win
    ((4, 2), "no double 34.7%  double/take 37.4%  double/pass 40.1%  -> double, take"),
])
def test_cube_lines_show_money_equities_and_match_winning_chances(away, shown):
    assert example.describe_cube(DECISION, away) == shown


def test_engine_lines_go_to_the_log_and_later_ones_to_standard_output(tmp_path, capfd):
    log = tmp_path / "trainer.log"
    with example.engine_output_to(log):
        ov.td_train(n_games=0, n_hidden=2, benchmark_interval=1, model_name="quiet", models_dir=str(tmp_path))
    ov.td_train(n_games=0, n_hidden=2, benchmark_interval=1, model_name="loud", models_dir=str(tmp_path))
    assert "(final)" in log.read_text()
    assert capfd.readouterr().out.count("(final)") == 1
