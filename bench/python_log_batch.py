#!/usr/bin/python3
"""Logging from Python through the `vondrik` module, next to bare SQLite inserts of the same rows.

Run by hand after a build (it is not a CTest test):

    /usr/bin/python3 bench/python_log_batch.py [build-dir]

One tracker logs 100 runs x 10 series x 1,000 steps through log_batch, in batches of 1,000
points (100 envelopes of 10 metrics each), and is released, which returns once the writer has
stored every point (summaries included). It prints
  - log_batch alone: decoding and queue hand-off on this thread, points/s (target >= 1,000,000);
  - end to end: from the first log_batch until the points are in SQLite, points/s;
  - bare inserts: build/bench/bench_raw_metric_insert, the same rows through one prepared
    statement, points/s; and the end-to-end rate as a share of it (target >= 70%);
  - small batches: a training loop's shape, 20,000 log_batch calls of one step of 10 metrics
    (one run) and the release, stored points/s against the bare insert of the same rows in
    10,000-row transactions with one summary upsert per series (target >= 0.6);
  - sample_hardware after the first call, in ms (target < 1 ms without a GPU library).
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import msgpack

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "build")
sys.path.insert(0, str(BUILD / "python"))
import vondrik  # noqa: E402

RUNS, SERIES, STEPS, STEPS_PER_BATCH = 100, 10, 1000, 100
POINTS = RUNS * SERIES * STEPS


def batches():
    out = []
    for run in range(RUNS):
        run_id = f"run-{run}"
        for first in range(0, STEPS, STEPS_PER_BATCH):
            out.append(msgpack.packb([
                ["metric", run_id, s, 1.7e9 + s, "", {f"train/m{m}": 1.0 / (1.0 + s + m) for m in range(SERIES)}]
                for s in range(first, first + STEPS_PER_BATCH)]))
    return out


def tracker_rates(db):
    packed = batches()
    tracker = vondrik.NativeTracker(db)
    for run in range(RUNS):
        tracker.create_run(f"run-{run}", "bench", f"run {run}")
    start = time.perf_counter()
    for body in packed:
        tracker.log_batch(body)
    handed_off = time.perf_counter()
    del tracker
    stored = time.perf_counter()
    with sqlite3.connect(db) as conn:
        count = conn.execute("SELECT COUNT(*) FROM metrics").fetchone()[0]
    if count != POINTS:
        raise SystemExit(f"expected {POINTS} stored points, found {count}")
    return POINTS / (handed_off - start), POINTS / (stored - start)


SMALL_STEPS, SMALL_SERIES = 20_000, 10


def small_batch_rate(db):
    packed = [msgpack.packb([["metric", "run-0", s, 1.7e9 + s, "",
                              {f"train/m{m}": 1.0 / (1.0 + s + m) for m in range(SMALL_SERIES)}]])
              for s in range(SMALL_STEPS)]
    tracker = vondrik.NativeTracker(db)
    tracker.create_run("run-0", "bench", "small batches")
    start = time.perf_counter()
    for body in packed:
        tracker.log_batch(body)
    del tracker
    stored = time.perf_counter()
    points = SMALL_STEPS * SMALL_SERIES
    with sqlite3.connect(db) as conn:
        count = conn.execute("SELECT COUNT(*) FROM metrics").fetchone()[0]
    if count != points:
        raise SystemExit(f"expected {points} stored points, found {count}")
    return points / (stored - start)


def log_batch_only_rate():
    # The hand-off alone, with the writer kept busy elsewhere: an in-memory database.
    packed = batches()
    tracker = vondrik.NativeTracker(":memory:")
    start = time.perf_counter()
    for body in packed:
        tracker.log_batch(body)
    rate = POINTS / (time.perf_counter() - start)
    del tracker
    return rate


def raw_rates():
    program = BUILD / "bench" / "bench_raw_metric_insert"
    out = subprocess.run([str(program), "--benchmark_format=json"], capture_output=True, text=True, check=True)
    return {b["name"].split("/")[0]: b["points/s"] for b in json.loads(out.stdout)["benchmarks"]}


def sample_ms():
    vondrik.sample_hardware()
    times = []
    for _ in range(200):
        start = time.perf_counter()
        vondrik.sample_hardware()
        times.append(time.perf_counter() - start)
    times.sort()
    return 1000 * times[len(times) // 2], 1000 * times[int(len(times) * 0.99)]


def main():
    with tempfile.TemporaryDirectory(prefix="vondrik-pybench-") as tmp:
        handoff, end_to_end = tracker_rates(os.path.join(tmp, "bench.db"))
        small = small_batch_rate(os.path.join(tmp, "small.db"))
    handoff_only = log_batch_only_rate()
    rates = raw_rates()
    raw, raw_small = rates["BM_RawInsertTrackerRows"], rates["BM_RawInsertSmallSteps"]
    median, p99 = sample_ms()
    print(f"log_batch hand-off (while the writer stores): {handoff:>12,.0f} points/s")
    print(f"log_batch hand-off (in-memory database):      {handoff_only:>12,.0f} points/s "
          f"({handoff_only / 1e6:.2f}x the 1,000,000 target)")
    print(f"end to end until stored in SQLite:            {end_to_end:>12,.0f} points/s")
    print(f"bare SQLite inserts of the same rows:         {raw:>12,.0f} points/s")
    print(f"end to end / bare inserts:                    {end_to_end / raw:>12.1%} (target 70%)")
    print(f"small batches, until stored in SQLite:        {small:>12,.0f} points/s")
    print(f"bare inserts, 10,000-row transactions:        {raw_small:>12,.0f} points/s")
    print(f"small batches / bare inserts:                 {small / raw_small:>12.2f} (target 0.6)")
    print(f"sample_hardware after the first call:         {median:.3f} ms median, {p99:.3f} ms p99 (target < 1 ms)")


if __name__ == "__main__":
    main()
