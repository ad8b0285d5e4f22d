import struct
import subprocess
import sys

import numpy as np
import pytest

import orvane_native as ov


def read_network(path):
    """Header and the two weight matrices of a weights file."""
    raw = open(path, "rb").read()
    n_hidden, n_inputs, n_out = struct.unpack("<3i", raw[:12])
    floats = np.frombuffer(raw, dtype="<f4", offset=12)
    split = n_hidden * (n_inputs + 1)
    hidden = floats[:split].reshape(n_hidden, n_inputs + 1)
    output = floats[split:split + n_out * (n_hidden + 1)].reshape(n_out, n_hidden + 1)
    return (n_hidden, n_inputs, n_out), hidden, output


def test_defaults_and_seeded_weights(tmp_path):
    net = ov.NeuralNetwork()
    assert (net.n_hidden(), net.n_inputs()) == (120, 196)
    paths = [tmp_path / name for name in ("a", "b", "c")]
    ov.NeuralNetwork(30, 50, 0.1, 7).save_weights(str(paths[0]))
    ov.NeuralNetwork(n_hidden=30, n_inputs=50, eps=0.1, seed=7).save_weights(str(paths[1]))
    ov.NeuralNetwork(30, 50, 0.1, 8).save_weights(str(paths[2]))
    assert paths[0].read_bytes() == paths[1].read_bytes()
    assert paths[0].read_bytes() != paths[2].read_bytes()


@pytest.mark.parametrize("args", [(0, 196), (120, 0), (-3, 10), (2**31 - 1, 2**31 - 1)])
def test_invalid_shapes_raise_value_error(args):
    with pytest.raises(ValueError):
        ov.NeuralNetwork(*args)


@pytest.mark.parametrize("args", [(120, 196, 0.1, -1), (120, 196, 0.1, 2**32), (1.5, 196)])
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        ov.NeuralNetwork(*args)


def test_weight_file_round_trip_and_layout(tmp_path):
    path = str(tmp_path / "net.weights")
    net = ov.NeuralNetwork(120, 196, 0.1, 3)
    assert net.save_weights(path)
    assert (tmp_path / "net.weights").stat().st_size == 12 + 4 * (120 * 197 + 5 * 121)
    assert read_network(path)[0] == (120, 196, 5)

    other = ov.NeuralNetwork(120, 196, 0.1, 99)
    assert other.load_weights(path)
    again = str(tmp_path / "again.weights")
    assert other.save_weights(again)
    assert open(again, "rb").read() == open(path, "rb").read()


def test_refused_loads_return_false_and_keep_weights(tmp_path):
    good = tmp_path / "good.weights"
    ov.NeuralNetwork(120, 196, 0.1, 3).save_weights(str(good))
    short = tmp_path / "short.weights"
    short.write_bytes(good.read_bytes()[:-4])
    for shape, path in [((80, 196), good), ((120, 244), good), ((120, 196), short),
                        ((120, 196), tmp_path / "missing.weights")]:
        net = ov.NeuralNetwork(*shape, 0.1, 5)
        before, after = tmp_path / "before", tmp_path / "after"
        net.save_weights(str(before))
        assert net.load_weights(str(path)) is False
        net.save_weights(str(after))
        assert before.read_bytes() == after.read_bytes()
    assert ov.NeuralNetwork(4, 4).save_weights(str(tmp_path / "no" / "dir.weights")) is False


def test_non_finite_weights_are_refused(tmp_path):
    good = tmp_path / "good.weights"
    ov.NeuralNetwork(6, 196, 0.1, 3).save_weights(str(good))
    raw = bytearray(good.read_bytes())
    floats = np.frombuffer(raw, dtype="<f4", offset=12)
    nan_file, inf_file = tmp_path / "nan.weights", tmp_path / "inf.weights"
    nan_file.write_bytes(raw[:12] + np.full(floats.size, np.nan, dtype="<f4").tobytes())
    one_inf = floats.copy()
    one_inf[len(one_inf) // 2] = np.inf
    inf_file.write_bytes(raw[:12] + one_inf.tobytes())
    for path in (nan_file, inf_file):
        net = ov.NeuralNetwork(6, 196, 0.1, 5)
        before, after = tmp_path / "before", tmp_path / "after"
        net.save_weights(str(before))
        assert net.load_weights(str(path)) is False
        net.save_weights(str(after))
        assert before.read_bytes() == after.read_bytes()
        with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
            ov.NNStrategy(str(path), 6, 196)


GROWTH = """
import resource, sys
import orvane_native as ov
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    eval(sys.argv[1])
except RuntimeError as e:
    print(str(e))
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("call, message", [
    ("ov.create_multipy_5nn('', '', '', '', '', 10**6, 10**6, 10**6, 10**6, 10**6)", "Failed to load purerace weights: "),
    ("ov.GamePlanPairStrategy([''] * 17, [10**6] * 17)", "Failed to load weights for purerace: "),
    ("ov.BackgameAwarePairStrategy([''] * 19, [10**6] * 19)", "Failed to load weights for index 0: "),
    ("ov.NNStrategy('', 10**6, 244)", "Failed to load weights from: "),
    ("ov.create_extended_from_tesauro('', 'x.weights', 10**6)", "Failed to load source weights: "),
    ("ov.create_extended_from_tesauro(sys.argv[2], '/missing/x.weights', 10**6)", "Failed to save extended weights: "),
], ids=["5nn", "pair", "backgame", "nn", "extended_source", "extended_target"])
def test_weight_files_are_checked_before_any_network_is_built(tmp_path, call, message):
    # A network of 10**6 hidden units takes about 1 GB: none may be built for a
    # file that cannot load into it.
    src = str(tmp_path / "src.weights")  # a whole (sparse) source file of that size
    with open(src, "wb") as f:
        f.write(struct.pack("<3i", 10**6, 196, 5))
        f.truncate(12 + 4 * (10**6 * 197 + 5 * (10**6 + 1)))
    run = subprocess.run([sys.executable, "-c", GROWTH, call, src], capture_output=True, text=True, timeout=300)
    lines = run.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith(message), run.stdout + run.stderr
    assert int(lines[1]) < 100  # MB


def test_compute_equity():
    eq = ov.NeuralNetwork.compute_equity
    cases = [([1, 0, 0, 0, 0], 1.0), ([0, 0, 0, 0, 0], -1.0), ([1, 1, 1, 0, 0], 3.0),
             ([2, 0, 0, 0, 0], 3.0), ([0.5, 0, 0, 0, 0], 0.0), ([0.1, 0, 0, 0, 0], -0.7999999970197678),
             ([0.6, 0.2, 0.05, 0.1, 0.01], 0.3400000501424074)]
    for probs, expected in cases:
        assert eq(probs) == expected
    for wrong in ([0.5] * 4, [0.5] * 6, ["a"] * 5):
        with pytest.raises(TypeError):
            eq(wrong)
    with pytest.raises(TypeError):
        eq(probs=[0, 0, 0, 0, 0])


def test_create_extended_from_tesauro(tmp_path):
    src = str(tmp_path / "src.weights")
    ov.NeuralNetwork(40, 196, 0.1, 11).save_weights(src)
    dst, dst2 = str(tmp_path / "dst.weights"), str(tmp_path / "dst2.weights")
    assert ov.create_extended_from_tesauro(src, dst, n_hidden=40, seed=5) is True
    assert ov.create_extended_from_tesauro(src, dst2, 40, 5) is True
    assert open(dst, "rb").read() == open(dst2, "rb").read()

    _, s_hidden, s_out = read_network(src)
    header, d_hidden, d_out = read_network(dst)
    assert header == (40, 244, 5)
    np.testing.assert_array_equal(d_out, s_out)
    np.testing.assert_array_equal(d_hidden[:, 0:98], s_hidden[:, 0:98])
    np.testing.assert_array_equal(d_hidden[:, 122:220], s_hidden[:, 98:196])
    np.testing.assert_array_equal(d_hidden[:, 244], s_hidden[:, 196])
    # The inputs only the wide layout has start small and random.
    fresh = np.concatenate([d_hidden[:, 98:122], d_hidden[:, 220:244]], axis=1)
    assert 0.005 < fresh.std() < 0.02

    with pytest.raises(RuntimeError, match="Failed to load source weights: " + src):
        ov.create_extended_from_tesauro(src, str(tmp_path / "x.weights"), n_hidden=120)
    bad_dst = str(tmp_path / "no" / "dir.weights")
    with pytest.raises(RuntimeError, match="Failed to save extended weights: " + bad_dst):
        ov.create_extended_from_tesauro(src, bad_dst, n_hidden=40)
