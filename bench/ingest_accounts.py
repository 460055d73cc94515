#!/usr/bin/python3
"""Many free accounts posting at once beside one light user, through the real server binary, on
127.0.0.1 only. Run by hand after a build (it is not a CTest test):

    /usr/bin/python3 bench/ingest_accounts.py SERVER_BINARY --case burst|bytes [--storage file|sqlite]
        [--accounts 300] [--seconds 60] [--stop-timeout 600]

The data goes to a temporary directory under $BENCH_DIR (default: the system's).

- burst: each account (registered as anyone can, with a run of its own) posts one batch of 2,000
  new series, all at once, sending it again after each 503's Retry-After until the time is over.
  Printed: the series acknowledged and not yet stored at their peak (sampled), the light user's
  answers and the seconds from each 200 to its last point being readable, how long the light
  user's deletion of a run of his own took (asked 10 s in), and SIGTERM's exit status and time;
  restarted on the same data, every acknowledged series must be stored.
- bytes: each account posts, again and again for the time, bodies of about 418 KB (2,000 metrics
  with 200-byte names), filling the bounds of bodies and of decoded batches. Printed: the light
  user's answers, his first batch apart.

Meanwhile the light user posts a batch of 10 points every 5 s and polls the metric route until
its last point reads back.
"""

import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ingest_turns import (Server, create_run, end_flood, last_step, light, login, post, register,  # noqa: E402
                          stored_heavy, watch)

SERIES = 2000


def burst_batch(run_id):
    return [["metric", run_id, 0, 1.7e9, "", {f"s{i}": float(i) for i in range(SERIES)}]]


def bytes_batch(run_id, n):
    # 2,000 names of 200 bytes: about 418 KB, as many series as the file store takes in a batch.
    return [["metric", run_id, n, 1.7e9, "", {f"{i:05d}{n:07d}".ljust(200, "x"): float(i) for i in range(SERIES)}]]


def account_burst(url, token, run_id, stop, acked):
    if post(requests.Session(), url, token, burst_batch(run_id), stop):
        acked.append(SERIES)


def account_bytes(url, token, run_id, stop, acked):
    session = requests.Session()
    n = 0
    while not stop.is_set():
        try:
            if post(session, url, token, bytes_batch(run_id, n), stop):
                acked.append(SERIES)
        except (RuntimeError, requests.RequestException):
            pass  # a body cut short (408) is sent again, as a client would
        n += 1


def delete_own_run(url, token, run_id, after, took):
    time.sleep(after)
    began = time.monotonic()
    r = requests.post(f"{url}/api/v1/runs/{run_id}/delete", headers={"authorization": f"Bearer {token}"}, timeout=1200)
    took.append((r.status_code, time.monotonic() - began))


def sample_backlog(work, storage, runs, acked, stop, peak):
    while not stop.wait(2.0):
        acknowledged = sum(sum(a) for a in acked)
        stored = stored_heavy(work, storage, runs)
        peak[0] = max(peak[0], acknowledged - stored)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--case", required=True, choices=["burst", "bytes"])
    ap.add_argument("--storage", default="file", choices=["file", "sqlite"])
    ap.add_argument("--accounts", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--stop-timeout", type=float, default=600.0, help="SIGKILL after this long past SIGTERM")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="ingest-accounts-", dir=os.environ.get("BENCH_DIR")) as work:
        server = Server(args.binary, args.storage, work)
        server.start()
        runs = []
        for a in range(args.accounts):
            token = register(server.url, f"heavy{a}")
            create_run(server.url, token, f"heavy{a}")
            runs.append((f"heavy{a}", token))
        light_token = register(server.url, "light")
        create_run(server.url, light_token, "light")
        create_run(server.url, light_token, "light-deleted")
        assert post(requests.Session(), server.url, light_token, [["metric", "light-deleted", 0, 1.7e9, "", {"x": 1.0}]],
                    threading.Event())

        stop, watch_stop, sample_stop = threading.Event(), threading.Event(), threading.Event()
        acked = [[] for _ in runs]
        sent, seen, answered, reads, deletion, peak = [], {}, [], [], [], [0]
        target = account_burst if args.case == "burst" else account_bytes
        threads = [threading.Thread(target=target, args=(server.url, token, run, stop, acked[k]))
                   for k, (run, token) in enumerate(runs)]
        threads.append(threading.Thread(target=light, args=(server.url, light_token, stop, sent, answered)))
        # Not waited for: behind a backlog of many minutes it is shown as still waiting.
        deleter = threading.Thread(target=delete_own_run, daemon=True,
                                   args=(server.url, light_token, "light-deleted", 10.0, deletion))
        watcher = threading.Thread(target=watch, args=(server.url, light_token, sent, seen, watch_stop, reads))
        sampler = threading.Thread(target=sample_backlog,
                                   args=(work, args.storage, [r for r, _ in runs], acked, sample_stop, peak))
        began = time.monotonic()
        for t in threads:
            t.start()
        if args.case == "burst":
            deleter.start()
        watcher.start()
        if args.case == "burst" and args.storage == "file":
            sampler.start()
        time.sleep(args.seconds)
        end = end_flood(stop, threads, sent, seen, watch_stop, watcher)
        sample_stop.set()
        if sampler.is_alive():
            sampler.join()
        acknowledged = sum(sum(a) for a in acked)
        latencies = [f"{seen[last] - at:.1f}" if last in seen else f">{end - at:.0f}" for last, at in sent]
        answers = ["/".join(str(status) for status, _ in a) + (f"@{a[-1][1]:.1f}" if a else "") for a in answered]
        print(f"case={args.case} storage={args.storage} accounts={args.accounts} for {end - began:.0f}s")
        print(f"light answers (status/...@seconds to the last): {' '.join(answers)}")
        print(f"light: seconds from 200 to readable: {' '.join(latencies)}")
        print(f"heavy: acknowledged {acknowledged} series"
              + (f", acknowledged and not stored at the peak sampled {peak[0]}" if args.case == "burst" else ""))
        if args.case == "burst":
            print("light's deletion of his own run (asked 10 s in): "
                  + (f"{deletion[0][0]} after {deletion[0][1]:.1f}s" if deletion else
                     f"no answer after {end - began - 10:.0f}s"))

        status, took = server.stop(timeout=args.stop_timeout)
        print(f"SIGTERM: exit status {status} after {took:.1f}s")
        if args.case != "burst" or status != 0:
            return
        server = Server(args.binary, args.storage, work)
        server.start()
        after = stored_heavy(work, args.storage, [r for r, _ in runs])
        light_after = last_step(requests.Session(), server.url, login(server.url, "light"))
        server.stop()
        print(f"after restart: heavy series stored {after} of {acknowledged} acknowledged; light last step "
              f"{light_after} of {sent[-1][0] if sent else -1}")


if __name__ == "__main__":
    main()
