import numpy as np
import pytest

import orvane_native as ov

Owner = ov.CubeOwner
RACE = [0, 3, 3, 3, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, -3, -3, -2, -2, -2, 0, 0]
CUBE_KEYS = ["probs", "cubeless_equity", "cube_x", "equity_nd", "equity_dt", "equity_dp", "should_double",
             "should_take", "optimal_equity", "is_beaver", "is_race"]


def board(entries):
    b = [0] * 26
    for point, count in entries.items():
        b[point] = count
    return b


SNAKE = board({14: 2, 15: 2, 16: 2, 17: 2, 6: 7, 3: -1, 20: -11})  # also a containment game
BACKGAME = board({22: 2, 20: 2, 6: 11, 18: -15})                    # double category


def flip(b):
    return ov.flip_board(b)


def write_networks(directory, count, prefix):
    paths = []
    for i in range(count):
        path = str(directory / f"{prefix}{i}.weights")
        assert ov.NeuralNetwork(2, 196 if i == 0 else 244, 0.3, 50 + i).save_weights(path)
        paths.append(path)
    return paths, [2] * count


@pytest.fixture
def pair_files(tmp_path):
    return write_networks(tmp_path, 17, "pair")


@pytest.fixture
def backgame_files(tmp_path):
    return write_networks(tmp_path, 24, "bg")


def test_constructors_and_their_errors(pair_files, backgame_files, tmp_path):
    paths, sizes = pair_files
    pair = ov.GamePlanPairStrategy(paths, sizes)
    assert isinstance(pair, ov.Strategy)
    missing = str(tmp_path / "absent.weights")

    with pytest.raises(RuntimeError, match=r"^GamePlanPairStrategy requires exactly 17 weight paths and hidden "
                                           r"sizes, got 16/17$"):
        ov.GamePlanPairStrategy([missing] * 16, sizes)
    bad = list(paths)
    bad[5] = missing
    with pytest.raises(RuntimeError) as e:
        ov.GamePlanPairStrategy(bad, sizes)
    assert str(e.value) == "Failed to load weights for att_race: " + missing

    bg_paths, bg_sizes = backgame_files
    for n, phased in [(19, False), (20, False), (21, False), (22, True), (23, True), (24, True)]:
        s = ov.BackgameAwarePairStrategy(bg_paths[:n], bg_sizes[:n], phased)
        assert isinstance(s, ov.Strategy)
    with pytest.raises(RuntimeError) as e:
        ov.BackgameAwarePairStrategy([missing] * 22, [2] * 22)
    assert str(e.value) == ("BackgameAwarePairStrategy requires 19, 20 or 21 weight paths and matching hidden "
                            "sizes, got 22/22")
    with pytest.raises(RuntimeError) as e:
        ov.BackgameAwarePairStrategy([missing] * 20, [2] * 20, phase_containment=True)
    assert str(e.value) == ("Phased BackgameAwarePairStrategy requires 22, 23 or 24 weight paths and matching "
                            "hidden sizes, got 20/20")
    bad = bg_paths[:19]
    bad[18] = missing
    with pytest.raises(RuntimeError) as e:
        ov.BackgameAwarePairStrategy(bad, bg_sizes[:19])
    assert str(e.value) == "Failed to load weights for index 18: " + missing


def test_create_strategy_types(pair_files, backgame_files):
    paths, sizes = pair_files
    bg_paths, bg_sizes = backgame_files
    assert type(ov.create_strategy("pair", paths, sizes)) is ov.GamePlanPairStrategy
    plain = ov.create_strategy("backgame_pair", bg_paths[:20], bg_sizes[:20])
    phased = ov.create_strategy("backgame_pair_phased", bg_paths[:22], bg_sizes[:22])
    assert type(plain) is ov.BackgameAwarePairStrategy and type(phased) is ov.BackgameAwarePairStrategy
    assert plain.select_nn_idx(SNAKE) == 9 and phased.select_nn_idx(SNAKE) == 21
    with pytest.raises(RuntimeError):
        ov.create_strategy("backgame_pair", bg_paths[:22], bg_sizes[:22])
    with pytest.raises(ValueError, match=r"^Unknown strategy type: Pair\. Valid types: 5nn, pair, backgame_pair, "
                                         r"backgame_pair_phased$"):
        ov.create_strategy("Pair", [], [])


def test_evaluate_board_is_exact_for_finished_games(pair_files, backgame_files):
    won = board({20: -15})  # the mover is off, the opponent has none off: a gammon
    bg_paths, bg_sizes = backgame_files
    strategies = [ov.GamePlanPairStrategy(*pair_files), ov.BackgameAwarePairStrategy(bg_paths[:19], bg_sizes[:19])]
    for s in strategies:
        d = s.evaluate_board(won, RACE)
        assert list(d) == ["probs", "equity"]
        assert d == {"probs": [1.0, 1.0, 0.0, 0.0, 0.0], "equity": 2.0}
        with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
            s.evaluate_board(won, RACE[:25])


@pytest.mark.parametrize("value, pinned", [(None, [22]), ("", []), ("1", [])])
def test_root_pinning_follows_the_environment(backgame_files, monkeypatch, value, pinned):
    if value is None:
        monkeypatch.delenv("VELMORA_NO_ROOT_ROUTING", raising=False)
    else:
        monkeypatch.setenv("VELMORA_NO_ROOT_ROUTING", value)
    paths, sizes = backgame_files
    s = ov.BackgameAwarePairStrategy(paths[:23], sizes[:23], phase_containment=True)
    assert s.root_pinned() == pinned
    assert s.select_nn_idx(SNAKE) == 22
    assert s.root_pin_for(SNAKE) == (22 if pinned else -1)
    assert s.root_pin_for(BACKGAME) == -1
    assert ov.BackgameAwarePairStrategy(paths[:22], sizes[:22], True).root_pinned() == []


def test_set_root_pinned(backgame_files):
    paths, sizes = backgame_files
    s = ov.BackgameAwarePairStrategy(paths[:22], sizes[:22], phase_containment=True)
    s.set_root_pinned([21, 99, 21])
    assert s.root_pinned() == [21, 99, 21]
    assert s.root_pin_for(SNAKE) == 21
    assert s.root_pin_for(BACKGAME) == -1
    s.set_root_pinned([])
    assert s.root_pin_for(SNAKE) == -1
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.root_pin_for(SNAKE[:25])
    with pytest.raises(TypeError):
        s.set_root_pinned("21")


def expected_decision(d, **cube):
    return ov.cube_decision_1ply(d["probs"], cube_x=d["cube_x"], **cube)


@pytest.mark.parametrize("cube", [
    {},                                                       # money, centred
    {"cube_value": 2, "owner": Owner.PLAYER},                 # money, owned
    {"away1": 3, "away2": 5},                                 # match
    {"away1": 4, "away2": 1, "is_crawford": True},            # Crawford game
])
def test_cube_decision_pair_dictionary(pair_files, start_board, cube):
    paths, sizes = pair_files
    d = ov.evaluate_cube_decision_pair(start_board, weight_paths=paths, hidden_sizes=sizes, beaver=False, **cube)
    assert list(d) == CUBE_KEYS

    # The opponent's view of the position, inverted to the side on roll.
    q = ov.GamePlanPairStrategy(paths, sizes).evaluate_board(flip(start_board), flip(start_board))["probs"]
    p = np.float32([1 - np.float32(q[0]), q[3], q[4], q[1], q[2]])
    assert d["probs"] == [float(v) for v in p]
    e = np.float32(2) * p[0] - np.float32(1) + p[1] - p[3] + p[2] - p[4]
    assert d["cubeless_equity"] == float(e)
    assert d["cube_x"] == float(np.float32(0.68)) and d["is_race"] is False

    ref = expected_decision(d, **cube)
    assert (d["equity_nd"], d["equity_dt"], d["equity_dp"], d["optimal_equity"]) == (
        ref.equity_nd, ref.equity_dt, ref.equity_dp, ref.optimal_equity)
    assert (d["should_double"], d["should_take"]) == (ref.should_double, ref.should_take)
    assert d["is_beaver"] is False


def test_cube_life_index_and_unified(pair_files, backgame_files, tmp_path):
    paths, sizes = pair_files
    race = ov.evaluate_cube_decision_pair(RACE, weight_paths=paths, hidden_sizes=sizes)
    assert race["is_race"] and race["cube_x"] == float(np.float32(0.625))  # 120 pips in all
    fixed = ov.evaluate_cube_decision_pair(RACE, weight_paths=paths, hidden_sizes=sizes, cube_x_override=0.0)
    assert fixed["cube_x"] == 0.0

    unified = ov.evaluate_cube_decision_unified(RACE, strategy_type="pair", weight_paths=paths, hidden_sizes=sizes)
    assert unified == race
    bg_paths, bg_sizes = backgame_files
    d = ov.evaluate_cube_decision_unified(BACKGAME, strategy_type="backgame_pair_phased", weight_paths=bg_paths,
                                          hidden_sizes=bg_sizes, away1=2, away2=2)
    assert list(d) == CUBE_KEYS

    five, _ = write_networks(tmp_path, 5, "plan")
    by_paths = ov.evaluate_cube_decision(BACKGAME, 1, Owner.CENTERED, *five, 2, 2, 2, 2, 2)
    by_type = ov.evaluate_cube_decision_unified(BACKGAME, strategy_type="5nn", weight_paths=five,
                                                hidden_sizes=[2] * 5)
    assert by_paths == by_type


def test_cube_decision_failures(pair_files, start_board):
    with pytest.raises(RuntimeError, match=r"got 0/0$"):
        ov.evaluate_cube_decision_pair(start_board)
    with pytest.raises(RuntimeError, match=r"^Failed to load purerace weights: $"):
        ov.evaluate_cube_decision(start_board)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        ov.evaluate_cube_decision_pair(start_board[:25])  # before any file
    with pytest.raises(ValueError, match="^Unknown strategy type: 17nn"):
        ov.evaluate_cube_decision_unified(start_board, strategy_type="17nn", weight_paths=[], hidden_sizes=[])
    with pytest.raises(TypeError):
        ov.evaluate_cube_decision_unified(start_board)


def test_bearoff_strategy_reaches_the_pinned_list(pair_files, backgame_files, monkeypatch):
    monkeypatch.delenv("VELMORA_NO_ROOT_ROUTING", raising=False)
    paths, sizes = backgame_files
    wrapped = ov.BearoffStrategy(ov.BackgameAwarePairStrategy(paths[:23], sizes[:23], True), ov.BearoffDB())
    assert wrapped.root_pinned() == [22] and wrapped.root_pin_for(SNAKE) == 22
    wrapped.set_root_pinned([])
    assert wrapped.root_pinned() == [] and wrapped.root_pin_for(SNAKE) == -1

    other = ov.BearoffStrategy(ov.GamePlanPairStrategy(*pair_files), ov.BearoffDB())
    assert other.root_pinned() == [] and other.root_pin_for(SNAKE) == -1
    with pytest.raises(RuntimeError, match="^wrapped strategy has no root routing$"):
        other.set_root_pinned([22])


def test_cube_decision_with_a_bearoff_database(pair_files):
    paths, sizes = pair_files
    bearoff = board({1: 3, 2: 3, 3: 2, 24: -2, 23: -3, 22: -1})
    plain = ov.evaluate_cube_decision_pair(bearoff, weight_paths=paths, hidden_sizes=sizes)
    unloaded = ov.evaluate_cube_decision_pair(bearoff, weight_paths=paths, hidden_sizes=sizes,
                                              bearoff_db=ov.BearoffDB())
    assert unloaded == plain

    db = ov.BearoffDB()
    db.generate()
    exact = ov.evaluate_cube_decision_pair(bearoff, weight_paths=paths, hidden_sizes=sizes, bearoff_db=db)
    assert exact["probs"] == pytest.approx(db.lookup_probs(bearoff, post_move=False), abs=1e-6)
    assert exact["probs"] != plain["probs"]
