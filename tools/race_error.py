#!/usr/bin/env python3
"""How far the example's race evaluation is from GNU Backgammon's.

Generates seeded random race positions (no contact, player on roll, cube
centred), asks GNU Backgammon (`gnubg`, Debian package of that name) for its
cubeless win chance of each, and compares it with the win chance that
examples/analyse_position.py gives the same position at 1 ply (its static
evaluation) and, with --plies, deeper:

    python3 tools/race_error.py                 # 250 positions, seed 1
    python3 tools/race_error.py --n 400 --seed 7 --plies 1 2
    python3 tools/race_error.py --from-play     # the first race of games played

Random positions are mostly lopsided, so the figures are also given over the
contested ones alone. --from-play takes instead the first race position of
games that the example's networks play against themselves from the opening.

GNU Backgammon is only the yardstick: nothing it says is stored or trained on.
The example's networks must exist (its first run trains them; this tool would
otherwise train them first).
"""

import argparse
import importlib.util
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import orvane_native as ov

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Runs inside gnubg's embedded Python: reads boards, writes each position's
# cubeless win chance for the side on roll (gnubg's board pair is (opponent,
# side on roll), each point counted from its owner's side, index 24 the bar).
GNUBG_SCRIPT = """
import json, os, gnubg
with open(os.environ["RACE_ERROR_IN"]) as f:
    job = json.load(f)
context = gnubg.evalcontext(0, job["plies"], 0, 1, 0.0)
cube = gnubg.cubeinfo(1, -1, 1, 0, (0, 0), 0, 0)
out = []
for board in job["boards"]:
    me, them = [0] * 25, [0] * 25
    for i in range(1, 25):
        if board[i] > 0:
            me[i - 1] = board[i]
        elif board[i] < 0:
            them[24 - i] = -board[i]
    me[24], them[24] = board[25], board[0]
    out.append(gnubg.evaluate((them, me), cube, context)[0])
with open(os.environ["RACE_ERROR_OUT"], "w") as f:
    json.dump(out, f)
"""


def random_race(rng):
    """A race before the roll, seen by the side on roll. Each side keeps its
    checkers within its first `reach` points (its own numbering), with a
    checker on the last of them; the two reaches add up to at most 24, so the
    sides have passed each other. A side all at home may have borne some off."""
    while True:
        reach = (rng.randint(4, 18), rng.randint(4, 18))
        if sum(reach) <= 24:
            break
    board = [0] * 26
    for side, r in enumerate(reach):
        n = 15 if r > 6 else rng.randint(4, 15)
        for point in [r] + [rng.randint(1, r) for _ in range(n - 1)]:
            if side == 0:
                board[point] += 1
            else:
                board[25 - point] -= 1
    return board


def gnubg_win_chances(boards, plies):
    gnubg = shutil.which("gnubg") or "/usr/games/gnubg"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "in.json").write_text(json.dumps({"boards": boards, "plies": plies}))
        (tmp / "job.py").write_text(GNUBG_SCRIPT)
        env = dict(os.environ, RACE_ERROR_IN=str(tmp / "in.json"), RACE_ERROR_OUT=str(tmp / "out.json"))
        subprocess.run([gnubg, "-t", "-q", "-p", str(tmp / "job.py")], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return json.loads((tmp / "out.json").read_text())


def races_from_play(example, n, seed):
    """The first race position of games that the example's networks play
    against themselves, before the roll, until there are n (games that end
    without a race give none)."""
    paths, _ = example.networks()
    rng = random.Random(seed)
    races = []
    while len(races) < n:
        played = example.races_in_play(paths, example.HIDDEN, n - len(races), rng)
        races += [game[0] for game in played if game]
    return races


def load_example():
    spec = importlib.util.spec_from_file_location("analyse_position", ROOT / "examples" / "analyse_position.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


def at_home(board):
    return all(board[p] <= 0 for p in range(7, 26)) and all(board[p] >= 0 for p in range(1, 19))


def report(label, errors, boards, reference):
    """Mean absolute error over all positions, over the contested ones (where
    gnubg gives the side on roll 10% to 90%) and over those where both sides
    have all their checkers at home (the bear-off database's)."""
    def mean_over(keep):
        chosen = [e for e, b, r in zip(errors, boards, reference) if keep(b, r)]
        return f"{statistics.fmean(chosen):.4f} over {len(chosen)}" if chosen else "none"
    worst = max(range(len(errors)), key=errors.__getitem__)
    print(f"{label}: mean abs error {statistics.fmean(errors):.4f}, median {statistics.median(errors):.4f}, "
          f"above 0.05 in {sum(e > 0.05 for e in errors)}, worst {errors[worst]:.3f} "
          f"({'%d vs %d pips' % ov.pip_counts(boards[worst])})")
    print(f"  contested (gnubg 10% to 90%): {mean_over(lambda b, r: 0.1 <= r <= 0.9)}; "
          f"both sides at home: {mean_over(lambda b, r: at_home(b))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=250, help="number of positions (default 250)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the positions (default 1)")
    parser.add_argument("--plies", type=int, nargs="+", default=[1], help="the example's depths (default 1)")
    parser.add_argument("--gnubg-plies", type=int, default=2, help="gnubg's depth, 0 = its static evaluation "
                        "(default 2)")
    parser.add_argument("--from-play", action="store_true", help="first races of played games, not random ones")
    parser.add_argument("--show", type=int, default=0, help="list this many of the worst positions")
    args = parser.parse_args()

    example = load_example()
    if args.from_play:
        boards = races_from_play(example, args.n, args.seed)
    else:
        rng = random.Random(args.seed)
        boards = [random_race(rng) for _ in range(args.n)]
    started = time.monotonic()
    reference = gnubg_win_chances(boards, args.gnubg_plies)
    print(f"{args.n} race positions ({'from play' if args.from_play else 'random'}, seed {args.seed}); "
          f"gnubg at {args.gnubg_plies} plies took {time.monotonic() - started:.0f} s")

    for plies in args.plies:
        started = time.monotonic()
        ours = example.race_win_chances(boards, plies)
        errors = [abs(a - b) for a, b in zip(ours, reference)]
        report(f"the example at {plies} ply ({time.monotonic() - started:.0f} s)", errors, boards, reference)
        for i in sorted(range(len(errors)), key=errors.__getitem__, reverse=True)[:args.show]:
            print(f"  {'%3d vs %3d' % ov.pip_counts(boards[i])}  gnubg {reference[i]:.3f}  example {ours[i]:.3f}"
                  f"  {boards[i]}")


if __name__ == "__main__":
    sys.exit(main())
