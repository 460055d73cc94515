#!/usr/bin/python3
"""A training script's logging on the file store next to SQLite, through the `vondrik` module.

Run by hand after a build (it is not a CTest test):

    /usr/bin/python3 bench/python_file_store.py [build-dir]

Each round opens a tracker on SQLite and one on the file store, in fresh directories, and on
each logs 1,000 steps of 3 metrics with one log_batch call per step, then releases the tracker,
which returns once its writer has stored every point and summary. It prints the seconds of each
and the file store's time as a multiple of SQLite's in the same round (target: within 10x).
"""

import sys
import tempfile
import time
from pathlib import Path

import msgpack

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "build")
sys.path.insert(0, str(BUILD / "python"))
import vondrik  # noqa: E402

STEPS, ROUNDS = 1000, 3
TARGET = 10.0


def steps():
    return [msgpack.packb([["metric", "r1", s, 1.7e9 + s, "",
                            {"train/loss": 1.0 / (1 + s), "train/acc": s / STEPS, "lr": 0.001}]])
            for s in range(STEPS)]


def seconds(storage, tmp):
    packed = steps()
    if storage == "file":
        tracker = vondrik.NativeTracker(str(Path(tmp) / "unused.db"), "file", str(Path(tmp) / "data"))
    else:
        tracker = vondrik.NativeTracker(str(Path(tmp) / "bench.db"))
    tracker.create_run("r1", "bench", "python")
    start = time.perf_counter()
    for body in packed:
        tracker.log_batch(body)
    del tracker  # returns once everything is stored
    return time.perf_counter() - start


def main():
    for round_ in range(1, ROUNDS + 1):
        with tempfile.TemporaryDirectory(prefix="vondrik-pyfile-") as a, \
                tempfile.TemporaryDirectory(prefix="vondrik-pyfile-") as b:
            sqlite_s = seconds("sqlite", a)
            file_s = seconds("file", b)
        print(f"round {round_}: sqlite {sqlite_s:.3f} s, file store {file_s:.3f} s: "
              f"{file_s / sqlite_s:.1f}x SQLite (target within {TARGET:.0f}x)")


if __name__ == "__main__":
    main()
