"""The server on the file store (--storage file): run lifecycle, ingest and metric queries, and
texts, tables and media, end to end through the API, with a look at the files left on disk."""

import base64
import json
import time

import msgpack
import pytest

from conftest import launch, wait_for


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    server = launch(tmp_path_factory.mktemp("filestore"), "--storage", "file")
    yield server
    server.stop()


def create_run(srv, project, **body):
    r = srv.post("/api/v1/runs", token=srv.admin_token, json={"project": project, **body})
    assert r.status_code == 201, (r.status_code, r.text)
    return r.json()["run_id"]


def test_bootstrap_writes_the_root_collections(srv):
    srv.admin_token  # logs in
    users = json.loads((srv.data_dir / "_users.json").read_text())
    assert [u["username"] for u in users] == ["admin"]
    assert (srv.data_dir / "_users.json").stat().st_mode & 0o777 == 0o600
    assert not srv.db_path.exists()


def test_run_lifecycle(srv):
    token = srv.admin_token
    run_id = create_run(srv, "life", run_id="life-1", name="first", config={"lr": 0.1})
    stored = json.loads((srv.data_dir / "life" / "life-1" / "run.json").read_text())
    assert stored["run_id"] == run_id == "life-1" and stored["config"] == {"lr": 0.1}

    assert srv.post(f"/api/v1/runs/{run_id}/heartbeat", token=token).status_code == 200
    assert srv.post(f"/api/v1/runs/{run_id}/finish", token=token).status_code == 200
    listed = srv.get("/api/v1/runs", token=token, params={"project": "life"})
    assert listed.status_code == 200 and listed.headers["x-total-count"] == "1"
    assert [(r["run_id"], r["state"]) for r in listed.json()] == [(run_id, "finished")]

    # A path that would leave the data directory is refused before anything is written.
    assert srv.post("/api/v1/runs", token=token, json={"project": ".."}).status_code >= 400
    assert srv.post("/api/v1/runs", token=token, json={"project": "_users"}).status_code >= 400
    assert not (srv.data_dir.parent / "run.json").exists()

    assert srv.post(f"/api/v1/runs/{run_id}/delete", token=token).status_code == 200
    assert not (srv.data_dir / "life" / "life-1").exists()
    assert srv.post(f"/api/v1/runs/{run_id}/finish", token=token).status_code == 404


def test_a_script_project_is_not_taken_over(srv):
    # A run a training script logged has no owner; the project is the administrators' alone.
    create_run(srv, "scripted", run_id="script-1")
    path = srv.data_dir / "scripted" / "script-1" / "run.json"
    record = json.loads(path.read_text())
    record["owner_id"] = None
    path.write_text(json.dumps(record))
    token, _ = srv.register("mallory", "a-long-password-1")
    r = srv.post("/api/v1/runs", token=token, json={"project": "scripted", "created_at": 1.0})
    assert r.status_code == 403
    assert sorted(p.name for p in (srv.data_dir / "scripted").iterdir()) == ["script-1"]
    assert srv.post("/api/v1/runs/script-1/delete", token=token).status_code == 403


def test_ingest_and_metric_queries(srv):
    token = srv.admin_token
    run_id = create_run(srv, "metrics")
    batch = [["metric", run_id, i, 1_700_000_000.0 + i, "", {"train/loss": 1.0 / (i + 1), "lr": 0.5}]
             for i in range(300)]
    r = srv.post("/api/v1/ingest", token=token, data=msgpack.packb(batch, use_bin_type=True),
                 headers={"content-type": "application/msgpack"})
    assert r.status_code == 200

    def fetch():
        r = srv.get("/api/v1/metrics", token=token,
                    params={"run_id": run_id, "key": "loss", "after_step": -1, "max_points": 10**6})
        assert r.status_code == 200, r.text
        return r.json()

    series = wait_for(fetch, lambda s: s and len(s[0]["points"]) == 300)
    assert series[0]["context"] == "train"
    assert [p["step"] for p in series[0]["points"]] == list(range(300))
    assert (srv.data_dir / "metrics" / run_id / "metrics" / "loss@train.json").exists()

    thin = srv.get("/api/v1/metrics", token=token, params={"run_id": run_id, "key": "loss", "max_points": 30})
    assert thin.status_code == 200 and 2 <= len(thin.json()[0]["points"]) <= 31
    last = srv.get(f"/api/v1/runs/{run_id}/last_step", token=token)
    assert last.json() == {"last_step": 299}


def test_histogram_counts_are_read_with_num(srv):
    token = srv.admin_token
    run_id = create_run(srv, "hist")
    # Per bucket when they add up to num and the last does not; otherwise cumulative.
    batch = [["histogram", run_id, step, 1_700_000_000.0, "", {"layer1/weights": 0, "num": num, "bucket_counts": counts}]
             for step, num, counts in [(1, 4, [2, 2]), (2, 7, [1, 3, 3, 7]), (3, 0, [2, 2])]]
    r = srv.post("/api/v1/ingest", token=token, data=msgpack.packb(batch, use_bin_type=True))
    assert r.status_code == 200

    def fetch():
        r = srv.get(f"/api/v1/runs/{run_id}/histograms", token=token)
        assert r.status_code == 200, r.text
        return r.json()

    rows = wait_for(fetch, lambda rows: len(rows) == 3)
    assert [(h["step"], h["bucket_counts"]) for h in rows] == [(1, [2, 2]), (2, [1, 2, 0, 4]), (3, [2, 0])]
    stored = json.loads((srv.data_dir / "hist" / run_id / "histograms" / "weights@layer1.json").read_text())
    assert [h["bucket_counts"] for h in stored] == [[2, 2], [1, 2, 0, 4], [2, 0]]


def test_texts_tables_and_media(srv):
    token = srv.admin_token
    run_id = create_run(srv, "art")
    for step, name in [(2, "log"), (1, "log"), (3, "a/b")]:
        r = srv.post(f"/api/v1/runs/{run_id}/texts", token=token, json={"name": name, "body": f"{name}{step}", "step": step})
        assert r.status_code == 201
    texts = srv.get(f"/api/v1/runs/{run_id}/texts", token=token).json()
    assert [t["body"] for t in texts] == ["log1", "log2", "a/b3"]
    assert (srv.data_dir / "art" / run_id / "texts" / "a_b.json").exists()

    table = srv.post(f"/api/v1/runs/{run_id}/tables", token=token,
                     json={"name": "t", "columns": ["a"], "data": [[1], [2]], "step": 1})
    assert table.status_code == 201
    table_id = table.json()["id"]
    got = srv.get(f"/api/v1/runs/{run_id}/tables/{table_id}", token=token)
    assert got.status_code == 200 and got.json()["data"] == [[1], [2]]

    media = srv.post(f"/api/v1/runs/{run_id}/media", token=token,
                     json={"name": "img", "kind": "image", "ext": "png", "step": 4,
                           "data": base64.b64encode(b"png-bytes").decode()})
    assert media.status_code == 201
    media_id = media.json()["id"]
    assert media_id > table_id  # one counter for users, tables and media
    assert srv.get(f"/api/v1/runs/{run_id}/media/{media_id}/file", token=token).content == b"png-bytes"
    assert [m["id"] for m in srv.get(f"/api/v1/runs/{run_id}/media", token=token).json()] == [media_id]
    assert (srv.data_dir / "_seq.json").read_text() == str(media_id)


def test_api_tokens_are_kept_in_a_private_collection(srv):
    r = srv.post("/api/v1/tokens", token=srv.admin_token, json={"name": "script"})
    assert r.status_code in (200, 201), (r.status_code, r.text)
    token = r.json()["token"]
    path = srv.data_dir / "_api_tokens.json"
    assert token in [t["token"] for t in json.loads(path.read_text())]
    assert path.stat().st_mode & 0o777 == 0o600
    # The stored token authenticates like a session.
    assert create_run(srv, "tokens") and srv.get("/api/v1/runs", token=token).status_code == 200


def test_names_too_long_for_a_file_name_are_refused_with_400(srv):
    token = srv.admin_token
    run_id = create_run(srv, "names")
    long_name = "n" * 300
    refusals = [
        ("/api/v1/runs", {"project": "p" * 256}),
        ("/api/v1/runs", {"project": "names", "run_id": "r" * 256}),
        (f"/api/v1/runs/{run_id}/texts", {"name": long_name, "body": "b", "step": 1}),
        (f"/api/v1/runs/{run_id}/figures", {"name": long_name, "kind": "plotly", "body": "{}", "step": 1}),
        (f"/api/v1/runs/{run_id}/tables", {"name": long_name, "columns": ["a"], "data": [[1]], "step": 1}),
    ]
    for path, body in refusals:
        r = srv.post(path, token=token, json=body)
        assert r.status_code == 400, (path, r.status_code, r.text)
        assert "too long for a file name" in r.json()["error"], (path, r.text)
    assert srv.get(f"/api/v1/runs/{run_id}/texts", token=token).json() == []

    # Ingest refuses the whole batch before queuing it, naming the long key; a batch of names that
    # fit is stored.
    long_key = "k" * 300
    for payload, status in [({long_key: 1.0, "loss": 2.0}, 400), ({"loss": 3.0}, 200)]:
        batch = [["metric", run_id, 1, 1_700_000_000.0, "", payload]]
        r = srv.post("/api/v1/ingest", token=token, data=msgpack.packb(batch, use_bin_type=True),
                     headers={"content-type": "application/msgpack"})
        assert r.status_code == status, r.text
        if status == 400:
            assert "too long for a file name" in r.json()["error"] and long_key in r.json()["error"]

    def fetch():
        return srv.get("/api/v1/metrics", token=token, params={"run_id": run_id, "key": "loss"}).json()

    assert wait_for(fetch, lambda s: s and len(s[0]["points"]) == 1)
    assert fetch()[0]["points"][0]["value"] == 3.0
