#!/usr/bin/python3
"""A training script's logging on the file store next to SQLite, through the `vondrik` module.

Run by hand after a build (it is not a CTest test):

    /usr/bin/python3 bench/python_file_store.py [build-dir]

Each round opens a tracker on SQLite and one on the file store, in fresh directories, and on
each logs 1,000 steps of 3 metrics with one log_batch call per step, then releases the tracker,
which returns once its writer has stored every point and summary. It prints the seconds of each
and the file store's time as a multiple of SQLite's in the same round (target: within 10x).

Then, each in a process of its own, a tracker on the file store logs 10,000 steps of 50 metrics
and one logs 10,000 steps of 300 metrics, one log_batch call per step, and is released. It
prints each one's peak resident size and the second's as a multiple of the first's (target:
within 2x), after checking that every point was stored and no warning was given.
"""

import json
import resource
import subprocess
import sys
import warnings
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


MEMORY_STEPS = 10_000


def log_many_series(series, tmp):
    """In a process of its own: logs, releases, checks every point; prints the peak RSS in KiB."""
    warnings.simplefilter("error")
    data = Path(tmp) / "data"
    tracker = vondrik.NativeTracker(str(Path(tmp) / "unused.db"), "file", str(data))
    tracker.create_run("r1", "bench", "many series")
    names = [f"train/m{m}" for m in range(series)]
    for s in range(MEMORY_STEPS):
        tracker.log_batch(msgpack.packb([["metric", "r1", s, 1.7e9 + s, "",
                                          {name: 1.0 / (1 + s + m) for m, name in enumerate(names)}]]))
    del tracker
    files = list(data.glob("*/r1/metrics/*.json"))
    stored = sum(len(json.loads(f.read_text())) for f in files)
    if len(files) != series or stored != series * MEMORY_STEPS:
        raise SystemExit(f"{series} series: expected {series * MEMORY_STEPS} points, found {stored}")
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def peak_kib(series):
    with tempfile.TemporaryDirectory(prefix="vondrik-pyfile-mem-") as tmp:
        out = subprocess.run([sys.executable, __file__, str(BUILD), "--series", str(series), tmp],
                             capture_output=True, text=True)
        if out.returncode != 0 or out.stderr.strip():
            raise SystemExit(f"{series} series failed:\n{out.stdout}{out.stderr}")
        return int(out.stdout.split()[-1])


def main():
    if "--series" in sys.argv:
        at = sys.argv.index("--series")
        log_many_series(int(sys.argv[at + 1]), sys.argv[at + 2])
        return
    for round_ in range(1, ROUNDS + 1):
        with tempfile.TemporaryDirectory(prefix="vondrik-pyfile-") as a, \
                tempfile.TemporaryDirectory(prefix="vondrik-pyfile-") as b:
            sqlite_s = seconds("sqlite", a)
            file_s = seconds("file", b)
        print(f"round {round_}: sqlite {sqlite_s:.3f} s, file store {file_s:.3f} s: "
              f"{file_s / sqlite_s:.1f}x SQLite (target within {TARGET:.0f}x)")
    start = time.perf_counter()
    few = peak_kib(50)
    few_s = time.perf_counter() - start
    start = time.perf_counter()
    many = peak_kib(300)
    many_s = time.perf_counter() - start
    print(f"file store, 10,000 steps: 50 series peak {few / 1024:.0f} MiB ({few_s:.1f} s), "
          f"300 series peak {many / 1024:.0f} MiB ({many_s:.1f} s): {many / few:.2f}x (target within 2x)")


if __name__ == "__main__":
    main()
