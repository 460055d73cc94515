#!/usr/bin/python3
"""One user's run listings at once, against the real server binary.

One user has 40 runs of 20,000 series each (their summaries written straight into the store: the
SQLite file, or the file store's summary files) and asks GET /api/v1/runs?limit=1000 from four
connections at once (about 76 MB of JSON an answer). Reported: the server's peak resident size
(VmHWM), its peak heap (the largest RssAnon seen, sampled every 10 ms), the answers by status, and
then the median time of a lone lister over several requests.

    /usr/bin/python3 bench/run_listing_crowd.py --server build-dev/server/vondrik-server --store sqlite

--server names the binary (another build measures the same way); --runs, --series, --listers and
--lone change the sizes. Only 127.0.0.1 is used.
"""

import argparse
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, binary, store, workdir):
        self.port = free_port()
        self.workdir = workdir
        self.db = workdir / "bench.db"
        self.data = workdir / "data"
        args = [binary, "--host", "127.0.0.1", "--port", str(self.port), "--database-url", str(self.db),
                "--data-dir", str(self.data), "--log-dir", str(workdir / "logs"),
                "--artifacts-dir", str(workdir / "artifacts"), "--frontend-dir", str(workdir / "frontend"),
                "--storage", store]
        env = dict(os.environ, NO_COLOR="1")
        env.pop("VONDRIK_LOG", None)
        self.proc = subprocess.Popen(args, cwd=workdir, stdout=open(workdir / "stdout.log", "wb"),
                                     stderr=open(workdir / "stderr.log", "wb"), stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + (workdir / "stderr.log").read_text())
            try:
                if self.request("GET", "/api/v1/version")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not answer")

    def request(self, method, path, body=None, token=None, timeout=600):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fill_summaries(server, store, run_ids, series):
    names = [(f"metric_{k:05d}", "train" if k % 2 else "validation") for k in range(series)]
    if store == "sqlite":
        con = sqlite3.connect(server.db, timeout=60)
        for run_id in run_ids:
            con.executemany(
                "INSERT OR REPLACE INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val, "
                "user_val) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
                ((run_id, key, context, 0.123456789 * k, 0.0123456789 * k, k * 1000, -1.5 * k, 2.5e10 + k)
                 for k, (key, context) in enumerate(names)))
            con.commit()
        con.close()
        return
    for run_id in run_ids:
        summary = server.data / "p" / run_id / "summary"
        summary.mkdir(parents=True, exist_ok=True)
        for k, (key, context) in enumerate(names):
            row = {"run_id": run_id, "key": key, "context": context, "last": 0.123456789 * k,
                   "best": 0.0123456789 * k, "best_step": k * 1000, "min_val": -1.5 * k, "max_val": 2.5e10 + k,
                   "user_val": None}
            (summary / f"{key}@{context}.json").write_text(json.dumps(row, separators=(",", ":")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--store", choices=["sqlite", "file"], default="sqlite")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--series", type=int, default=20_000)
    parser.add_argument("--listers", type=int, default=4)
    parser.add_argument("--lone", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="listing-crowd-") as tmp:
        workdir = Path(tmp)
        (workdir / "frontend").mkdir()
        (workdir / "frontend" / "index.html").write_text("<html></html>")
        server = Server(str(Path(args.server).resolve()), args.store, workdir)
        try:
            status, body = server.request("POST", "/api/v1/auth/register",
                                          {"username": "lister", "password": "lister-password-1"})
            assert status == 200, (status, body)
            token = json.loads(body)["token"]
            run_ids = []
            for i in range(args.runs):
                status, body = server.request("POST", "/api/v1/runs", {"project": "p", "config": {"lr": 0.1, "i": i}},
                                              token=token)
                assert status in (200, 201), (status, body)
                run_ids.append(json.loads(body)["run_id"])
            fill_summaries(server, args.store, run_ids, args.series)

            pid = server.proc.pid
            baseline_anon = status_kib(pid, "RssAnon")
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            peak_anon = [baseline_anon]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak_anon[0] = max(peak_anon[0], status_kib(pid, "RssAnon"))
                    time.sleep(0.01)

            sampler = threading.Thread(target=sample)
            sampler.start()
            barrier = threading.Barrier(args.listers)
            answers = [None] * args.listers

            def lister(i):
                barrier.wait()
                started = time.monotonic()
                status, body = server.request("GET", "/api/v1/runs?limit=1000", token=token)
                answers[i] = (status, len(body), time.monotonic() - started)

            threads = [threading.Thread(target=lister, args=(i,)) for i in range(args.listers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            done.set()
            sampler.join()
            hwm = status_kib(pid, "VmHWM")
            by_status = {}
            for status, _, _ in answers:
                by_status[status] = by_status.get(status, 0) + 1

            lone = []
            for _ in range(args.lone):
                started = time.monotonic()
                status, body = server.request("GET", "/api/v1/runs?limit=1000", token=token)
                lone.append(time.monotonic() - started)
                assert status == 200, status
            print(json.dumps({
                "store": args.store, "runs": args.runs, "series": args.series, "listers": args.listers,
                "heap_before_MiB": round(baseline_anon / 1024, 1),
                "peak_heap_MiB": round(peak_anon[0] / 1024, 1), "peak_rss_MiB": round(hwm / 1024, 1),
                "answers_by_status": by_status,
                "answer_MB": [round(n / 1e6, 1) for s, n, _ in answers if s == 200],
                "crowd_seconds": [round(t, 2) for _, _, t in answers],
                "lone_median_s": round(statistics.median(lone), 3), "lone_s": [round(t, 3) for t in lone],
            }))
        finally:
            server.stop()


if __name__ == "__main__":
    main()
