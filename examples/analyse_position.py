"""A tour of the engine from Python: moves, features, cube arithmetic, games,
the bearoff database, TD training and an N-ply search with the trained network."""
import os
import tempfile

import orvane_native as ov

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def describe_play(before, after):
    """Lists the points that changed, as point: before -> after."""
    return ", ".join(f"{i}: {before[i]}->{after[i]}" for i in range(26) if before[i] != after[i])


def show_moves(board):
    player, opponent = ov.pip_counts(board)
    print(f"Opening position: pips {player} vs {opponent}, "
          f"{ov.classify_position(board)}, game plan {ov.classify_game_plan(board)}")
    for die1, die2 in [(3, 1), (6, 5), (4, 4)]:
        plays = ov.possible_moves(board, die1, die2)
        print(f"Roll {die1}-{die2}: {len(plays)} legal plays")
        for play in plays[:4]:
            print("   ", describe_play(board, play))
        if len(plays) > 4:
            print(f"    ... and {len(plays) - 4} more")


def show_cube():
    print("\nMatch winning chances 3-away/5-away:", round(ov.get_met(3, 5), 5))
    probs = [0.70, 0.20, 0.01, 0.05, 0.002]
    d = ov.cube_decision_1ply(probs)
    print(f"Money cube at 1 ply for {probs}: no double {d.equity_nd:.3f}, "
          f"double/take {d.equity_dt:.3f}, double/pass {d.equity_dp:.3f} -> "
          f"{'double' if d.should_double else 'no double'}, {'take' if d.should_take else 'pass'}")


def show_games_and_bearoff():
    stats = ov.play_games_pubeval(2000, seed=1, weights1=ov.PubEvalWeights.TESAURO,
                                  weights2=ov.PubEvalWeights.LISTNET)
    print(f"\nPubEval TESAURO vs LISTNET, {stats.n_games} games: "
          f"{stats.avg_ppg():+.3f} points per game for TESAURO")
    db = ov.BearoffDB()
    db.generate()
    race = [0, 2, 2, 1, 0, 0, 0] + [0] * 12 + [0, 0, 0, -1, -2, -2, 0]
    print("Exact bear-off race, player on roll:", [round(p, 4) for p in db.lookup_probs(race)])


def train_and_search(board, models_dir):
    print("\nTD self-play training of a small 196-input network:")
    ov.td_train(n_games=10000, n_hidden=40, benchmark_interval=5000, model_name="tour",
                models_dir=models_dir)
    weights = os.path.join(models_dir, "tour.weights")
    stats = ov.play_games_nn_vs_pubeval(weights, n_hidden=40, n_games=400, seed=7)
    print(f"Trained network vs PubEval, {stats.n_games} games: {stats.avg_ppg():+.3f} points per game")
    search = ov.create_multipy_nn(weights, n_hidden=40, n_plies=2)
    play = ov.possible_moves(board, 3, 1)
    best = search.best_move_index(play, board)
    print("2-ply choice for 3-1:", describe_play(board, play[best]))
    result = search.evaluate_board(play[best], board)
    print("2-ply evaluation of that play:", [round(p, 3) for p in result["probs"]],
          f"equity {result['equity']:+.3f}")


def main():
    print(ov.__doc__)
    board = list(START)
    show_moves(board)
    show_cube()
    show_games_and_bearoff()
    with tempfile.TemporaryDirectory() as models_dir:
        train_and_search(board, models_dir)


if __name__ == "__main__":
    main()
