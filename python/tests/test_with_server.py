"""A training script and the server writing one SQLite file at once: what the script logs shows
up through the server's API next to what clients send the server over HTTP."""

import importlib.util
import secrets
import sqlite3
import threading
import time

import msgpack
import pytest

import vondrik
from conftest import REPO

_spec = importlib.util.spec_from_file_location("e2e_support", REPO / "tests" / "e2e" / "conftest.py")
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)


@pytest.fixture
def server(tmp_path):
    srv = e2e.launch(tmp_path)
    yield srv
    srv.stop()


def admin_token(srv):
    token = "tok_py_" + secrets.token_hex(8)
    with sqlite3.connect(srv.db_path, timeout=10) as con:
        uid = con.execute("SELECT id FROM vondrik_users WHERE username = 'admin'").fetchone()[0]
        con.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 'py', ?)",
                    (token, uid, time.time()))
    return token, uid


def batch(run_id, first_step, steps):
    return msgpack.packb([["metric", run_id, s, 1_700_000_000.0 + s, "", {"train/loss": 1.0 / (1 + s)}]
                          for s in range(first_step, first_step + steps)])


def points(srv, token, run_id):
    r = srv.get("/api/v1/metrics", token=token,
                params={"run_id": run_id, "key": "loss", "context": "train", "max_points": 10**6})
    assert r.status_code == 200, r.text
    return [p["step"] for series in r.json() for p in series["points"]]


def test_script_and_server_write_one_database(server):
    token, admin_id = admin_token(server)
    r = server.post("/api/v1/runs", token=token, json={"project": "shared", "name": "over http"})
    assert r.status_code == 201, r.text
    http_run = r.json()["run_id"]

    tracker = vondrik.NativeTracker(str(server.db_path))
    tracker.create_run("py-run", "shared", "from the script", owner_id=admin_id, config_json='{"lr": 0.1}')

    def send_over_http():
        for b in range(20):
            r = server.post("/api/v1/ingest", token=token, data=batch(http_run, b * 50, 50),
                            headers={"content-type": "application/msgpack"})
            assert r.status_code == 200

    sender = threading.Thread(target=send_over_http)
    sender.start()
    for b in range(20):
        tracker.log_batch(batch("py-run", b * 50, 50))
        tracker.heartbeat("py-run")
    tracker.save_text("py-run", 3, "notes", "written in-process")
    tracker.finish_run("py-run")
    sender.join()
    del tracker  # every accepted batch is stored once this returns

    assert points(server, token, "py-run") == list(range(1000))
    runs = server.get("/api/v1/runs", token=token, params={"project": "shared"}).json()
    by_id = {run["run_id"]: run for run in runs}
    assert by_id["py-run"]["state"] == "finished"
    assert by_id["py-run"]["config"] == {"lr": 0.1}
    texts = server.get("/api/v1/runs/py-run/texts", token=token, params={"name": "notes"}).json()
    assert [(t["step"], t["body"]) for t in texts] == [(3, "written in-process")]

    # The server's writer stores its batches in its own time.
    deadline = time.monotonic() + 20
    while points(server, token, http_run) != list(range(1000)):
        assert time.monotonic() < deadline, "server batches never arrived"
        time.sleep(0.05)


def listed_summary(srv, token, run_id):
    runs = srv.get("/api/v1/runs", token=token, params={"project": "shared"}).json()
    return next(run for run in runs if run["run_id"] == run_id)["summary"]


@pytest.mark.parametrize("storage", ["sqlite", "file"])
@pytest.mark.parametrize("budget", ["1", None])
def test_script_and_server_log_one_run_in_turn(tmp_path, storage, budget):
    """The listing's summary is that of the points stored, whichever process wrote each of them
    and whatever either writer held of the series."""
    args = ["--storage", storage] + (["--summary-tap-budget-bytes", budget] if budget else [])
    srv = e2e.launch(tmp_path, *args)
    try:
        token = srv.admin_token
        r = srv.post("/api/v1/runs", token=token,
                     json={"project": "shared", "run_id": "both", "config": {"metric_directions": {"loss": "min"}}})
        assert r.status_code == 201, r.text
        if storage == "file":
            tracker = vondrik.NativeTracker("unused", storage="file", data_dir=str(srv.data_dir))
        else:
            tracker = vondrik.NativeTracker(str(srv.db_path))

        # Each value is stored, summary included (the last value is the one written last),
        # before the next is logged by the other writer; the summary is always that of the
        # values so far.
        values = [5.0, 1.0, 3.0, 4.0, 2.0]
        for step, value in enumerate(values, start=1):
            body = msgpack.packb([["metric", "both", step, 1_700_000_000.0 + step, "", {"loss": value}]])
            if step % 2:
                r = srv.post("/api/v1/ingest", token=token, data=body, headers={"content-type": "application/msgpack"})
                assert r.status_code == 200, r.text
            else:
                tracker.log_batch(body)
            last = e2e.wait_for(lambda: listed_summary(srv, token, "both").get("loss/", {}).get("last"),
                                lambda got: got == value)
            assert last == value, f"step {step} was never summarised"
            so_far = values[:step]
            best = min(so_far)
            assert listed_summary(srv, token, "both")["loss/"] == {
                "best": best, "best_step": so_far.index(best) + 1, "last": value, "max": max(so_far),
                "min": best}, f"after step {step}"
        del tracker

        r = srv.get("/api/v1/metrics", token=token, params={"run_id": "both", "key": "loss", "context": ""})
        assert [p["value"] for series in r.json() for p in series["points"]] == values
    finally:
        srv.stop()
