"""Tiny random networks written by the engine, as weight-file fixtures."""
import orvane_native as ov


def write_net(directory, name, n_hidden, n_inputs, seed, eps=0.3):
    path = str(directory / f"{name}.weights")
    assert ov.NeuralNetwork(n_hidden, n_inputs, eps, seed).save_weights(path)
    return path


def write_nets(directory, inputs, seed0, n_hidden, eps=0.2):
    """One network per entry of `inputs`, seeded seed0, seed0 + 1, ..."""
    return [write_net(directory, f"net{seed0 + i}", n_hidden, n, seed0 + i, eps) for i, n in enumerate(inputs)]
