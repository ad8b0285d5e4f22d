"""The engine at work: a network trained by self-play, scored against PubEval,
then used to analyse the opening rolls at 1 and 2 plies, a cube decision for
money and at a match score, and a position by rollout.

The first run trains the network (a couple of minutes) and keeps it under
models/; later runs load it and take well under a minute."""
import math
import os
import pathlib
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


# ---------------------------------------------------------------- the network


def network_files():
    """The trained 196-input network and its 244-input widening, trained on first use."""
    narrow = MODELS_DIR / f"{MODEL}.weights"
    wide = MODELS_DIR / f"{MODEL}_wide.weights"
    if narrow.exists() and wide.exists():
        print(f"Network: {narrow.relative_to(MODELS_DIR.parent)} (trained on an earlier run)")
        return str(narrow), str(wide)
    MODELS_DIR.mkdir(parents=True, exist_ok=True)
    games = sum(g for g, _, _ in STAGES)
    print(f"Training {narrow.relative_to(MODELS_DIR.parent)}: TD(0) self-play, {games:,} games, "
          f"{N_HIDDEN} hidden units (once; later runs reuse it)", flush=True)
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
    stats = ov.play_games_5nn_vs_pubeval(*paths, *[N_HIDDEN] * 5, n_games=SCORE_GAMES, seed=SCORE_SEED,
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
    searches = {n: ov.create_multipy("5nn", paths, [N_HIDDEN] * 5, n_plies=n) for n in (1, 2)}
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


def describe_cube(d):
    if d["should_double"]:
        action = "double, " + ("beaver" if d["is_beaver"] else "take" if d["should_take"] else "pass")
    else:
        action = "no double, take" if d["should_take"] else "too good to double, pass"
    return (f"no double {d['equity_nd']:+.3f}  double/take {d['equity_dt']:+.3f}  double/pass {d['equity_dp']:+.3f}"
            f"  -> {action}")


def cube_decisions(paths):
    player, opponent = ov.pip_counts(RACE)
    print(f"\nCube decision in a race, player on roll with {player} pips against {opponent} "
          f"(a lead of {100 * (opponent - player) / player:.1f}%), cube centred")
    for label, away in (("money", (0, 0)), ("match, player 4-away, opponent 2-away", (4, 2))):
        print(f"  {label}:")
        for n_plies in (1, 2, 3):
            d = ov.cube_decision_nply(RACE, 1, ov.CubeOwner.CENTERED, n_plies, *paths, *[N_HIDDEN] * 5,
                                      n_threads=os.cpu_count() or 1, away1=away[0], away2=away[1])
            print(f"    {n_plies} ply: cubeless {d['cubeless_equity']:+.3f}  " + describe_cube(d))
    print("  (at a match score, match-winning chances are shown in units of the cube: +1 is winning its points)")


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


def rollout(paths, chosen):
    text, equity_2ply, play = chosen[(3, 1, 2)]
    n_trials = 5184
    print(f"\nRollout of the opening 3-1 played {text}: {n_trials} full cubeless games, 1-ply checker play")
    strategy = ov.create_rollout_5nn(*paths, *[N_HIDDEN] * 5, n_trials=n_trials, truncation_depth=0,
                                      parallelize_trials=True, seed=42)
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
    narrow, wide = network_files()
    paths = [narrow, wide, wide, wide, wide]  # purerace, racing, attacking, priming, anchoring
    score_against_pubeval(paths)
    chosen = opening_rolls(paths)
    cube_decisions(paths)
    rollout(paths, chosen)
    print(f"\nDone in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
