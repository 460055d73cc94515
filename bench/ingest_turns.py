#!/usr/bin/python3
"""One user's flood of many-series batches beside another user's small batches, through the real
server binary, on 127.0.0.1 only. Run by hand after a build (it is not a CTest test):

    /usr/bin/python3 bench/ingest_turns.py SERVER_BINARY [--storage file|sqlite] [--seconds 30]
        [--accounts 1] [--threads 4] [--kill]

The data goes to a temporary directory under $BENCH_DIR (default: the system's); on a tmpfs
(BENCH_DIR=/dev/shm) the file store's pace is the writer's, not the disk's syncs.

`--accounts` heavy users (free accounts, registered as anyone can), `--threads` threads each, post
batches of 2,000 new series (one point each) for `--seconds`; a 503 is sent again after its
Retry-After. Meanwhile a light user posts a batch of 10 points every 5 s and polls the metric
route until its last point reads back. Printed:

- for each light batch, its answers until the 200 and the seconds from its first post to the 200
  (target: every one 200 at once, within 5 s);
- for each light batch, the seconds from its 200 to its last point being readable (target: under
  10 s for every batch on a tmpfs); a batch still unread when the flood ends is shown as ">N";
- the heavy user's series acknowledged, and stored by the end of the flood, per second;
- the server is then sent SIGTERM with what is left, its exit status and how long it took to end;
  restarted on the same data, every acknowledged series of both users must be stored.
"""

import argparse
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack
import requests

SERIES = 2000
LIGHT_EVERY = 5.0
LIGHT_POINTS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, storage, work):
        self.work = Path(work)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        front = self.work / "frontend"
        (front / "assets").mkdir(parents=True, exist_ok=True)
        (front / "index.html").write_text("<!doctype html>")
        (front / "assets" / "app.js").write_text("")
        self.args = [str(Path(binary).resolve()), "--host", "127.0.0.1", "--port", str(self.port), "--storage", storage,
                     "--database-url", str(self.work / "vondrik.db"), "--data-dir", str(self.work / "data"),
                     "--log-dir", str(self.work / "logs"), "--artifacts-dir", str(self.work / "artifacts"),
                     "--frontend-dir", str(front)]
        self.proc = None

    def start(self):
        self.out = open(self.work / "stdout.log", "ab")
        self.proc = subprocess.Popen(self.args, cwd=self.work, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env={**os.environ, "NO_COLOR": "1"})
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit(f"server exited with {self.proc.returncode}")
            try:
                if requests.get(self.url + "/api/v1/version", timeout=2).status_code == 200:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.05)
        sys.exit("server did not start")

    def stop(self, timeout=600):
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.out.close()
        return status, time.monotonic() - began


def register(url, name):
    r = requests.post(url + "/api/v1/auth/register", json={"username": name, "password": "a-long-password-1"})
    assert r.status_code == 200, (r.status_code, r.text)
    return r.json()["token"]


def login(url, name):
    r = requests.post(url + "/api/v1/auth/login", json={"username": name, "password": "a-long-password-1"})
    assert r.status_code == 200, (r.status_code, r.text)
    return r.json()["token"]


def create_run(url, token, run_id):
    r = requests.post(url + "/api/v1/runs", headers={"authorization": f"Bearer {token}"},
                      json={"project": "bench-" + run_id, "run_id": run_id})
    assert r.status_code == 201, (r.status_code, r.text)


def post(session, url, token, batch, stop, answers=None):
    """Posts until acknowledged (True), honouring Retry-After, or gives up once `stop` is set;
    each answer's status and the seconds since the first post go to `answers`."""
    body = msgpack.packb(batch, use_bin_type=True)
    began = time.monotonic()
    while True:
        r = session.post(url + "/api/v1/ingest", data=body, timeout=120,
                         headers={"authorization": f"Bearer {token}", "content-type": "application/msgpack"})
        if answers is not None:
            answers.append((r.status_code, time.monotonic() - began))
        if r.status_code == 200:
            return True
        if r.status_code != 503:
            raise RuntimeError(f"ingest answered {r.status_code}: {r.text}")
        if stop.wait(float(r.headers.get("retry-after", "1"))):
            return False


def heavy(url, token, run_id, stop, acked):
    session = requests.Session()
    n = 0
    while not stop.is_set():
        batch = [["metric", run_id, 0, 1.7e9, "", {f"b{n}_s{i}": float(i) for i in range(SERIES)}]]
        if post(session, url, token, batch, stop):
            acked.append(n)
        n += 1


def light(url, token, stop, sent, answered):
    session = requests.Session()
    step = 0
    next_at = time.monotonic()
    while not stop.is_set():
        batch = [["metric", "light", step + i, 1.7e9, "", {"lat": float(i)}] for i in range(LIGHT_POINTS)]
        answers = []
        answered.append(answers)
        if post(session, url, token, batch, stop, answers):
            sent.append((step + LIGHT_POINTS - 1, time.monotonic()))
        step += LIGHT_POINTS
        next_at += LIGHT_EVERY
        stop.wait(max(0.0, next_at - time.monotonic()))


def last_step(session, url, token):
    r = session.get(url + "/api/v1/metrics", headers={"authorization": f"Bearer {token}"},
                    params={"run_id": "light", "key": "lat", "after_step": -1, "max_points": 10**6}, timeout=30)
    if r.status_code != 200 or not r.json():
        return -1
    return max((p["step"] for s in r.json() for p in s["points"]), default=-1)


def watch(url, token, sent, seen, stop, reads):
    """Records when each light batch's last point first reads back, and how long each read took."""
    session = requests.Session()
    while not stop.is_set():
        asked = time.monotonic()
        top = last_step(session, url, token)
        now = time.monotonic()
        reads.append(now - asked)
        for last, _ in list(sent):
            if last <= top and last not in seen:
                seen[last] = now
        stop.wait(0.05)


def end_flood(stop, threads, sent, seen, watch_stop, watcher):
    """Stops the flood; a light batch still unread is given a moment, then the watcher stops.
    Returns when."""
    stop.set()
    for t in threads:
        t.join()
    deadline = time.monotonic() + 10
    while len(seen) < len(sent) and time.monotonic() < deadline:
        time.sleep(0.1)
    watch_stop.set()
    watcher.join()
    return time.monotonic()


def stored_heavy(work, storage, runs):
    if storage == "file":
        total = 0
        for run in runs:
            d = Path(work) / "data" / ("bench-" + run) / run / "metrics"
            if d.is_dir():
                total += sum(1 for e in os.scandir(d) if e.name.endswith(".json"))
        return total
    con = sqlite3.connect(f"file:{Path(work) / 'vondrik.db'}?mode=ro", uri=True, timeout=60)
    try:
        return con.execute("SELECT COUNT(*) FROM metrics WHERE run_id LIKE 'heavy%'").fetchone()[0]
    finally:
        con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--storage", default="file", choices=["file", "sqlite"])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--threads", type=int, default=4, help="threads of each heavy user")
    ap.add_argument("--accounts", type=int, default=1, help="heavy users")
    ap.add_argument("--kill", action="store_true",
                    help="end the server with SIGKILL instead, without the check (a server whose backlog "
                         "would take many minutes to store)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="ingest-turns-", dir=os.environ.get("BENCH_DIR")) as work:
        server = Server(args.binary, args.storage, work)
        server.start()
        heavy_tokens = [register(server.url, f"heavy{a}") for a in range(args.accounts)]
        light_token = register(server.url, "light")
        runs = [(f"heavy{a}x{t}", token) for a, token in enumerate(heavy_tokens) for t in range(args.threads)]
        for run, token in runs:
            create_run(server.url, token, run)
        create_run(server.url, light_token, "light")

        stop = threading.Event()
        watch_stop = threading.Event()
        acked = [[] for _ in runs]
        sent, seen, answered, reads = [], {}, [], []
        threads = [threading.Thread(target=heavy, args=(server.url, token, run, stop, acked[k]))
                   for k, (run, token) in enumerate(runs)]
        threads.append(threading.Thread(target=light, args=(server.url, light_token, stop, sent, answered)))
        watcher = threading.Thread(target=watch, args=(server.url, light_token, sent, seen, watch_stop, reads))
        began = time.monotonic()
        for t in threads:
            t.start()
        watcher.start()
        time.sleep(args.seconds)
        # Rates over the flood's own time: requests still waiting then are answered after it.
        flood = time.monotonic() - began
        stored = stored_heavy(work, args.storage, [run for run, _ in runs])
        acked_in_flood = sum(len(a) for a in acked) * SERIES
        end = end_flood(stop, threads, sent, seen, watch_stop, watcher)
        latencies = [f"{seen[last] - at:.1f}" if last in seen else f">{end - at:.0f}" for last, at in sent]
        answers = ["/".join(str(status) for status, _ in a) + (f"@{a[-1][1]:.1f}" if a else "") for a in answered]
        slow = sum(1 for a in answered if a and (a[-1][0] != 200 or len(a) > 1 or a[-1][1] > 5.0))

        acknowledged = sum(len(a) for a in acked) * SERIES
        if args.kill:
            server.proc.kill()
            server.proc.wait()
            print(f"storage={args.storage} flood={flood:.0f}s accounts={args.accounts} threads={args.threads}")
            print(f"light answers (status/...@seconds to the last): {' '.join(answers)}; not 200 within 5 s: {slow}")
            print(f"light batches: {len(sent)}, seconds from 200 to readable: {' '.join(latencies)}")
            print(f"light reads: {len(reads)}, the slowest took {max(reads, default=0):.1f}s")
            print(f"heavy: acknowledged {acked_in_flood} series during the flood ({acked_in_flood / flood:.0f}/s), "
                  f"{acknowledged} in all; stored by the flood's end {stored} ({stored / flood:.0f}/s)")
            return
        status, took = server.stop()
        server = Server(args.binary, args.storage, work)
        server.start()
        after = stored_heavy(work, args.storage, [run for run, _ in runs])
        light_after = last_step(requests.Session(), server.url, login(server.url, "light"))
        server.stop()

        print(f"storage={args.storage} flood={flood:.0f}s accounts={args.accounts} threads={args.threads}")
        print(f"light answers (status/...@seconds to the last): {' '.join(answers)}; not 200 within 5 s: {slow}")
        print(f"light batches: {len(sent)}, seconds from 200 to readable: {' '.join(latencies)}")
        print(f"light reads: {len(reads)}, the slowest took {max(reads, default=0):.1f}s")
        print(f"heavy: acknowledged {acked_in_flood} series during the flood ({acked_in_flood / flood:.0f}/s), "
              f"{acknowledged} in all; stored by the flood's end {stored} ({stored / flood:.0f}/s)")
        print(f"SIGTERM: exit status {status} after {took:.1f}s; after restart heavy series stored {after} "
              f"of {acknowledged} acknowledged; light last step {light_after} "
              f"of {sent[-1][0] if sent else -1}")
        ok = after >= acknowledged and (not sent or light_after >= sent[-1][0]) and status == 0
        print("every acknowledged point stored" if ok else "ACKNOWLEDGED POINTS MISSING")


if __name__ == "__main__":
    main()
