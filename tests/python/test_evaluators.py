import pytest

import orvane_native as ov

RACE = [0, 3, 3, 3, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, -3, -3, -2, -2, -2, 0, 0]


def finished(result):
    """A finished game from the view of the side the board is seen from."""
    b = [0] * 26
    r = abs(result)
    b[20] = -15 if r == 2 else -14
    if r == 3:
        b[0] = 1
    return b if result > 0 else flip(b)


def flip(b):
    out = [0] * 26
    out[0], out[25] = b[25], b[0]
    for i in range(1, 25):
        out[i] = -b[25 - i]
    return out


EXACT = [
    (1, [1.0, 0.0, 0.0, 0.0, 0.0], 1.0),
    (2, [1.0, 1.0, 0.0, 0.0, 0.0], 2.0),
    (3, [1.0, 1.0, 1.0, 0.0, 0.0], 3.0),
    (-1, [0.0, 0.0, 0.0, 0.0, 0.0], -1.0),
    (-2, [0.0, 0.0, 0.0, 1.0, 0.0], -2.0),
    (-3, [0.0, 0.0, 0.0, 1.0, 1.0], -3.0),
]


@pytest.fixture
def nets(tmp_path):
    """Small random networks saved by the engine, keyed by role."""
    shapes = {
        "purerace": (8, 196), "racing": (8, 244), "attacking": (8, 244), "priming": (8, 244),
        "anchoring": (8, 244), "contact": (8, 244), "crashed": (8, 244), "race": (8, 196),
        "single": (120, 196),
    }
    paths = {}
    for seed, (name, (hidden, inputs)) in enumerate(shapes.items()):
        path = str(tmp_path / f"{name}.weights")
        assert ov.NeuralNetwork(hidden, inputs, 0.1, seed).save_weights(path)
        paths[name] = path
    paths["missing"] = str(tmp_path / "missing.weights")
    return paths


def five_paths(nets):
    return [nets[k] for k in ("purerace", "racing", "attacking", "priming", "anchoring")]


def gameplan(nets):
    return ov.GamePlanStrategy(*five_paths(nets), 8, 8, 8, 8, 8)


def test_pubeval_class_and_weights_enum():
    assert ov.PubEvalWeights.TESAURO.value == 0
    assert ov.PubEvalWeights.LISTNET.value == 1
    assert ov.PubEvalWeights(1) == ov.PubEvalWeights.LISTNET
    assert not isinstance(ov.PubEval(), ov.Strategy)
    ov.PubEval(ov.PubEvalWeights.LISTNET)
    ov.PubEval(weights=ov.PubEvalWeights.TESAURO)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            ov.PubEval(bad)


def test_finished_games_are_exact(nets, start_board):
    strategies = [
        ov.NNStrategy(ov.NeuralNetwork(8, 244, 0.1, 3)),
        ov.MultiNNStrategy(nets["contact"], nets["race"], 8),
        gameplan(nets),
    ]
    for result, probs, equity in EXACT:
        board = finished(result)
        for s in strategies:
            d = s.evaluate_board(board, start_board)
            assert list(d) == ["probs", "equity"]
            assert d == {"probs": probs, "equity": equity}, (type(s).__name__, result)


def test_nn_strategies_ignore_the_pre_move_board(nets, start_board):
    single = ov.NNStrategy(nets["single"])
    multi = ov.MultiNNStrategy(nets["contact"], nets["crashed"], nets["race"], 8)
    for s in (single, multi):
        a = s.evaluate_board(start_board, start_board)
        assert a == s.evaluate_board(start_board, RACE)
        assert isinstance(a["probs"], list) and len(a["probs"]) == 5
        p = a["probs"]
        assert a["equity"] == 2 * p[0] - 1 + p[1] - p[3] + p[2] - p[4]
        assert not isinstance(s, ov.Strategy)


def test_gameplan_strategy_follows_the_pre_move_board(nets, start_board):
    s = gameplan(nets)
    assert isinstance(s, ov.Strategy)
    contact = s.evaluate_board(start_board, start_board)
    race = s.evaluate_board(start_board, RACE)
    assert contact != race  # purerace network versus a contact-plan network
    assert ov.Strategy.evaluate_board(s, start_board, RACE) == race


def test_board_length_checked_before_evaluation(nets, start_board):
    for s in (ov.NNStrategy(nets["single"]), gameplan(nets)):
        for bad in (start_board[:25], start_board + [0]):
            with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
                s.evaluate_board(start_board, bad)
            with pytest.raises(RuntimeError, match="^Board must have exactly 26 elements$"):
                s.evaluate_board(bad, start_board)


def test_nn_strategy_shares_its_network(nets, start_board):
    net = ov.NeuralNetwork(120, 196, 0.1, 99)
    s = ov.NNStrategy(net)
    before = s.evaluate_board(start_board, start_board)
    assert net.load_weights(nets["single"])
    after = s.evaluate_board(start_board, start_board)
    assert after != before
    assert after == ov.NNStrategy(nets["single"]).evaluate_board(start_board, start_board)


def test_refused_networks(nets):
    with pytest.raises(TypeError):
        ov.NNStrategy(None)
    with pytest.raises(ValueError):
        ov.NNStrategy(ov.NeuralNetwork(8, 100, 0.1, 1))
    with pytest.raises(TypeError):
        ov.MultiNNStrategy(nets["contact"], nets["crashed"], nets["race"], 1, 2)


def test_load_error_texts(nets):
    missing = nets["missing"]
    cases = [
        (lambda: ov.NNStrategy(nets["single"], 80),
         "Failed to load weights from: " + nets["single"] + " (the file has 120 hidden units, 80 given)"),
        (lambda: ov.NNStrategy(missing), "Failed to load weights from: " + missing),
        (lambda: ov.MultiNNStrategy(missing, missing, 8), "Failed to load contact weights from: " + missing),
        (lambda: ov.MultiNNStrategy(nets["contact"], missing, missing, 8),
         "Failed to load crashed weights from: " + missing),
        (lambda: ov.MultiNNStrategy(nets["contact"], nets["crashed"], missing, 8, 8, 8),
         "Failed to load race weights from: " + missing),
    ]
    paths = five_paths(nets)
    for k, word in enumerate(("purerace", "racing", "attacking", "priming", "anchoring")):
        p = paths[:k] + [missing] * (5 - k)
        cases.append((lambda p=p: ov.GamePlanStrategy(*p, 8, 8, 8, 8, 8), f"Failed to load {word} weights: " + missing))
    for make, message in cases:
        with pytest.raises(RuntimeError) as err:
            make()
        assert str(err.value) == message


def test_gameplan_default_hidden_sizes(tmp_path):
    paths = []
    for name, hidden, inputs in [("p", 80, 196), ("r", 120, 244), ("a", 120, 244), ("m", 120, 244), ("n", 120, 244)]:
        path = str(tmp_path / name)
        ov.NeuralNetwork(hidden, inputs, 0.1, 1).save_weights(path)
        paths.append(path)
    ov.GamePlanStrategy(*paths)


needs_create_strategy = pytest.mark.skipif(not hasattr(ov, "create_strategy"), reason="create_strategy not registered")


@needs_create_strategy
def test_create_strategy(nets, start_board):
    s = ov.create_strategy("5nn", five_paths(nets), [8] * 5)
    assert type(s) is ov.GamePlanStrategy
    assert s.evaluate_board(start_board, RACE) == gameplan(nets).evaluate_board(start_board, RACE)


@needs_create_strategy
def test_create_strategy_refusals(nets):
    with pytest.raises(ValueError) as err:
        ov.create_strategy("Pair", [], [])
    assert str(err.value) == (
        "Unknown strategy type: Pair. Valid types: 5nn, pair, backgame_pair, backgame_pair_phased")
    for n in (4, 6):
        with pytest.raises(ValueError, match="requires exactly 5 weight paths and 5 hidden sizes"):
            ov.create_strategy("5nn", [nets["missing"]] * n, [8] * n)
    with pytest.raises(TypeError):
        ov.create_strategy("5nn", "not a list", [8] * 5)


ONE_PLY = "Evaluate board at 1-ply (raw NN), returns probs and equity"


@pytest.mark.parametrize("function, text", [
    (ov.NNStrategy.evaluate_board, "Evaluate board, returns probs and equity"),
    (ov.Strategy.evaluate_board, "Evaluate post-move board, returns probs and equity (polymorphic)."),
    (ov.GamePlanStrategy.evaluate_board, ONE_PLY),
    (ov.GamePlanPairStrategy.evaluate_board, ONE_PLY),
    (ov.BackgameAwarePairStrategy.evaluate_board, ONE_PLY),
    (ov.GamePlanPairStrategy.__init__, "Create 17-NN strategy: weight_paths[0]=purerace, [1-16]=contact pairs; "
                                       "hidden_sizes[0-16] corresponding hidden layer sizes"),
    (ov.BackgameAwarePairStrategy.__init__, "23 NNs add the snake NN at 22)"),
    (ov.BackgameAwarePairStrategy.root_pin_for, "The NN index a search tree rooted at `root` is pinned to, or -1"),
    (ov.BackgameAwarePairStrategy.set_root_pinned, "(default [22], the snake net, on the 23-NN layout); "
                                                   "[] disables it"),
    (ov.create_strategy, "Create a base Strategy by type (5nn, pair, backgame_pair)"),
])
def test_docstrings(function, text):
    assert function.__doc__.rstrip().endswith(text)


@pytest.mark.parametrize("function", [
    ov.NeuralNetwork.save_weights, ov.NeuralNetwork.load_weights, ov.NeuralNetwork.compute_equity,
    ov.BackgameAwarePairStrategy.root_pinned, ov.BearoffStrategy.root_pin_for,
])
def test_methods_without_docstring(function):
    # pybind11 puts the signature on the first line; nothing follows it.
    assert len(function.__doc__.strip().splitlines()) == 1
