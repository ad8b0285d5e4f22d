import math
import struct

import numpy as np
import pytest

import orvane_native as ov
from net_files import write_nets
from thread_watch import thread_allowance, threads_added

Owner = ov.CubeOwner
HIDDEN = 6
FIVE_NAMES = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
PRE_ROLL_KEYS = ["probs", "cubeless_equity", "cubeful_equity", "equity_nd", "equity_dt", "equity_dp",
                 "should_double", "should_take", "is_beaver", "optimal_action"]
MOVE_KEYS = ["board", "equity", "cubeless_equity", "probs", "equity_diff", "eval_level"]


def race_board(mine, theirs):
    b = [0] * 26
    for i, v in enumerate(mine):
        b[1 + i] = v
    for i, v in enumerate(theirs):
        b[24 - i] = -v
    return b


def on_bar(board):
    b = list(board)
    b[6] -= 1
    b[25] += 1
    return b


# Contact, a hit checker, two races and positions reached from the opening.
BOARDS = [START, on_bar(START), race_board([3, 3, 3, 2, 2, 2], [2, 2, 3, 3, 3, 2]),
          race_board([1, 1, 1, 1, 0, 0], [0, 0, 1, 1, 2, 2]),
          ov.flip_board(ov.possible_moves(START, 6, 5)[0]), ov.flip_board(ov.possible_moves(START, 4, 2)[3])]
# (cube_value, owner, away1, away2, is_crawford)
CUBES = [(1, Owner.CENTERED, 0, 0, False), (2, Owner.PLAYER, 0, 0, False), (4, Owner.OPPONENT, 0, 0, False),
         (1, Owner.CENTERED, 5, 3, False), (2, Owner.PLAYER, 7, 4, False), (1, Owner.CENTERED, 1, 4, True)]
ITEMS = [(b, *c) for b, c in zip(BOARDS, CUBES)]


def f32(x):
    return float(np.float32(x))


def double_cubeless(p):
    return f32(((((2.0 * p[0] - 1.0) + p[1]) - p[3]) + p[2]) - p[4])


def invert(p):
    return [1.0 - p[0], p[3], p[4], p[1], p[2]]


def life_index(probs, board):
    return ov.cube_efficiency(probs, ov.is_race(board), *ov.pip_counts(board))


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch_nets")
    five = write_nets(folder, (196, 244, 244, 244, 244), 50, HIDDEN)
    return five, write_nets(folder, [196] + [244] * 16, 70, HIDDEN)


@pytest.fixture(scope="module")
def five_kw(nets):
    kw = {f"{name}_weights": path for name, path in zip(FIVE_NAMES, nets[0])}
    kw.update({f"n_hidden_{name}": HIDDEN for name in FIVE_NAMES})
    return kw


@pytest.fixture(scope="module")
def gameplan(nets):
    return ov.GamePlanStrategy(*nets[0], *[HIDDEN] * 5)


@pytest.fixture(scope="module")
def pair(nets):
    return ov.GamePlanPairStrategy(nets[1], [HIDDEN] * 17)


@pytest.fixture(scope="module")
def search(nets):
    def make(n_plies, **kw):
        return ov.create_multipy_5nn(*nets[0], *[HIDDEN] * 5, n_plies=n_plies, **kw)
    return make


def expected_action(d):
    if not d["should_double"]:
        return "No Double"
    return "Double/Beaver" if d["is_beaver"] else "Double/Take" if d["should_take"] else "Double/Pass"


@pytest.mark.parametrize("n_threads", [1, 3, 0])
def test_pre_roll_batch_matches_single_position_analysis(gameplan, five_kw, n_threads):
    got = ov.batch_evaluate_positions(ITEMS, gameplan, n_threads=n_threads)
    assert len(got) == len(ITEMS)
    for (board, cv, owner, a1, a2, crawford), r in zip(ITEMS, got):
        assert list(r) == PRE_ROLL_KEYS
        single = ov.evaluate_cube_decision(board, cv, owner, **five_kw, away1=a1, away2=a2, is_crawford=crawford)
        for key in ("probs", "cubeless_equity", "equity_nd", "equity_dt", "equity_dp", "should_double",
                    "should_take", "is_beaver"):
            assert r[key] == single[key], key
        assert r["cubeful_equity"] == ov.cl2cf(r["probs"], cv, owner, single["cube_x"], a1, a2, crawford, True)
        assert r["optimal_action"] == expected_action(r)


def test_pre_roll_batch_flags_and_other_strategies(gameplan, pair, search, nets, five_kw):
    # jacoby and beaver reach the cube state
    no_jacoby = ov.batch_evaluate_positions(ITEMS[:1], gameplan, jacoby=False, beaver=False)[0]
    single = ov.evaluate_cube_decision(START, **five_kw, jacoby=False, beaver=False)
    assert no_jacoby["equity_nd"] == single["equity_nd"] and no_jacoby["is_beaver"] == single["is_beaver"]
    # A pair strategy and a bearoff wrapper go through the Strategy registration.
    got = ov.batch_evaluate_positions(ITEMS, pair, n_threads=2)
    for (board, cv, owner, a1, a2, crawford), r in zip(ITEMS, got):
        single = ov.evaluate_cube_decision_pair(board, cv, owner, nets[1], [HIDDEN] * 17, a1, a2, crawford)
        assert (r["probs"], r["equity_nd"], r["equity_dt"]) == (single["probs"], single["equity_nd"],
                                                               single["equity_dt"])
    wrapped = ov.BearoffStrategy(gameplan, ov.BearoffDB())
    assert ov.batch_evaluate_positions(ITEMS, wrapped, 3) == ov.batch_evaluate_positions(ITEMS, gameplan, 1)
    # A one-ply search answers like its base.
    assert ov.batch_evaluate_positions(ITEMS, search(1), 2) == ov.batch_evaluate_positions(ITEMS, gameplan, 2)


@pytest.mark.parametrize("n_threads", [1, 4])
def test_two_ply_batches_match_the_search(search, n_threads):
    two = search(2)
    pre = ov.batch_evaluate_positions(ITEMS, two, n_threads=n_threads)
    post_items = [(b, owner) for b, _, owner, *_ in ITEMS]
    post = ov.batch_evaluate_post_move(post_items, two, n_threads=n_threads)
    for (board, cv, owner, a1, a2, crawford), r, q in zip(ITEMS, pre, post):
        f = ov.flip_board(board)
        assert r["probs"] == [f32(v) for v in invert(two.evaluate_board(f, f)["probs"])]
        decision = ov.cube_decision_1ply(r["probs"], cv, owner, life_index(r["probs"], board), a1, a2, crawford)
        assert r["equity_nd"] == decision.equity_nd
        assert q["probs"] == two.evaluate_board(board, board)["probs"]


@pytest.mark.parametrize("n_threads", [1, 3])
def test_post_move_batch_matches_single_evaluation(gameplan, n_threads):
    items = [(b, owner) if a1 == 0 else (b, owner, cv, a1, a2, crawford) for b, cv, owner, a1, a2, crawford in ITEMS]
    got = ov.batch_evaluate_post_move(items, gameplan, n_threads=n_threads)
    for (board, cv, owner, a1, a2, crawford), r in zip(ITEMS, got):
        assert list(r) == ["probs", "cubeless_equity", "cubeful_equity"]
        p = gameplan.evaluate_board(board, board)["probs"]
        assert r["probs"] == p
        assert r["cubeless_equity"] == double_cubeless(p)
        cube = 1 if a1 == 0 else cv
        assert r["cubeful_equity"] == ov.cl2cf(p, cube, owner, life_index(p, board), a1, a2, crawford, True)


def test_batch_threads_are_capped(gameplan):
    items = [ITEMS[i % len(ITEMS)] for i in range(600)]
    added, many = threads_added(lambda: ov.batch_evaluate_positions(items, gameplan, n_threads=3000))
    assert added <= thread_allowance()
    assert many == ov.batch_evaluate_positions(items, gameplan, n_threads=1)


def test_item_forms(gameplan):
    b, c = START, Owner.PLAYER
    pre = ov.batch_evaluate_positions([(b, 2, c), (b, 2, c, 0, 0, False), [b, 2, c, 9], (b, 2, c, 9, 9),
                                       (b, 2, c, 0, 0, False, "ignored"), iter([b, 2, c])], gameplan)
    assert all(r == pre[0] for r in pre)
    match = ov.batch_evaluate_positions([(b, 2, c, 5, 3, False)], gameplan)[0]
    assert match["equity_nd"] != pre[0]["equity_nd"]

    post = ov.batch_evaluate_post_move([(b, c), (b, c, 2), [b, c, 2, 5], (b, c, 2, 0, 0), (b, c, 1, 0, 0, False, 0)],
                                       gameplan)
    assert all(r == post[0] for r in post)
    five = ov.batch_evaluate_post_move([(b, c, 2, 5, 3)], gameplan)[0]
    six = ov.batch_evaluate_post_move([(b, c, 2, 5, 3, True)], gameplan)[0]
    p = five["probs"]
    x = life_index(p, b)
    assert five["cubeful_equity"] == ov.cl2cf(p, 2, c, x, 5, 3, False, True)
    assert six["cubeful_equity"] == ov.cl2cf(p, 2, c, x, 5, 3, True, True)


def constant_strategy(folder, win):
    """Five one-unit networks whose outputs ignore the board: the side on roll
    wins with `win` and gammons are all but impossible."""
    post_move = [1.0 - win, 1e-4, 1e-4, 1e-4, 1e-4]
    out = [w for v in post_move for w in (0.0, math.log(v / (1.0 - v)))]
    paths = []
    for i, n_inputs in enumerate((196, 244, 244, 244, 244)):
        path = folder / f"constant_{win}_{i}.weights"
        path.write_bytes(struct.pack("<3i", 1, n_inputs, 5) + struct.pack(f"<{n_inputs + 1}f", *[0.0] * (n_inputs + 1))
                         + struct.pack(f"<{len(out)}f", *out))
        paths.append(str(path))
    return ov.GamePlanStrategy(*paths, *[1] * 5)


@pytest.mark.parametrize("win, beaver, action, is_beaver", [
    (0.5, True, "No Double", True), (0.5, False, "No Double", False), (0.72, True, "Double/Take", False),
    (0.9, True, "Double/Pass", False)])
def test_optimal_action_names(tmp_path, win, beaver, action, is_beaver):
    strategy = constant_strategy(tmp_path, win)
    r = ov.batch_evaluate_positions([(START, 1, Owner.CENTERED)], strategy, beaver=beaver)[0]
    assert r["probs"][0] == pytest.approx(win, abs=1e-6)
    assert (r["optimal_action"], r["is_beaver"]) == (action, is_beaver)
    assert r["should_double"] == (action != "No Double")


def test_search_registrations_clear_the_callers_cache(search, gameplan):
    full = search(2, full_depth_opponent=True)
    post_items = [(b, Owner.CENTERED) for b in BOARDS]
    for run in (lambda: ov.batch_evaluate_post_move(post_items, full, 1),
                lambda: ov.batch_evaluate_positions(ITEMS, full, 1),
                lambda: ov.batch_evaluate_positions([], full),
                lambda: ov.batch_checker_play([], gameplan, full)):
        full.evaluate_board(BOARDS[4], START)
        assert full.cache_size() > 0 and full.cache_misses() > 0
        run()
        assert (full.cache_size(), full.cache_hits(), full.cache_misses()) == (0, 0, 0)


def test_registration_dispatch_and_docstrings(gameplan, search):
    names = {
        "batch_evaluate_positions": ["Evaluate a batch of pre-roll positions in parallel.",
                                     "Evaluate a batch of pre-roll positions at 1-ply in parallel.",
                                     "Evaluate a batch of pre-roll positions at 1-ply using pair strategy."],
        "batch_evaluate_post_move": ["Evaluate a batch of post-move positions at 1-ply in parallel.",
                                     "Evaluate a batch of post-move positions at N-ply in parallel.",
                                     "Evaluate a batch of post-move positions at 1-ply using pair strategy."],
        "batch_checker_play": ["Batch checker play at 1-ply.\n", "Batch checker play at 1-ply using pair strategy.",
                               "Batch checker play at N-ply: 1-ply filter + N-ply rescore.",
                               "Batch checker play at N-ply using pair strategy for 1-ply filter."],
    }
    for name, docs in names.items():
        doc = getattr(ov, name).__doc__
        positions = [doc.index(d) for d in docs]
        assert positions == sorted(positions), name
    first = ov.batch_evaluate_positions.__doc__
    assert "strategy: MultiPlyStrategy (1-ply uses n_plies=1 wrapper).\n" in first

    item = (START, 1, Owner.CENTERED)
    bad_calls = [
        lambda: ov.batch_evaluate_positions((item,), gameplan),
        lambda: ov.batch_evaluate_positions([item], None),
        lambda: ov.batch_evaluate_positions([item], ov.PubEval()),
        lambda: ov.batch_evaluate_post_move([(START, Owner.CENTERED)], None),
        lambda: ov.batch_checker_play([], None),
        lambda: ov.batch_checker_play([], gameplan, None),
        lambda: ov.batch_checker_play([], gameplan, gameplan),
        lambda: ov.batch_checker_play((), gameplan),
        lambda: ov.batch_evaluate_positions([item], gameplan, n_threads=1.5),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()
    assert ov.batch_evaluate_positions([], gameplan) == []
    assert ov.batch_evaluate_post_move([], search(2)) == []


def play_input(board, d1, d2, cv=1, owner=Owner.CENTERED, **extra):
    return dict(board=board, die1=d1, die2=d2, cube_value=cv, cube_owner=owner, **extra)


PLAYS = [play_input(START, 3, 1), play_input(on_bar(START), 6, 6, 2, Owner.PLAYER),
         play_input(BOARDS[4], 5, 2, 2, Owner.OPPONENT, away1=5, away2=3),
         play_input(BOARDS[5], 4, 4, 1, Owner.CENTERED, away1=4, away2=1, is_crawford=True),
         play_input(BOARDS[2], 2, 1), play_input(BOARDS[3], 6, 5)]


def order_key(m):
    return (-m["equity"], -m["cubeless_equity"], m["board"])


def check_play_list(moves, board, d1, d2):
    assert [list(m) for m in moves] == [MOVE_KEYS] * len(moves)
    assert sorted(m["board"] for m in moves) == sorted(ov.possible_moves(board, d1, d2))
    assert sorted(moves, key=order_key) == moves
    assert moves[0]["equity_diff"] == 0.0
    assert all(m["equity_diff"] == f32(m["equity"] - moves[0]["equity"]) for m in moves)


def survivors(one_ply_moves, max_moves, threshold):
    best = one_ply_moves[0]["equity"]
    k = 0
    while k < max_moves and k < len(one_ply_moves) and f32(best - one_ply_moves[k]["equity"]) < f32(threshold):
        k += 1
    return [m["board"] for m in one_ply_moves[:max(k, 1)]]


def stage1_cube(inp):
    return inp["cube_value"], inp["cube_owner"], inp.get("away1", 0), inp.get("away2", 0), inp.get("is_crawford", False)


@pytest.mark.parametrize("n_threads", [1, 0, 16])
def test_checker_play_1ply_scores_every_play_like_the_strategy(gameplan, search, n_threads):
    got = ov.batch_checker_play(PLAYS, gameplan, n_threads=n_threads)
    one_ply = search(1)
    for inp, r in zip(PLAYS, got):
        board = inp["board"]
        moves = r["moves"]
        assert list(r) == ["moves"]
        check_play_list(moves, board, inp["die1"], inp["die2"])
        cv, owner, a1, a2, crawford = stage1_cube(inp)
        for m in moves:
            p = gameplan.evaluate_board(m["board"], board)["probs"]
            assert (m["probs"], m["cubeless_equity"], m["eval_level"]) == (p, double_cubeless(p), "1-ply")
            assert m["equity"] == ov.cl2cf(p, cv, owner, life_index(p, m["board"]), a1, a2, crawford, True)
        # The strategy's own choice is the play with the best cubeless equity.
        chosen = ov.possible_moves(board, inp["die1"], inp["die2"])
        chosen = chosen[one_ply.best_move_index(chosen, board)]
        assert max(moves, key=lambda m: m["cubeless_equity"])["board"] == chosen
    # The filter and beaver arguments play no part at 1 ply.
    assert ov.batch_checker_play(PLAYS, gameplan, 0, 0.0, n_threads, True, False) == got


def test_checker_play_forms_and_no_legal_play(gameplan, pair):
    blocked = [0] * 26
    blocked[25], blocked[1] = 1, 14
    for p in range(19, 25):
        blocked[p] = -2
    blocked[0] = 3
    inputs = [play_input(blocked, 6, 5), list(play_input(START, 2, 1).items()),
              play_input(START, 2, 1, is_crawford=True, away2=9),
              play_input(START, 2, 1, away1=0, away2=0, is_crawford=False)]
    got = ov.batch_checker_play(inputs, gameplan, n_threads=2)
    assert [len(r["moves"]) for r in got[:1]] == [1]
    only = got[0]["moves"][0]
    assert only["board"] == blocked and only["equity_diff"] == 0.0
    assert got[1] == got[2] == got[3]
    # Any other strategy goes through the second registration with the same work.
    by_pair = ov.batch_checker_play(PLAYS, pair, n_threads=3)
    for inp, r in zip(PLAYS, by_pair):
        check_play_list(r["moves"], inp["board"], inp["die1"], inp["die2"])
        assert all(m["probs"] == pair.evaluate_board(m["board"], inp["board"])["probs"] for m in r["moves"])


@pytest.mark.parametrize("n_threads", [1, 3])
def test_checker_play_nply_follows_the_cubeful_search(gameplan, search, n_threads):
    two = search(2)
    got = ov.batch_checker_play(PLAYS, gameplan, two, n_threads=n_threads)
    for inp, r in zip(PLAYS, got):
        board = inp["board"]
        moves = r["moves"]
        check_play_list(moves, board, inp["die1"], inp["die2"])
        cv, owner, a1, a2, crawford = stage1_cube(inp)
        reply_owner = {Owner.PLAYER: Owner.OPPONENT, Owner.OPPONENT: Owner.PLAYER}.get(owner, Owner.CENTERED)
        for m in moves:
            expected = ov.cubeful_equity_nply(ov.flip_board(m["board"]), reply_owner, gameplan, 2, n_threads=1,
                                              cube_value=1, away1=a2, away2=a1, is_crawford=crawford)
            assert m["equity"] == f32(-expected)
            if m["eval_level"] == "2-ply":
                p = two.evaluate_board(m["board"], board)["probs"]
            else:
                assert m["eval_level"] == "1-ply"
                p = gameplan.evaluate_board(m["board"], board)["probs"]
            assert (m["probs"], m["cubeless_equity"]) == (p, double_cubeless(p))
        assert all(m["eval_level"] == "2-ply" for m in moves[:2])
        # The 1-ply survivors (at most five within 0.08 of the best) were all rescored.
        rescored = {tuple(m["board"]) for m in moves if m["eval_level"] == "2-ply"}
        assert {tuple(b) for b in survivors(ov.batch_checker_play([inp], gameplan)[0]["moves"], 5, 0.08)} <= rescored


def test_checker_play_nply_filter_depth_and_match_cube(gameplan, pair, search):
    two = search(2)
    narrow = ov.batch_checker_play(PLAYS, gameplan, two, filter_max_moves=0)
    wide = ov.batch_checker_play(PLAYS, gameplan, two, filter_max_moves=100, filter_threshold=10.0)
    for a, b in zip(narrow, wide):
        assert [m["equity"] for m in a["moves"]] == sorted((m["equity"] for m in b["moves"]), reverse=True)
        assert all(m["eval_level"] == "2-ply" for m in b["moves"])
        assert all(m["eval_level"] == "2-ply" for m in a["moves"][:2])
    # A one-ply search labels its rescored plays 1-ply.
    assert {m["eval_level"] for r in ov.batch_checker_play(PLAYS, gameplan, search(1)) for m in r["moves"]} == {"1-ply"}
    # The N-ply stage values plays at a cube of 1, in money and in match play.
    cubes = [dict(PLAYS[2], cube_value=c) for c in (1, 2, 4)] + [dict(PLAYS[0], cube_value=c) for c in (1, 8)]
    eq = [[m["equity"] for m in r["moves"]] for r in ov.batch_checker_play(cubes, gameplan, two)]
    assert eq[0] == eq[1] == eq[2] and eq[3] == eq[4]
    # A pair strategy as the 1-ply filter reaches the fourth registration.
    by_pair = ov.batch_checker_play(PLAYS[:2], pair, two, n_threads=2)
    assert all(m["eval_level"] == "2-ply" for r in by_pair for m in r["moves"][:2])


def test_bad_items_raise_before_any_work(gameplan, search):
    good = (START, 1, Owner.CENTERED)
    cases = [
        ([good, good, (START[:25], 1, Owner.CENTERED)], RuntimeError, "Board must have exactly 26 elements"),
        ([good, (START, 1)], IndexError, None),
        ([good, 7], TypeError, None),
        ([(START, 1, 1)], RuntimeError, "Unable to cast Python instance of type "),
        ([(START, 1.5, Owner.CENTERED)], RuntimeError, "Unable to cast"),
        ([("x" * 26, 1, Owner.CENTERED)], RuntimeError, "Unable to cast"),
    ]
    for items, error, text in cases:
        for strategy in (gameplan, search(2)):
            with pytest.raises(error) as info:
                ov.batch_evaluate_positions(items, strategy, n_threads=4)
            assert text is None or str(info.value).startswith(text)
    with pytest.raises(IndexError):
        ov.batch_evaluate_post_move([(START,)], gameplan)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        ov.batch_evaluate_post_move([(START + [0], Owner.CENTERED)], gameplan)

    ok = play_input(START, 3, 1)
    play_cases = [
        (play_input(START, 0, 1), ValueError, "Dice values must be between 1 and 6"),
        (play_input(START, 3, 7), ValueError, "Dice values must be between 1 and 6"),
        (play_input(START, 3, 1, away1=3), KeyError, None),
        ({k: v for k, v in ok.items() if k != "die2"}, KeyError, None),
        (dict(ok, cube_owner=1), RuntimeError, "Unable to cast Python instance of type "),
        (dict(ok, die1=3.0), RuntimeError, "Unable to cast Python instance of type "),
        (dict(ok, board=START[:25]), RuntimeError, "Board must have exactly 26 elements"),
        (42, TypeError, None),
    ]
    for bad, error, text in play_cases:
        for extra in ((), (search(2),)):
            with pytest.raises(error) as info:
                ov.batch_checker_play([ok, bad], gameplan, *extra, n_threads=4)
            assert text is None or str(info.value).startswith(text)


@pytest.mark.parametrize("n_threads", [1, 4])
def test_failures_inside_the_work_reach_the_caller(gameplan, search, n_threads):
    # A match cube of value 0 cannot be valued; the search refuses eight plies.
    items = [(START, 1, Owner.CENTERED, 3, 5, False)] * 5 + [(START, 0, Owner.CENTERED, 3, 5, False)]
    for strategy in (gameplan, search(2)):
        with pytest.raises(ValueError, match="cube_value must be at least 1"):
            ov.batch_evaluate_positions(items, strategy, n_threads=n_threads)
    deep = search(8)
    with pytest.raises(ValueError, match="plies"):
        ov.batch_checker_play(PLAYS, gameplan, deep, n_threads=n_threads)
    assert (deep.cache_size(), deep.cache_hits(), deep.cache_misses()) == (0, 0, 0)
    # The module keeps working afterwards.
    assert len(ov.batch_evaluate_positions(items[:5], gameplan, n_threads=n_threads)) == 5
