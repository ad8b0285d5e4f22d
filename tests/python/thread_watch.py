"""How many threads a call starts."""
import os
import threading

import pytest


def threads_added(call):
    """Runs `call` (which must release the interpreter lock) and returns how
    many threads the process held beyond those it had before, at the most,
    with the call's result."""
    if not os.path.isdir("/proc/self/task"):
        pytest.skip("needs /proc to count threads")
    baseline = len(os.listdir("/proc/self/task"))
    peak, done = [baseline], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        result = call()
    finally:
        done.set()
        watcher.join()
    return peak[0] - baseline, result


def thread_allowance():
    """What a capped call may add: its own threads, the worker pool, slack."""
    return 5 * (os.cpu_count() or 1) + 4
