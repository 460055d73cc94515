"""Metric ingestion over HTTP, metric queries, histograms and the live event stream, end to end.

Users, API tokens and runs are written straight into the server's SQLite file and share links are
made through the share endpoint; batches are real MessagePack built with msgpack.
"""

import socket
import sqlite3
import threading
import time

import msgpack
import pytest
import requests

from conftest import wait_for

ALICE = "tok-alice-metrics"
BOB = "tok-bob-metrics"
ADMIN = "tok-admin-metrics"


def seed(srv):
    db = sqlite3.connect(srv.db_path, timeout=10)
    with db:
        now = time.time()
        admin_id = db.execute("SELECT id FROM vondrik_users WHERE username='admin'").fetchone()[0]
        ids = {}
        for name in ("alice", "bob"):
            cur = db.execute("INSERT INTO vondrik_users (username, password, role, created_at) "
                             "VALUES (?, 'x', 'experimenter', ?)", (name, now))
            ids[name] = cur.lastrowid
        for token, uid in ((ALICE, ids["alice"]), (BOB, ids["bob"]), (ADMIN, admin_id)):
            db.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 't', ?)",
                       (token, uid, now))
        for run_id, owner in (("ra", ids["alice"]), ("ra2", ids["alice"]), ("rb", ids["bob"]),
                              ("rshare", ids["bob"])):
            db.execute("INSERT INTO runs (run_id, project, state, created_at, owner_id) "
                       "VALUES (?, ?, 'running', ?, ?)", (run_id, "proj-" + owner.__str__(), now, owner))
    db.close()


def add_share(srv, run_id, expires_in_days=None):
    """A share link of the run, made by the administrator through the share endpoint."""
    return srv.create_share(ADMIN, "run", run_id, expires_in_days)


@pytest.fixture(scope="module")
def srv(server):
    seed(server)
    return server


def envelope(run_id, step, payload, kind="metric", wall_time=None, as_map=False):
    wall = float(wall_time if wall_time is not None else 1_700_000_000 + step)
    if as_map:
        return {"kind": kind, "run_id": run_id, "step": step, "wall_time": wall, "context": "", "payload": payload}
    return [kind, run_id, step, wall, "", payload]


def pack(envelopes):
    return msgpack.packb(envelopes, use_bin_type=True)


def ingest(srv, body, token=ALICE):
    return srv.post("/api/v1/ingest", token=token, data=body,
                    headers={"content-type": "application/msgpack"})


def stored_points(srv, run_id, key, token=ALICE, **params):
    # after_step bypasses the answer cache, so every poll sees storage.
    r = srv.get("/api/v1/metrics", token=token,
                params={"run_id": run_id, "key": key, "after_step": -(2**63), "max_points": 10**6, **params})
    assert r.status_code == 200, r.text
    return r.json()


def test_ingested_rows_come_back_from_both_queries(srv):
    values = [((i * 7919) % 1000) / 8.0 for i in range(1000)]
    batch = [envelope("ra", i, {"train/loss": values[i], "train/acc": i, "lr": 0.5}) for i in range(1000)]
    assert ingest(srv, pack(batch)).status_code == 200

    series = wait_for(lambda: stored_points(srv, "ra", "loss"),
                      lambda s: s and len(s[0]["points"]) == 1000)
    assert len(series) == 1
    assert series[0]["context"] == "train" and series[0]["key"] == "loss"
    pts = series[0]["points"]
    assert [p["idx"] for p in pts] == list(range(1000))
    assert [p["step"] for p in pts] == list(range(1000))
    assert [p["value"] for p in pts] == values
    assert [p["wall_time"] for p in pts] == [1_700_000_000.0 + i for i in range(1000)]

    # Default max_points 1000 keeps every point; a smaller one keeps the ends.
    whole = srv.get("/api/v1/metrics", token=ALICE, params={"run_id": "ra", "key": "loss"})
    assert whole.status_code == 200 and whole.headers["content-type"] == "application/json"
    assert whole.json() == series
    thin = srv.get("/api/v1/metrics", token=ALICE, params={"run_id": "ra", "key": "loss", "max_points": 50}).json()
    assert len(thin[0]["points"]) == 50
    assert thin[0]["points"][0]["step"] == 0 and thin[0]["points"][-1]["step"] == 999
    # Integers logged as values come back as floats; steps as integers.
    acc = srv.get("/api/v1/metrics", token=ALICE, params={"run_id": "ra", "context": "train", "key": "acc"})
    assert '"step":7,"value":7.0,' in acc.text
    keys = {(s["key"], s["context"]) for s in srv.get("/api/v1/metrics", token=ALICE,
                                                      params={"run_id": "ra"}).json()}
    assert keys == {("loss", "train"), ("acc", "train"), ("lr", "")}

    body = {"queries": [
        {"run_id": "ra", "key": "loss", "context": "train", "max_points": 1000},
        {"run_id": "ra", "key": "loss", "context": "train", "max_points": 3, "after_step": 996},
        {"run_id": "ra", "key": "lr", "ema_alpha": 0.5, "max_points": 2},
    ]}
    r = srv.post("/api/v1/metrics:batch-query", token=ALICE, json=body)
    assert r.status_code == 200, r.text
    full, tail, lr = r.json()
    assert list(full) == ["context", "key", "points", "run_id"]
    assert full["run_id"] == "ra" and full["points"] == pts
    assert [p["step"] for p in tail["points"]] == [997, 998, 999]
    assert lr["context"] is None and lr["key"] == "lr"
    assert [p["value"] for p in lr["points"]] == [0.5, 0.5]


def test_batch_query_smooths_with_the_moving_average(srv):
    batch = [envelope("ra2", i, {"s": v}) for i, v in enumerate([0, 10, 10])]
    assert ingest(srv, pack(batch)).status_code == 200
    wait_for(lambda: stored_points(srv, "ra2", "s"), lambda s: s and len(s[0]["points"]) == 3)
    r = srv.post("/api/v1/metrics:batch-query", token=ALICE,
                 json={"queries": [{"run_id": "ra2", "key": "s", "ema_alpha": 0.5}]})
    assert [p["value"] for p in r.json()[0]["points"]] == [0.0, 5.0, 7.5]


def test_summaries_appear_in_the_run_listing(srv):
    batch = [envelope("ra2", i, {"val/loss": v}) for i, v in enumerate([3.0, 1.0, 2.0])]
    assert ingest(srv, pack(batch)).status_code == 200
    wait_for(lambda: stored_points(srv, "ra2", "loss"), lambda s: s and len(s[0]["points"]) == 3)

    def summary():
        r = srv.get("/api/v1/runs", token=ALICE)
        assert r.status_code == 200, r.text
        runs = {run["run_id"]: run for run in r.json()}
        return runs["ra2"]["summary"].get("loss/val")

    got = wait_for(summary, lambda s: s is not None and s["last"] == 2.0)
    assert got == {"best": 1.0, "best_step": 1, "last": 2.0, "max": 3.0, "min": 1.0}


def test_histograms_read_back_exactly(srv):
    payload = {"layer1/weights": 0, "min": -1.5, "max": 2.25, "num": 7, "sum": 3.5, "sum_squares": 9.125,
               "bucket_limits": [-1.0, 0.0, 1.0, 2.5], "bucket_counts": [1, 3, 3, 7]}
    batch = [envelope("ra", 5, payload, kind="histogram", wall_time=1234.5),
             envelope("ra", 6, {"bias": 0, "bucket_counts": [5, 2, 4]}, kind="histogram", as_map=True),
             # Counts that add up to num while the last one does not are per bucket.
             envelope("ra", 7, {"bias": 0, "num": 4, "bucket_counts": [2, 2]}, kind="histogram")]
    assert ingest(srv, pack(batch)).status_code == 200

    def fetch(**params):
        r = srv.get("/api/v1/runs/ra/histograms", token=ALICE, params=params)
        assert r.status_code == 200, r.text
        return r.json()

    rows = wait_for(fetch, lambda rows: len(rows) == 3)
    assert rows[0] == {"run_id": "ra", "step": 5, "wall_time": 1234.5, "key": "weights", "context": "layer1",
                       "bucket_limits": [-1.0, 0.0, 1.0, 2.5], "bucket_counts": [1, 2, 0, 4],
                       "min": -1.5, "max": 2.25, "num": 7, "sum": 3.5, "sum_squares": 9.125}
    assert rows[1]["key"] == "bias" and rows[1]["bucket_counts"] == [5, 2, 4] and rows[1]["num"] == 0
    assert rows[2]["bucket_counts"] == [2, 2] and rows[2]["num"] == 4
    assert fetch(key="weights") == rows[:1]
    assert fetch(key="weights", context="") == []
    assert fetch(key="bias", context="") == rows[1:]
    assert srv.get("/api/v1/runs/rb/histograms", token=BOB).json() == []
    assert srv.get("/api/v1/runs/ra/histograms", token=ALICE, params="key=a&key=b").status_code == 400
    assert srv.get("/api/v1/runs/ra/histograms", token=BOB).status_code == 403
    assert srv.get("/api/v1/runs/nope/histograms").status_code == 404


def test_ingest_refusals(srv):
    good = pack([envelope("ra", 1, {"x": 1.0})])
    cases = [
        ("no token", good, None, 401),
        ("unknown token", good, "nope", 401),
        ("too large, even without token", b"\x90" + b"\0" * 2_097_152, None, 413),
        ("empty body", b"", ALICE, 400),
        ("a map", msgpack.packb({"a": 1}), ALICE, 400),
        ("one envelope, no array", msgpack.packb(envelope("ra", 1, {"x": 1.0})), ALICE, 400),
        ("truncated", good[:-2], ALICE, 400),
        ("another user's run", pack([envelope("ra", 1, {"refused": 1.0}), envelope("rb", 1, {"refused": 1.0})]),
         ALICE, 403),
    ]
    for name, body, token, status in cases:
        r = ingest(srv, body, token=token)
        assert r.status_code == status, name
        if status != 413:  # the HTTP layer explains its own refusal
            assert r.content == b"", name
    assert ingest(srv, pack([])).status_code == 200
    assert ingest(srv, good + b"trailing bytes").status_code == 200
    assert ingest(srv, pack([envelope("brand-new-run", 1, {"x": 1.0})])).status_code == 200
    assert ingest(srv, pack([envelope("rb", 2, {"by_admin": 1.0})]), token=ADMIN).status_code == 200
    wait_for(lambda: stored_points(srv, "rb", "by_admin", token=BOB), lambda s: bool(s))
    # Nothing of the refused batch reached Alice's run either (batches are stored in order).
    assert stored_points(srv, "ra", "refused") == []


def test_server_survives_malformed_and_truncated_bodies(srv):
    body = pack([envelope("ra", i, {"train/loss": i / 3, "nested": {"a": [1, 2, {"b": None}]}}) for i in range(20)])
    statuses = set()
    for cut in range(0, len(body), 7):
        statuses.add(ingest(srv, body[:cut]).status_code)
    assert statuses == {400}
    for junk in (b"\xc1", b"\xdd\xff\xff\xff\xff", b"\x91" * 5000, b"\xdc\xff\xff" + b"\xc0" * 10,
                 bytes(range(256)), b"\x96\xa6metric"):
        assert ingest(srv, junk).status_code == 400
    # A connection that promises more body than it sends and then goes away.
    with socket.create_connection((srv.host, srv.port), timeout=5) as s:
        s.sendall(b"POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nauthorization: Bearer " + ALICE.encode() +
                  b"\r\ncontent-length: 5000\r\n\r\n" + body[:100])
    assert srv.proc.poll() is None
    assert srv.get("/api/v1/version").status_code == 200
    assert ingest(srv, pack([envelope("ra", 1, {"after": 1.0})])).status_code == 200


@pytest.fixture(scope="module")
def two_points(srv):
    """Run ra holds at least two points of the series loss."""
    assert ingest(srv, pack([envelope("ra", s, {"train/loss": 1.0 + s}) for s in (0, 1)])).status_code == 200
    wait_for(lambda: stored_points(srv, "ra", "loss"), lambda s: s and len(s[0]["points"]) >= 2)


@pytest.mark.parametrize("params,status", [
    ({"run_id": "ra", "max_points": 1}, 400),
    ({"run_id": "ra", "max_points": 0}, 400),
    ({"run_id": "ra", "max_points": 1844674407370955162}, 400),
    ({"run_id": "ra", "max_points": 18446744073709551616}, 400),
    ({"run_id": "ra", "max_points": -1}, 400),
    ({"run_id": "ra", "after_step": "x"}, 400),
    ({"key": "loss"}, 400),
    ({"run_id": "nope"}, 404),
    ({"run_id": "rb"}, 403),
    ({"run_id": "ra", "max_points": 1844674407370955161}, 200),
    ({"run_id": "ra", "ema_alpha": 0.3}, 200),
])
def test_single_query_parameters(srv, two_points, params, status):
    r = srv.get("/api/v1/metrics", token=ALICE, params={"key": "loss", **params})
    assert r.status_code == status
    if status == 400 and "max_points" in params and params["max_points"] in (0, 1):
        assert r.content == b""


def test_batch_query_refusals(srv, two_points):
    post = lambda body, token=ALICE, **kw: srv.post("/api/v1/metrics:batch-query", token=token, json=body, **kw)
    assert post({"queries": []}, token=None).json() == []
    assert post({"queries": [{"run_id": "ra"}, {"run_id": "nope"}]}).status_code == 404
    assert post({"queries": [{"run_id": "ra"}, {"run_id": "rb"}]}).status_code == 403
    assert post({"queries": [{"run_id": "ra"}]}, token=None).status_code == 401
    for max_points in (0, 1):
        assert post({"queries": [{"run_id": "ra", "key": "loss", "max_points": max_points}]}).status_code == 400
    assert post({"queries": [{"run_id": "ra", "key": "no-such-key", "max_points": 0}]}).json()[0]["points"] == []
    assert post({"queries": [{"key": "loss"}]}).status_code == 422
    assert srv.post("/api/v1/metrics:batch-query", token=ALICE, data="{}").status_code == 415


def test_share_tokens_open_reads_without_an_account(srv):
    live = add_share(srv, "rshare")
    old = add_share(srv, "rshare", expires_in_days=0)
    assert ingest(srv, pack([envelope("rshare", 1, {"m": 2.0})]), token=BOB).status_code == 200
    wait_for(lambda: stored_points(srv, "rshare", "m", token=BOB), lambda s: bool(s))
    ok = srv.get("/api/v1/metrics", params={"run_id": "rshare", "token": live})
    assert ok.status_code == 200 and ok.json()[0]["points"][0]["value"] == 2.0
    assert srv.get("/api/v1/metrics", params={"run_id": "rshare", "token": old}).status_code == 401
    assert srv.get("/api/v1/metrics", token=ALICE, params={"run_id": "rshare", "token": old}).status_code == 403
    assert srv.get("/api/v1/metrics", params={"run_id": "ra", "token": live}).status_code == 401
    r = srv.post(f"/api/v1/metrics:batch-query?token={live}", json={"queries": [{"run_id": "rshare"}]})
    assert r.status_code == 200 and r.json()[0]["points"][0]["value"] == 2.0
    assert srv.get("/api/v1/runs/rshare/histograms", params={"token": live}).json() == []
    with srv.session.get(srv.url("/api/v1/runs/rshare/stream"), params={"token": live},
                         stream=True, timeout=10) as r:
        assert r.status_code == 200


class EventReader:
    """A real client on the stream: collects frames on a thread until closed."""

    def __init__(self, srv, run_id, token=ALICE, share=None):
        self.response = requests.get(srv.url(f"/api/v1/runs/{run_id}/stream"), stream=True, timeout=60,
                                     headers={"authorization": f"Bearer {token}"} if token else {},
                                     params={"token": share} if share else {})
        self.status = self.response.status_code
        self.headers = self.response.headers
        self.frames = []
        self.times = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        if self.status == 200:
            self.thread.start()

    def _read(self):
        buffer = b""
        try:
            for chunk in self.response.iter_content(chunk_size=None):
                buffer += chunk
                while b"\n\n" in buffer:
                    frame, buffer = buffer.split(b"\n\n", 1)
                    with self.lock:
                        self.frames.append(frame + b"\n\n")
                        self.times.append(time.monotonic())
        except (requests.RequestException, AttributeError, ValueError):
            pass

    def wait(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.frames) >= count:
                    return list(self.frames)
            time.sleep(0.02)
        with self.lock:
            return list(self.frames)

    def close(self):
        self.response.close()

    def ended(self, timeout=10):
        """Whether the server ended the stream (its final chunk arrived) within the time."""
        self.thread.join(timeout)
        return not self.thread.is_alive()


def test_stream_forwards_only_its_runs_events(srv):
    reader = EventReader(srv, "ra")
    other = EventReader(srv, "rb", token=BOB)
    try:
        assert reader.status == 200
        assert reader.headers["content-type"] == "text/event-stream"
        assert reader.headers["cache-control"] == "no-cache"
        # Both subscriptions exist once the heads arrived.
        assert ingest(srv, pack([envelope("ra", 3, {"train/loss": 0.25, "train/acc": 1})])).status_code == 200
        assert ingest(srv, pack([envelope("rb", 4, {"other": 9.5})]), token=BOB).status_code == 200
        # A run whose id begins with the stream's run id is another run.
        assert ingest(srv, pack([envelope("ra2", 5, {"train/loss": 7.0})])).status_code == 200
        assert ingest(srv, pack([envelope("ra", 9, {"last": -0.5})])).status_code == 200
        frames = reader.wait(3)
        assert len(frames) == 3, frames
        assert sorted(frames[:2]) == [
            b'data: {"context":"train","key":"acc","points":[[3.0,1.0]]}\nevent: metric\n\n',
            b'data: {"context":"train","key":"loss","points":[[3.0,0.25]]}\nevent: metric\n\n',
        ]
        assert frames[2] == b'data: {"context":"","key":"last","points":[[9.0,-0.5]]}\nevent: metric\n\n'
        # Batches are published in order, so a wrongly forwarded ra2 event would have come third.
        assert other.wait(1) == [b'data: {"context":"","key":"other","points":[[4.0,9.5]]}\nevent: metric\n\n']
    finally:
        reader.close()
        other.close()


def test_stream_sends_keep_alives_after_quiet_periods(srv):
    reader = EventReader(srv, "ra2")
    try:
        opened = time.monotonic()
        frames = reader.wait(1, timeout=40)
        assert frames == [b":\n\n"]
        assert reader.times[0] - opened >= 14
        assert ingest(srv, pack([envelope("ra2", 100, {"k": 1.0})])).status_code == 200
        frames = reader.wait(3, timeout=40)
        assert frames[1].startswith(b"data: ") and frames[2] == b":\n\n"
        # The timer restarts with the event.
        assert reader.times[2] - reader.times[1] >= 14
    finally:
        reader.close()


def test_stream_refusals_and_head(srv):
    cases = [("nope", None, 404), ("ra", None, 401), ("ra", BOB, 403)]
    for run_id, token, status in cases:
        headers = {"authorization": f"Bearer {token}"} if token else {}
        r = requests.get(srv.url(f"/api/v1/runs/{run_id}/stream"), headers=headers, timeout=10)
        assert r.status_code == status and r.content == b""
    assert srv.get("/api/v1/runs/ra/stream", params="token=a&token=b").status_code == 400
    head = srv.request("HEAD", "/api/v1/runs/ra/stream", token=ALICE, timeout=10)
    assert head.status_code == 200
    assert head.headers["content-type"] == "text/event-stream"
    assert head.content == b""
    # The connection is usable afterwards: HEAD ended the answer.
    assert srv.get("/api/v1/version").status_code == 200


def test_streams_end_when_clients_go_away_and_at_shutdown(start_server):
    other = start_server()
    seed(other)
    gone = [EventReader(other, "ra") for _ in range(5)]
    for reader in gone:
        assert reader.status == 200
        reader.close()
    assert ingest(other, pack([envelope("ra", 11, {"after_close": 1.0})])).status_code == 200
    assert other.get("/api/v1/version").status_code == 200

    open_reader = EventReader(other, "ra")
    assert open_reader.status == 200
    assert other.stop() == 0
    open_reader.thread.join(timeout=10)
    assert not open_reader.thread.is_alive()
    # Neither the abandoned streams nor the open one held the drain up.
    assert "still open" not in other.stdout()


def stream_status(srv, run_id, token, share=None):
    reader = EventReader(srv, run_id, token=token, share=share)
    reader.close()
    return reader.status


@pytest.mark.parametrize("storage", ["sqlite", "file"])
def test_deleting_a_run_ends_its_streams_so_they_never_carry_the_next_owners_points(start_server, storage):
    srv = start_server("--storage", storage)
    alice, _ = srv.register("alice", "alice-password-1")
    bob, _ = srv.register("bob", "bob-password-1")

    def create(token, run_id, project):
        r = srv.post("/api/v1/runs", token=token, json={"run_id": run_id, "project": project})
        assert r.status_code == 201, r.text

    def send(run_id, step, payload, token=alice):
        assert ingest(srv, pack([envelope(run_id, step, payload)]), token=token).status_code == 200

    def frame(key, step, value):
        return f'data: {{"context":"","key":"{key}","points":[[{step}.0,{value}]]}}\nevent: metric\n\n'.encode()

    create(alice, "x", "alice-proj")
    create(alice, "y", "alice-proj")
    share = srv.create_share(alice, "run", "x")
    own = EventReader(srv, "x", token=alice)
    shared = EventReader(srv, "x", token=None, share=share)
    other = EventReader(srv, "y", token=alice)
    readers = (own, shared, other)
    try:
        assert [r.status for r in readers] == [200, 200, 200]
        # Someone who may not delete the run ends nothing.
        assert srv.post("/api/v1/runs/x/delete", token=bob).status_code == 403
        send("x", 1, {"before": 0.5})
        send("y", 1, {"other": 1.5})
        assert own.wait(1) == shared.wait(1) == [frame("before", 1, 0.5)]
        assert other.wait(1) == [frame("other", 1, 1.5)]

        assert srv.post("/api/v1/runs/x/delete", token=alice).status_code == 200
        assert own.ended() and shared.ended()
        # Until the id is taken again a new stream finds no run; the share went with the run.
        for token, share_token in ((alice, None), (None, share)):
            assert stream_status(srv, "x", token, share_token) == 404

        create(bob, "x", "bob-proj")
        for step in range(20):
            send("x", step, {"bob_private": step / 2}, token=bob)
        stored = wait_for(lambda: stored_points(srv, "x", "bob_private", token=bob),
                          lambda s: bool(s) and len(s[0]["points"]) == 20)
        assert len(stored[0]["points"]) == 20
        assert own.frames == shared.frames == [frame("before", 1, 0.5)]
        # New streams on the id follow the new run's rules.
        assert stream_status(srv, "x", alice) == 403
        assert stream_status(srv, "x", None, share) == 401
        bobs = EventReader(srv, "x", token=bob)
        readers += (bobs,)
        assert bobs.status == 200

        # The stream on the other run stayed open and keeps receiving.
        send("y", 2, {"other": 2.5})
        assert other.wait(2)[1:] == [frame("other", 2, 2.5)]
        assert other.thread.is_alive()
    finally:
        # Stopped first: a reader still reading would hold its close up until the next keep-alive.
        srv.stop()
        for reader in readers:
            reader.close()


@pytest.mark.parametrize("storage", ["sqlite", "file"])
def test_deleting_a_project_ends_the_streams_of_its_runs(start_server, storage):
    srv = start_server("--storage", storage)
    alice, _ = srv.register("alice", "alice-password-1")
    for run_id, project in (("doomed-run", "doomed"), ("kept-run", "kept")):
        r = srv.post("/api/v1/runs", token=alice, json={"run_id": run_id, "project": project})
        assert r.status_code == 201, r.text
    share = srv.create_share(alice, "run", "doomed-run")
    doomed = [EventReader(srv, "doomed-run", token=alice), EventReader(srv, "doomed-run", token=None, share=share)]
    kept = EventReader(srv, "kept-run", token=alice)
    readers = doomed + [kept]
    try:
        assert [r.status for r in readers] == [200, 200, 200]
        if storage == "sqlite":
            # Refused while the run is running: nothing is deleted and the streams go on.
            assert srv.post("/api/v1/projects/doomed/delete", token=alice).status_code == 409
            assert ingest(srv, pack([envelope("doomed-run", 1, {"m": 1.0})]), token=alice).status_code == 200
            assert all(len(r.wait(1)) == 1 for r in doomed)
            assert srv.post("/api/v1/runs/doomed-run/finish", token=alice).status_code == 200
        r = srv.post("/api/v1/projects/doomed/delete", token=alice)
        assert r.status_code == 200 and r.json() == {"deleted": 1}
        assert all(reader.ended() for reader in doomed)

        assert ingest(srv, pack([envelope("kept-run", 1, {"m": 2.0})]), token=alice).status_code == 200
        assert kept.wait(1) == [b'data: {"context":"","key":"m","points":[[1.0,2.0]]}\nevent: metric\n\n']
        assert kept.thread.is_alive()
    finally:
        # Stopped first: a reader still reading would hold its close up until the next keep-alive.
        srv.stop()
        for reader in readers:
            reader.close()
