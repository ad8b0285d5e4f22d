"""Shows what the engine can tell about a position from Python."""
import orvane_native as ov

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def describe_play(before, after):
    """Lists the points that changed, as point: before -> after."""
    changes = [f"{i}: {before[i]}->{after[i]}" for i in range(26) if before[i] != after[i]]
    return ", ".join(changes)


def main():
    print(ov.__doc__)
    board = list(START)
    player, opponent = ov.pip_counts(board)
    print(f"Opening position: pips {player} vs {opponent}, "
          f"{ov.classify_position(board)}, game plan {ov.classify_game_plan(board)}")
    for die1, die2 in [(3, 1), (6, 5), (4, 4)]:
        plays = ov.possible_moves(board, die1, die2)
        print(f"\nRoll {die1}-{die2}: {len(plays)} legal plays")
        for play in plays[:6]:
            print("   ", describe_play(board, play))
        if len(plays) > 6:
            print(f"    ... and {len(plays) - 6} more")
    print("\nMatch winning chances 3-away/5-away:", round(ov.get_met(3, 5), 5))

    probs = [0.70, 0.20, 0.01, 0.05, 0.002]
    decision = ov.cube_decision_1ply(probs)
    print(f"Money cube at 1 ply for probabilities {probs}: "
          f"no double {decision.equity_nd:.3f}, double/take {decision.equity_dt:.3f}, "
          f"double/pass {decision.equity_dp:.3f} -> "
          f"{'double' if decision.should_double else 'no double'}, "
          f"{'take' if decision.should_take else 'pass'}")

    stats = ov.play_games_pubeval(2000, seed=1, weights1=ov.PubEvalWeights.TESAURO,
                                  weights2=ov.PubEvalWeights.LISTNET)
    print(f"PubEval TESAURO vs LISTNET over {stats.n_games} games: "
          f"{stats.avg_ppg():+.3f} points per game for TESAURO")

    db = ov.BearoffDB()
    db.generate()
    race = [0, 2, 2, 1, 0, 0, 0] + [0] * 12 + [0, 0, 0, -1, -2, -2, 0]
    print("Exact bear-off race, player on roll:",
          [round(p, 4) for p in db.lookup_probs(race)])

    # An untrained network, only to show the evaluation call.
    strategy = ov.NNStrategy(ov.NeuralNetwork(n_hidden=16, n_inputs=196, eps=0.1, seed=7))
    play = ov.possible_moves(board, 3, 1)[0]
    print("Random 196-input network on the first 3-1 play:", strategy.evaluate_board(play, board))


if __name__ == "__main__":
    main()
