"""The engine at work: a network trained by self-play and a race network,
scored against PubEval, then used to analyse the opening rolls at 1 and 2
plies, a race cube decision for money and at a match score, and a position by
rollout.

The first run trains the networks and builds the bear-off database (two to
three minutes) and keeps them under models/; later runs load them and take well
under a minute."""
import contextlib
import math
import os
import pathlib
import random
import sys
import time

import numpy as np

import orvane_native as ov

MODELS_DIR = pathlib.Path(__file__).resolve().parent.parent / "models"

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
BAR, OFF = 25, 0

# One 196-input network, trained in two stages from a fixed seed: a fast
# learning rate, then a slower one that settles the weights.
N_HIDDEN = 40
STAGES = [(80_000, 0.1, 1), (40_000, 0.03, 2)]  # games, learning rate, dice seed
MODEL = f"td196_h{N_HIDDEN}_g{sum(games for games, _, _ in STAGES) // 1000}k"
SCORE_GAMES, SCORE_SEED, SCORE_THREADS = 20_000, 7, 8  # a fixed thread count plays the same games anywhere

# Races get a network of their own. Self-play from the opening reaches too few
# races, and mostly alike, to teach them; the trainer that plays every game from
# a chosen start position does, but it trains a 244-input network, while the
# race network of the family reads the 196-input encoding. So a 244-input
# network learns races by TD(0) self-play from many race positions, RACE_GAMES
# games from each (a fast learning rate for the first half of the starts, then
# a slower one): half of them the first race of games the main network plays,
# half long races with the pip counts within RACE_CLOSE of the total, where the
# cube is most often in question. The race network is then fitted to its
# judgement of every race position of those played games and of RACE_SAMPLE
# random ones. The bear-off database answers positions with both sides at home.
RACE_TD_HIDDEN, RACE_STARTS, RACE_GAMES, RACE_ALPHAS, RACE_CLOSE, RACE_SEED = 40, 200, 250, (0.1, 0.03), 0.05, 11
RACE_PLAY_GAMES, RACE_HIDDEN, RACE_SAMPLE, RACE_EPOCHS, RACE_FIT_ALPHA = 2000, 40, 40_000, 60, 0.01
RACE_MODEL = f"race196_h{RACE_HIDDEN}_from_td244_{RACE_STARTS}x{RACE_GAMES}"
BEAROFF_FILE = "bearoff.db"
HIDDEN = [RACE_HIDDEN] + [N_HIDDEN] * 4  # purerace, racing, attacking, priming, anchoring

# The opening plays that rollouts by strong programs favour; for 2-1, 3-2,
# 4-1, 4-3, 5-1, 5-4 and 6-4 other plays come within a few hundredths.
USUAL_OPENINGS = {
    (2, 1): "13/11 6/5", (3, 1): "8/5 6/5", (4, 1): "24/23 13/9", (5, 1): "24/23 13/8", (6, 1): "13/7 8/7",
    (3, 2): "24/21 13/11", (4, 2): "8/4 6/4", (5, 2): "13/11 13/8", (6, 2): "24/18 13/11",
    (4, 3): "24/20 13/10", (5, 3): "8/3 6/3", (6, 3): "24/18 13/10", (5, 4): "24/20 13/8",
    (6, 4): "8/2 6/2", (6, 5): "24/13",
}

# A race, player on roll with 79 pips against 86: a lead of about 9%, which
# the usual race rules make a double and a take for money.
RACE = [0, 0, 1, 2, 2, 3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, -3, -3, -3, -2, -2, -1, -1, 0, 0]


# ---------------------------------------------------------------- notation


def play_notation(before, after, die1, die2):
    """The play that turns `before` into `after` with the roll, in standard
    notation ("24/21 13/12", "bar/22", "6/off", "13/7*/5", "8/5(2)").

    The engine gives the resulting boards only, so the checker moves are
    rebuilt: every legal order of single moves that reaches `after` is tried
    and the shortest way to write it is kept (one checker moving on is one
    move, 8/4 rather than 8/6 6/4)."""
    dice = [die1] * 4 if die1 == die2 else [die1, die2]
    target = list(after)
    best = None

    def search(board, left, moves):
        nonlocal best
        if board == target:
            text, n_checkers = _written(before, moves)
            if best is None or (n_checkers, len(text), text) < best[:3]:
                best = (n_checkers, len(text), text)
            return
        for die in sorted(set(left), reverse=True):
            rest = list(left)
            rest.remove(die)
            for source in range(BAR, 0, -1):
                step = _single_move(board, source, die)
                # An opponent checker that is still there in `after` was never hit.
                if step and not (step[1] and target[step[0]] < 0):
                    search(step[2], rest, moves + [(source, step[0], step[1])])

    search(list(before), dice, [])
    if best is None:
        raise ValueError("no play with this roll turns the first board into the second")
    return best[2] or "cannot move"


def _single_move(board, source, die):
    """(destination, hit, new board) of one checker moved by one die, or None."""
    if board[source] <= 0 or (board[BAR] > 0 and source != BAR):
        return None
    dest = source - die
    if dest <= 0:
        if any(board[p] > 0 for p in range(7, BAR + 1)):
            return None  # bearing off needs every checker at home
        if dest < 0 and any(board[p] > 0 for p in range(source + 1, 7)):
            return None  # a higher die bears off only from the highest point
        dest = OFF
    elif board[dest] < -1:
        return None
    new = list(board)
    new[source] -= 1
    hit = dest != OFF and new[dest] == -1
    if hit:
        new[dest], new[0] = 0, new[0] + 1
    if dest != OFF:
        new[dest] += 1
    return dest, hit, new


def _written(before, moves):
    """Joins the moves of one checker, orders them from the back, marks each
    hit on the first checker written to land there and groups repeated moves."""
    paths = []  # the points each checker passes, starting point first
    for source, dest, _ in moves:
        path = next((p for p in paths if p[-1] == source), None)
        if path is None:
            paths.append([source, dest])
        else:
            path.append(dest)
    paths.sort(key=lambda p: (-p[0], -p[-1]))
    board = list(before)
    written = []
    for path in paths:
        shown = [_point_name(path[0])]
        for i, point in enumerate(path[1:], 1):
            hit = point != OFF and board[point] == -1
            if point != OFF:
                board[point] = 1 if hit else board[point] + 1
            if hit or i == len(path) - 1:
                shown.append(_point_name(point) + ("*" if hit else ""))
        written.append("/".join(shown))
    parts = []
    for text in dict.fromkeys(written):
        n = written.count(text)
        parts.append(text + (f"({n})" if n > 1 else ""))
    return " ".join(parts), len(paths)


def _point_name(point):
    return "bar" if point == BAR else "off" if point == OFF else str(point)


# ---------------------------------------------------------------- the networks

PROGRESS_KEY = """\
The trainers report as they go. TD self-play prints a line per checkpoint:
"Game N" is the number of games played so far, "contact=-1.00" (or
"bg=-1.00" in the race self-play log) says that no benchmark is scored,
"out:" gives the shares of single wins (s), gammons (g) and backgammons (b)
among the games since the line before, "time=" the seconds since that
training call began, and "(final)" ends each call. The race fit prints
"Epoch N" (passes over its positions, counted from 0), "loss=" the mean
squared difference from its targets, "score=-1.00" (no benchmark) and "time=".
"""


def networks():
    """The five weight files of the network family (purerace, racing,
    attacking, priming, anchoring) and the bear-off database, made on first use."""
    made = [MODELS_DIR / f"{MODEL}.weights", MODELS_DIR / f"{MODEL}_wide.weights",
            MODELS_DIR / BEAROFF_FILE, MODELS_DIR / f"{RACE_MODEL}.weights"]
    fresh = not all(path.exists() for path in made)
    if fresh:
        MODELS_DIR.mkdir(parents=True, exist_ok=True)
        print("Training the networks (once; later runs reuse models/).\n" + PROGRESS_KEY, flush=True)
    started = time.monotonic()
    narrow, wide = main_network()
    db = bearoff_database()
    race = race_network(narrow, wide, db)
    if fresh:
        print(f"All trained in {time.monotonic() - started:.0f} s", flush=True)
    return [race, wide, wide, wide, wide], db


def main_network():
    """The trained 196-input network and its 244-input widening, trained on first use."""
    narrow = MODELS_DIR / f"{MODEL}.weights"
    wide = MODELS_DIR / f"{MODEL}_wide.weights"
    if narrow.exists() and wide.exists():
        print(f"Network: {narrow.relative_to(MODELS_DIR.parent)} (trained on an earlier run)")
        return str(narrow), str(wide)
    games = sum(g for g, _, _ in STAGES)
    print(f"Training {narrow.relative_to(MODELS_DIR.parent)}: TD(0) self-play, {games:,} games, "
          f"{N_HIDDEN} hidden units", flush=True)
    started = time.monotonic()
    stage_file = MODELS_DIR / f"{MODEL}.stage.weights"
    resume = ""
    for i, (n_games, alpha, seed) in enumerate(STAGES):
        ov.td_train(n_games=n_games, alpha=alpha, n_hidden=N_HIDDEN, seed=seed, benchmark_interval=20_000,
                    model_name=stage_file.stem if i + 1 < len(STAGES) else narrow.stem,
                    models_dir=str(MODELS_DIR), resume_from=resume)
        resume = str(stage_file)
    for leftover in (stage_file, stage_file.with_suffix(".history.csv")):
        leftover.unlink(missing_ok=True)
    widen(narrow, wide)
    print(f"Trained in {time.monotonic() - started:.0f} s", flush=True)
    return str(narrow), str(wide)


def bearoff_database():
    """The one-sided bear-off database, built and saved on first use."""
    path = MODELS_DIR / BEAROFF_FILE
    db = ov.BearoffDB()
    if db.load(str(path)):
        return db
    print("Building the bear-off database (every position of up to 15 checkers at home)", flush=True)
    db.generate()
    if not db.save(str(path)):
        raise RuntimeError(f"could not write {path}")
    return db


def race_network(narrow, wide, db):
    """The 196-input race network, trained on first use."""
    path = MODELS_DIR / f"{RACE_MODEL}.weights"
    if path.exists():
        print(f"Race network: {path.relative_to(MODELS_DIR.parent)} (trained on an earlier run)")
        return str(path)
    started = time.monotonic()
    rng = random.Random(RACE_SEED)
    played = races_in_play([narrow, wide, wide, wide, wide], [N_HIDDEN] * 5, RACE_PLAY_GAMES, rng)
    starts = [races[0] for races in played if races][:RACE_STARTS // 2]
    while len(starts) < RACE_STARTS:
        board = random_race(rng, (8, 18), bear_off=False)
        player, opponent = ov.pip_counts(board)
        if abs(player - opponent) <= RACE_CLOSE * (player + opponent):
            starts.append(board)
    rng.shuffle(starts)  # one kind after the other, the later kind's gammon chances would prevail
    teacher = race_self_play(starts)
    sample = [board for races in played for board in races]
    sample += [random_race(rng, (2, 20), bear_off=True) for _ in range(RACE_SAMPLE)]
    fit_race_network(teacher, db, sample, path)
    print(f"Race network trained in {time.monotonic() - started:.0f} s", flush=True)
    return str(path)


def races_in_play(paths, hidden, n_games, rng):
    """The race positions of games that a network family plays against itself
    at 1 ply from the opening, game by game, each before the roll as the side
    on roll sees it."""
    player = ov.create_multipy("5nn", paths, hidden, n_plies=1)
    games = []
    for _ in range(n_games):
        board, races = list(START), []
        while True:
            if ov.is_race(board):
                races.append(board)
            plays = ov.possible_moves(board, rng.randint(1, 6), rng.randint(1, 6))
            if plays:
                board = plays[player.best_move_index(plays, board)]
            if ov.check_game_over(board):
                break
            board = ov.flip_board(board)
        games.append(races)
    return games


def race_self_play(starts):
    """TD(0) self-play from each start position, RACE_GAMES games from each,
    one 244-input network carried from each start to the next. The trainer
    reports every start (a banner and two lines); those reports go to a log
    file."""
    name = f"race_td244_h{RACE_TD_HIDDEN}"
    weights, log = MODELS_DIR / f"{name}.weights", MODELS_DIR / f"{name}.log"
    print(f"Race self-play: {len(starts)} race start positions, {RACE_GAMES} games from each, "
          f"{RACE_TD_HIDDEN} hidden units (the trainer's reports go to {log.relative_to(MODELS_DIR.parent)})",
          flush=True)
    started = time.monotonic()
    resume = ""
    with engine_output_to(log):
        for i, start in enumerate(starts):
            ov.td_train_zorvek(n_games=RACE_GAMES, alpha=RACE_ALPHAS[2 * i >= len(starts)], n_hidden=RACE_TD_HIDDEN,
                               seed=RACE_SEED + i, benchmark_interval=RACE_GAMES, model_name=name,
                               models_dir=str(MODELS_DIR), resume_from=resume, start_board=start)
            resume = str(weights)
    weights.with_suffix(".history.csv").unlink(missing_ok=True)
    print(f"  {len(starts) * RACE_GAMES:,} games in {time.monotonic() - started:.0f} s", flush=True)
    return weights


def fit_race_network(teacher, db, boards, path):
    """Fits the 196-input race network to the self-play network's probabilities
    (the bear-off database's where it answers) for the given race positions."""
    judge = ov.create_multipy_nn(str(teacher), RACE_TD_HIDDEN, 244, n_plies=1)
    ov.multipy_set_bearoff_db(judge, db)
    judged = ov.batch_evaluate_post_move([(board, ov.CubeOwner.CENTERED) for board in boards], judge)
    targets = np.array([result["probs"] for result in judged], dtype=np.float32)
    print(f"Fitting {path.relative_to(MODELS_DIR.parent)} to those probabilities for {len(boards):,} race "
          f"positions: {RACE_HIDDEN} hidden units, {RACE_EPOCHS} passes", flush=True)
    ov.supervised_train(np.array(boards, dtype=np.int32), targets, n_hidden=RACE_HIDDEN, n_inputs=196,
                        alpha=RACE_FIT_ALPHA, epochs=RACE_EPOCHS, seed=RACE_SEED, print_interval=20,
                        save_path=str(path))
    teacher.unlink()


def random_race(rng, reach, bear_off):
    """A race position seen by the side on roll. Each side's checkers lie within
    its first r points (counted from its own side), r drawn from `reach`, one
    of them on point r and the rest anywhere up to it; the two sides' r add up
    to at most 24, so they have passed each other. With `bear_off`, half the
    time a side has borne some checkers off (one left behind can be a
    straggler that was hit late)."""
    while True:
        r = (rng.randint(*reach), rng.randint(*reach))
        if sum(r) <= 24:
            break
    board = [0] * 26
    for side, last in enumerate(r):
        n = rng.randint(1, 14) if bear_off and rng.random() < 0.5 else 15
        for point in [last] + [rng.randint(1, last) for _ in range(n - 1)]:
            if side == 0:
                board[point] += 1
            else:
                board[25 - point] -= 1
    return board


@contextlib.contextmanager
def engine_output_to(path):
    """Sends what the engine prints to a file: it writes to the process's
    standard output directly, not through sys.stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(path, "w") as log:
            os.dup2(log.fileno(), 1)
            yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def race_win_chances(boards, n_plies=1):
    """The side on roll's cubeless win chance in each race position, as this
    example's analyses judge it: the network family and the bear-off database,
    at 1 ply or searched deeper."""
    paths, db = networks()
    search = ov.create_multipy("5nn", paths, HIDDEN, n_plies=n_plies)
    ov.multipy_set_bearoff_db(search, db)
    results = ov.batch_evaluate_positions([(board, 1, ov.CubeOwner.CENTERED) for board in boards], search)
    return [result["probs"][0] for result in results]


def widen(narrow, wide):
    """Writes the 196-input network as a 244-input one that computes the same
    function, for the game-plan strategy behind searches, cube decisions and
    rollouts, which reads contact positions with the wider encoding. Point and
    bar weights move to their places; the three borne-off units of the wider
    encoding add up to three times the count over 15, so each takes a third of
    the borne-off weight; the contact features get weight 0."""
    n_hidden, n_inputs, _ = np.fromfile(narrow, dtype="<i4", count=3)
    weights = np.fromfile(narrow, dtype="<f4", offset=12)
    hidden = weights[:n_hidden * (n_inputs + 1)].reshape(n_hidden, n_inputs + 1)
    wide_hidden = np.zeros((n_hidden, 245), dtype="<f4")
    for source, target in ((0, 0), (98, 122)):  # the player's block, then the opponent's
        wide_hidden[:, target:target + 97] = hidden[:, source:source + 97]
        wide_hidden[:, target + 97:target + 100] = hidden[:, source + 97:source + 98] / 3
    wide_hidden[:, 244] = hidden[:, 196]
    with open(wide, "wb") as f:
        np.array([n_hidden, 244, 5], dtype="<i4").tofile(f)
        wide_hidden.tofile(f)
        weights[n_hidden * (n_inputs + 1):].tofile(f)


def points_per_game(stats):
    """Mean points per game for the first player and its standard error."""
    points = [(1, stats.p1_wins), (2, stats.p1_gammons), (3, stats.p1_backgammons),
              (-1, stats.p2_wins), (-2, stats.p2_gammons), (-3, stats.p2_backgammons)]
    n = stats.n_games
    mean = sum(p * k for p, k in points) / n
    variance = sum(p * p * k for p, k in points) / n - mean * mean
    return mean, math.sqrt(variance / n)


def score_against_pubeval(paths):
    stats = ov.play_games_5nn_vs_pubeval(*paths, *HIDDEN, n_games=SCORE_GAMES, seed=SCORE_SEED,
                                         n_threads=SCORE_THREADS)
    mean, se = points_per_game(stats)
    wins = stats.p1_wins + stats.p1_gammons + stats.p1_backgammons
    print(f"Against PubEval over {stats.n_games:,} cubeless games: {mean:+.3f} ± {se:.3f} points per game "
          f"(wins {100 * wins / stats.n_games:.1f}%)")


# ---------------------------------------------------------------- analyses


def best_play(search, board, die1, die2):
    plays = ov.possible_moves(board, die1, die2)
    play = plays[search.best_move_index(plays, board)]
    return play_notation(board, play, die1, die2), search.evaluate_board(play, board)["equity"], play


def opening_rolls(paths):
    print("\nOpening rolls: the best play and its cubeless equity for the side that played it")
    print("  (1 ply is the static evaluation: the networks judge each play as it stands; every further ply\n"
          "  looks one roll deeper, averaging over the 21 rolls of the next turn)")
    searches = {n: ov.create_multipy("5nn", paths, HIDDEN, n_plies=n) for n in (1, 2)}
    print("  roll " + "".join(f"{f'{n} ply':>20}{'equity':>8}  " for n in searches) + "  usual play")
    agree = {1: 0, 2: 0}
    chosen = {}
    for (die1, die2), usual in USUAL_OPENINGS.items():
        row = f"  {die1}-{die2}  "
        for n, search in searches.items():
            text, equity, play = best_play(search, START, die1, die2)
            agree[n] += text == usual
            chosen[(die1, die2, n)] = (text, equity, play)
            row += f"{text:>20}  {equity:+.3f}  "
        print(row + f"  {usual}")
    print(f"  The usual play is chosen for {agree[1]} of 15 rolls at 1 ply and {agree[2]} at 2 plies.")
    return chosen


def describe_cube(d, away):
    """The three cube figures and the action, for money as equities per cube,
    at a match score as the player's chances of winning the match."""
    if d["should_double"]:
        action = "double, " + ("beaver" if d["is_beaver"] else "take" if d["should_take"] else "pass")
    else:
        action = "no double, take" if d["should_take"] else "too good to double, pass"
    if away == (0, 0):
        shown = [f"{d[key]:+.3f}" for key in ("equity_nd", "equity_dt", "equity_dp")]
    else:  # the decision gives match figures as equities at the current cube of 1
        shown = [f"{100 * ov.eq2mwc(d[key], *away, 1):.1f}%" for key in ("equity_nd", "equity_dt", "equity_dp")]
    return f"no double {shown[0]}  double/take {shown[1]}  double/pass {shown[2]}  -> {action}"


def cube_decisions(paths, db):
    player, opponent = ov.pip_counts(RACE)
    print(f"\nCube decision in a race, player on roll with {player} pips against {opponent} "
          f"(a lead of {100 * (opponent - player) / player:.1f}%), cube centred")
    print("  (wins: the player's cubeless chance of winning this game)")
    for label, away in (("money, in equity per cube (+1.000: the cube's value won)", (0, 0)),
                        ("match, player 4-away, opponent 2-away, in the player's chance of winning the match",
                         (4, 2))):
        print(f"  {label}:")
        for n_plies in (1, 2, 3):
            d = ov.cube_decision_nply(RACE, 1, ov.CubeOwner.CENTERED, n_plies, *paths, *HIDDEN,
                                      n_threads=os.cpu_count() or 1, away1=away[0], away2=away[1], bearoff_db=db)
            print(f"    {n_plies} ply: wins {100 * d['probs'][0]:.1f}%  " + describe_cube(d, away))


class ProgressLine:
    """A rollout progress callable: one line rewritten in place on a terminal,
    a line per quarter otherwise. Reports may come from several threads and
    out of order, so it shows the highest count."""

    def __init__(self, label):
        self.label, self.done, self.started = label, 0, time.monotonic()
        self.live = sys.stdout.isatty()

    def __call__(self, done, total):
        if done <= self.done:
            return
        quarter = (4 * done) // total > (4 * self.done) // total
        self.done = done
        if self.live or quarter:
            rate = done / max(time.monotonic() - self.started, 1e-9)
            line = f"  {self.label}: {done:5d}/{total} trials, {rate:4.0f} per second"
            sys.stdout.write("\r" + line if self.live else line + "\n")
            sys.stdout.flush()

    def finish(self):
        if self.live:
            sys.stdout.write("\n")


def rollout(paths, db, chosen):
    text, equity_2ply, play = chosen[(3, 1, 2)]
    n_trials = 5184
    print(f"\nRollout of the opening 3-1 played {text}: {n_trials} full cubeless games, 1-ply checker play")
    strategy = ov.create_rollout_5nn(*paths, *HIDDEN, n_trials=n_trials, truncation_depth=0,
                                      parallelize_trials=True, seed=42)
    ov.rollout_set_bearoff_db(strategy, db)
    progress = ProgressLine("rolling out")
    result = strategy.evaluate_board(play, START, progress=progress)
    progress.finish()
    p = result["probs"]
    print(f"  equity {result['equity']:+.3f} ± {result['std_error']:.3f} for the side that played 3-1 "
          f"(2 ply said {equity_2ply:+.3f})")
    print(f"  wins {100 * p[0]:.1f}%, gammons {100 * p[1]:.1f}%, lost gammons {100 * p[3]:.1f}%")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # the engine prints too: keep the order
    started = time.monotonic()
    paths, db = networks()
    score_against_pubeval(paths)
    chosen = opening_rolls(paths)
    cube_decisions(paths, db)
    rollout(paths, db, chosen)
    print(f"\nDone in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
