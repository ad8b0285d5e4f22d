"""Saves replace a file whole or not at all: a full disk, a folder that cannot
take a new file, a missing folder or a process killed midway never cost the
file that was there."""
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile

import pytest

import orvane_native as ov

# Saves one object of each kind over `path`: a network of the shape below, or
# the bearoff database loaded from `source`.
SAVER = """
import os, resource, sys
import orvane_native as ov
kind, path, source, limit, privileges, repeat = sys.argv[1:7]
if int(limit):
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
if kind == "weights":
    objects = [ov.NeuralNetwork(10, 194, 0.1, seed) for seed in (1, 2)]
    save = lambda o: o.save_weights(path)
else:
    objects = [ov.BearoffDB()]
    assert objects[0].load(source)
    save = lambda o: o.save(path)
if privileges == "drop" and os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
print("ready", flush=True)
if repeat == "forever":
    i = 0
    while True:
        save(objects[i % len(objects)])
        i += 1
print(save(objects[0]), flush=True)
"""

WEIGHTS_BYTES = 12 + 4 * (10 * 195 + 5 * 11)  # 8032


@pytest.fixture(scope="module")
def bearoff_file(tmp_path_factory):
    db = ov.BearoffDB()
    db.generate()
    path = tmp_path_factory.mktemp("saves") / "bearoff.bin"
    assert db.save(str(path))
    return str(path)


def saver(kind, path, bearoff_file, limit=0, privileges="keep", repeat="once"):
    return [sys.executable, "-c", SAVER, kind, str(path), bearoff_file, str(limit), privileges, repeat]


def old_file(kind, folder, bearoff_file):
    """A good file of the kind, as an earlier save left it."""
    path = os.path.join(folder, "target")
    if kind == "weights":
        assert ov.NeuralNetwork(10, 194, 0.1, 3).save_weights(path)
        assert os.path.getsize(path) == WEIGHTS_BYTES
    else:
        shutil.copyfile(bearoff_file, path)
    with open(path, "rb") as f:
        return path, f.read()


def whole(kind, path):
    if kind == "weights":
        return os.path.getsize(path) == WEIGHTS_BYTES and ov.NeuralNetwork(10, 194).load_weights(path)
    return ov.BearoffDB().load(path)


@pytest.mark.parametrize("kind", ["weights", "bearoff"])
def test_a_full_disk_keeps_the_old_file(tmp_path, bearoff_file, kind):
    path, before = old_file(kind, str(tmp_path), bearoff_file)
    run = subprocess.run(saver(kind, path, bearoff_file, limit=4096), capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["ready", "False"], run.stderr
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["target"]


@pytest.mark.parametrize("kind", ["weights", "bearoff"])
def test_a_folder_that_takes_no_new_file_keeps_the_old_one(bearoff_file, kind):
    # Outside pytest's private temporary folder, so that an unprivileged child
    # can reach it; root writes anywhere, so the child gives up root first.
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        path, before = old_file(kind, folder, bearoff_file)
        os.chmod(path, 0o666)  # the file itself could be overwritten in place
        os.chmod(folder, 0o555)
        run = subprocess.run(saver(kind, path, bearoff_file, privileges="drop"), capture_output=True, text=True,
                             timeout=120)
        if "ready" not in run.stdout:
            pytest.skip(f"an unprivileged child cannot start: {run.stderr[-300:]}")
        assert run.stdout.split() == ["ready", "False"], run.stderr
        assert open(path, "rb").read() == before
        assert os.listdir(folder) == ["target"]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_a_missing_folder_creates_nothing(tmp_path, bearoff_file):
    db = ov.BearoffDB()
    assert db.load(bearoff_file)
    missing = tmp_path / "missing"
    assert ov.NeuralNetwork(3, 4).save_weights(str(missing / "net.weights")) is False
    assert db.save(str(missing / "bearoff.bin")) is False
    assert not missing.exists() and os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["weights", "bearoff"])
def test_a_save_killed_midway_leaves_a_whole_file_and_the_next_save_no_temporary(tmp_path, bearoff_file, kind):
    path, _ = old_file(kind, str(tmp_path), bearoff_file)
    delays = random.Random(13)
    killed = []
    for attempt in range(4):
        child = subprocess.Popen(saver(kind, path, bearoff_file, repeat="forever"), stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"ready\n"
            try:
                child.wait(timeout=delays.uniform(0.05, 0.25))  # saving all the while
            except subprocess.TimeoutExpired:
                pass
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
            killed.append(child.pid)
        assert whole(kind, path), attempt

    # Whatever the kills left, one more for certain and one of a writer killed
    # as the first process of another pid namespace; a temporary its writer
    # holds locked is a save in progress and stays.
    open(f"{path}.tmp.{killed[-1]}.999", "wb").close()
    open(f"{path}.tmp.1.999", "wb").close()
    live = f"target.tmp.{os.getpid()}.0"
    with open(os.path.join(tmp_path, live), "wb") as writing:
        fcntl.lockf(writing, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run = subprocess.run(saver(kind, path, bearoff_file), capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["ready", "True"], run.stderr
    assert sorted(os.listdir(tmp_path)) == ["target", live]
