"""Texts, figures, tables and media of runs, through the real server.

Users, API tokens and runs are written straight into the server's SQLite file; share links are
made through the share endpoint.
"""

import base64
import hashlib
import os
import sqlite3
import time
import uuid
from pathlib import Path

import pytest

NOW = time.time()


class World:
    """The identities, runs and shares every test of this module works with."""

    def __init__(self, server):
        self.server = server
        self.db = sqlite3.connect(str(server.db_path), timeout=10, isolation_level=None)
        self.tokens = {}
        self.ids = {}
        self.ids["admin"] = self.db.execute("SELECT id FROM vondrik_users WHERE username='admin'").fetchone()[0]
        self.tokens["admin"] = self.add_token(self.ids["admin"])
        for name in ("alice", "bob"):
            cur = self.db.execute(
                "INSERT INTO vondrik_users (username, password, role, created_at) VALUES (?, 'x', 'experimenter', ?)",
                (name, NOW))
            self.ids[name] = cur.lastrowid
            self.tokens[name] = self.add_token(cur.lastrowid)
        self.add_run("r1", "proj-a", "alice")
        self.add_run("r2", "proj-a", "alice")
        self.add_run("rb", "proj-b", "bob")
        self.share_r1 = self.add_share("r1")
        self.share_r2 = self.add_share("r2")
        self.share_expired = self.add_share("r1", expires_in_days=0)

    def add_token(self, user_id):
        token = "tk_" + uuid.uuid4().hex
        self.db.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 'e2e', ?)",
                        (token, user_id, NOW))
        return token

    def add_run(self, run_id, project, owner):
        self.db.execute(
            "INSERT INTO runs (run_id, project, state, created_at, owner_id) VALUES (?, ?, 'running', ?, ?)",
            (run_id, project, NOW, self.ids[owner]))

    def add_share(self, run_id, expires_in_days=None):
        return self.server.create_share(self.tokens["admin"], "run", run_id, expires_in_days)

    def add_media_record(self, run_id, file_path, ext="bin", kind="file"):
        cur = self.db.execute(
            "INSERT INTO media (run_id, step, name, kind, ext, hash, file_path, size, created_at) "
            "VALUES (?, 0, 'direct', ?, ?, '', ?, 0, ?)", (run_id, kind, ext, str(file_path), NOW))
        return cur.lastrowid

    def count(self, table, run_id):
        return self.db.execute(f"SELECT COUNT(*) FROM {table} WHERE run_id=?", (run_id,)).fetchone()[0]

    # Requests as a given caller: a user name, or None for an anonymous request.
    def get(self, who, path, **kw):
        return self.server.get(path, token=self.tokens.get(who), **kw)

    def post(self, who, path, **kw):
        return self.server.post(path, token=self.tokens.get(who), **kw)


@pytest.fixture(scope="module")
def world(server):
    w = World(server)
    yield w
    w.db.close()


def b64(data):
    return base64.b64encode(data).decode()


def media_body(name="a", step=3, ext="txt", data=b"hi", kind="text"):
    return {"name": name, "kind": kind, "ext": ext, "data": b64(data) if isinstance(data, bytes) else data,
            "step": step}


def files_under(root):
    root = Path(root)
    return {p.relative_to(root) for p in root.rglob("*")} if root.exists() else set()


# ------------------------------------------------------------------------------- access checks

# Every endpoint with the caller that must be refused and the status: unknown run, anonymous
# caller, share token on an upload, a non-owner, an expired share.
ENDPOINTS = [
    ("GET", "texts", None),
    ("POST", "texts", {"name": "t", "body": "b", "step": 1}),
    ("GET", "figures", None),
    ("POST", "figures", {"name": "f", "kind": "plotly", "body": "{}", "step": 1}),
    ("GET", "tables", None),
    ("POST", "tables", {"name": "t", "columns": ["a"], "data": [[1]], "step": 1}),
    ("GET", "media", None),
    ("POST", "media", media_body()),
]


@pytest.mark.parametrize("method,family,body", ENDPOINTS)
def test_access_checks(world, method, family, body):
    srv = world.server

    def call(run_id, who=None, query=""):
        path = f"/api/v1/runs/{run_id}/{family}{query}"
        return srv.request(method, path, token=world.tokens.get(who), json=body)

    assert call("no-such-run", "alice").status_code == 404
    assert call("no-such-run").status_code == 404  # the run is looked up before the token
    assert call("r1").status_code == 401
    assert call("r1", "bob").status_code == 403
    assert call("r1", query=f"?token={world.share_expired}").status_code == 401
    assert call("r1", query=f"?token={world.share_r2}").status_code == 401
    assert call("r1", "bob", query=f"?token={world.share_r2}").status_code == 403
    assert call("r1", query="?token=").status_code == 401
    shared = call("r1", query=f"?token={world.share_r1}")
    if method == "GET":
        assert shared.status_code == 200 and shared.headers["content-type"] == "application/json"
    else:
        assert shared.status_code == 401  # uploads never accept a share
        assert call("r1", "admin").status_code == 201
        assert call("r1", "alice").status_code == 201
    for refused in (call("r1"), call("r1", "bob")):
        assert refused.content == b""


def test_single_reads_accept_share_tokens(world):
    table_id = world.post("alice", "/api/v1/runs/r1/tables",
                          json={"name": "s", "columns": [], "data": [], "step": 0}).json()["id"]
    media_id = world.post("alice", "/api/v1/runs/r1/media", json=media_body(name="s", ext="png")).json()["id"]
    for path in (f"/api/v1/runs/r1/tables/{table_id}", f"/api/v1/runs/r1/media/{media_id}/file"):
        assert world.get(None, path).status_code == 401
        assert world.get("bob", path).status_code == 403
        assert world.get(None, path + f"?token={world.share_expired}").status_code == 401
        assert world.get(None, path + f"?token={world.share_r1}").status_code == 200
        assert world.get("bob", path + f"?token={world.share_r1}").status_code == 200
        assert world.get(None, path + f"?token={world.share_r1}&token=x").status_code == 400


# ------------------------------------------------------------------------------- texts

def test_texts_upload_query_and_paging(world):
    world.add_run("rt", "proj-a", "alice")
    for step, name in [(1, "log"), (5, "log"), (6, "log"), (6, "log"), (9, "other"), (2, "")]:
        r = world.post("alice", "/api/v1/runs/rt/texts", json={"name": name, "body": f"{name}@{step}", "step": step})
        assert r.status_code == 201 and r.content == b""
    # The array form of the body is accepted too.
    assert world.post("alice", "/api/v1/runs/rt/texts", json=["arr", "x", 4]).status_code == 201

    every = world.get("alice", "/api/v1/runs/rt/texts").json()
    assert [t["step"] for t in every] == [1, 2, 4, 5, 6, 6, 9]
    assert every[0] == {"run_id": "rt", "step": 1, "name": "log", "body": "log@1"}

    def steps(query):
        r = world.get("alice", "/api/v1/runs/rt/texts" + query)
        assert r.status_code == 200, r.text
        return [t["step"] for t in r.json()]

    assert steps("?name=log") == [1, 5, 6, 6]
    assert steps("?name=log&after_step=5") == [6, 6]
    assert steps("?after_step=5&limit=2") == [6, 6]
    assert steps("?limit=0") == []
    assert steps("?limit=-1") == [1, 2, 4, 5, 6, 6, 9]
    assert steps("?limit=3&unknown=1") == [1, 2, 4]
    for bad in ("?limit=abc", "?limit=", "?after_step=1.5", "?name=a&name=b"):
        assert world.get("alice", "/api/v1/runs/rt/texts" + bad).status_code == 400, bad


@pytest.mark.parametrize("body,status", [
    ({"name": "t", "body": "b", "step": 1.5}, 422),
    ({"name": "t", "body": "b"}, 422),
    ({"name": "t", "body": "b", "step": 1, "step2": 0, "extra": [1]}, 201),
    (["t", "b"], 422),
    ('{"name": "t", "body": "b", "step": 1, "step": 2}', 422),
    ('{"name": "t", ', 400),
])
def test_text_bodies(world, body, status):
    if isinstance(body, str):
        r = world.post("alice", "/api/v1/runs/r1/texts", data=body, headers={"content-type": "application/json"})
    else:
        r = world.post("alice", "/api/v1/runs/r1/texts", json=body)
    assert r.status_code == status, r.text
    r = world.post("alice", "/api/v1/runs/r1/texts", data='{"name":"t","body":"b","step":1}')
    assert r.status_code == 415


# ------------------------------------------------------------------------------- figures

def test_figures_are_stored_as_sent_and_listed(world):
    world.add_run("rf", "proj-a", "alice")
    figs = [("loss", 2, "plotly", '{"data": []}'), ("loss", 1, "svg", "<svg/>"), ("acc", 1, "x", ""),
            ("loss", 1, "svg", "<svg/>")]
    for name, step, kind, body in figs:
        r = world.post("alice", "/api/v1/runs/rf/figures", json={"name": name, "kind": kind, "body": body, "step": step})
        assert r.status_code == 201 and r.content == b""
    listed = world.get("alice", "/api/v1/runs/rf/figures").json()
    assert [f["step"] for f in listed] == [1, 1, 1, 2]
    loss = world.get("alice", "/api/v1/runs/rf/figures?name=loss").json()
    # The SQLite backend keeps both uploads of the same name and step.
    assert loss == [{"run_id": "rf", "step": 1, "name": "loss", "kind": "svg", "body": "<svg/>"}] * 2 + [
        {"run_id": "rf", "step": 2, "name": "loss", "kind": "plotly", "body": '{"data": []}'}]
    assert world.get("alice", "/api/v1/runs/rf/figures?name=none").json() == []
    assert world.post("alice", "/api/v1/runs/rf/figures",
                      json={"name": "n", "kind": "k", "body": "b", "step": "1"}).status_code == 422


# ------------------------------------------------------------------------------- tables

def test_tables_upload_list_and_read(world):
    world.add_run("rtab", "proj-a", "alice")
    before = time.time()
    r = world.post("alice", "/api/v1/runs/rtab/tables",
                   json={"name": "preds", "columns": ["x", "y"], "data": [[1, 2], [3, 4]], "step": 5})
    assert r.status_code == 201 and r.headers["content-type"] == "application/json"
    first = r.json()["id"]
    assert isinstance(first, int)
    second = world.post("alice", "/api/v1/runs/rtab/tables",
                        json={"name": "preds", "columns": ["x", "y"], "data": {"a": [1, 2, 3]}, "step": 5}).json()["id"]
    third = world.post("alice", "/api/v1/runs/rtab/tables",
                       json=["other", ["c"], [[1, 2, 3], [4], "x"], 1]).json()["id"]
    assert len({first, second, third}) == 3

    one = world.get("alice", f"/api/v1/runs/rtab/tables/{first}").json()
    assert one["id"] == first and one["run_id"] == "rtab" and one["step"] == 5 and one["name"] == "preds"
    assert one["columns"] == ["x", "y"] and one["data"] == [[1, 2], [3, 4]] and one["row_count"] == 2
    assert before - 1 <= one["created_at"] <= time.time() + 1
    assert list(one) == ["id", "run_id", "step", "name", "columns", "data", "row_count", "created_at"]

    listed = world.get("alice", "/api/v1/runs/rtab/tables").json()
    assert [(t["id"], t["row_count"]) for t in listed] == [(third, 3), (first, 2), (second, 0)]
    assert [t["id"] for t in world.get("alice", "/api/v1/runs/rtab/tables?name=preds").json()] == [first, second]
    assert world.get("alice", "/api/v1/runs/rtab/tables?name=x").json() == []

    # A table is only found under its own run; a non-integer id is refused before any check.
    assert world.get("alice", f"/api/v1/runs/r1/tables/{first}").status_code == 404
    assert world.get("alice", "/api/v1/runs/rtab/tables/999999").status_code == 404
    assert world.get(None, "/api/v1/runs/rtab/tables/abc").status_code == 400
    assert world.get(None, "/api/v1/runs/no-such-run/tables/1.5").status_code == 400


@pytest.mark.parametrize("body,status", [
    ({"name": "t", "columns": "x", "data": [], "step": 1}, 422),
    ({"name": "t", "columns": [1], "data": [], "step": 1}, 422),
    ({"name": "t", "columns": [], "step": 1}, 422),
    ({"name": "t", "columns": [], "data": None, "step": 1}, 201),
    ({"name": "t", "columns": [], "data": "text", "step": 1}, 201),
])
def test_table_bodies(world, body, status):
    r = world.post("alice", "/api/v1/runs/r1/tables", json=body)
    assert r.status_code == status, r.text
    if status == 201:
        stored = world.get("alice", f"/api/v1/runs/r1/tables/{r.json()['id']}").json()
        assert stored["data"] == body["data"] and stored["row_count"] == 0


def test_deeply_nested_table_data_reads_back(world):
    # As deep as the request reader allows: whatever is accepted must come back.
    depth = 120
    data = "[" * depth + "]" * depth
    body = '{"name":"deep","columns":[],"step":0,"data":' + data + "}"
    r = world.post("alice", "/api/v1/runs/r1/tables", data=body, headers={"content-type": "application/json"})
    assert r.status_code == 201, r.text
    got = world.get("alice", f"/api/v1/runs/r1/tables/{r.json()['id']}")
    assert got.status_code == 200
    too_deep = '{"name":"deep","columns":[],"step":0,"data":' + "[" * 200 + "]" * 200 + "}"
    r = world.post("alice", "/api/v1/runs/r1/tables", data=too_deep, headers={"content-type": "application/json"})
    assert r.status_code in (400, 422)


# ------------------------------------------------------------------------------- media

def media_dir(world, run_id):
    return world.server.artifacts_dir / "media" / run_id


def test_media_upload_writes_the_file_and_the_record(world):
    world.add_run("rm", "proj-a", "alice")
    before = time.time()
    r = world.post("alice", "/api/v1/runs/rm/media", json=media_body(name="a", step=3, ext="txt", data=b"hi"))
    assert r.status_code == 201 and r.headers["content-type"] == "application/json"
    media_id = r.json()["id"]
    assert (media_dir(world, "rm") / "a_3.txt").read_bytes() == b"hi"
    [rec] = world.get("alice", "/api/v1/runs/rm/media").json()
    assert rec["id"] == media_id and rec["size"] == 2 and rec["hash"] == "" and rec["file_path"] == "media/rm/a_3.txt"
    assert rec["kind"] == "text" and rec["ext"] == "txt" and before - 1 <= rec["created_at"] <= time.time() + 1

    # Empty data, a negative step.
    assert world.post("alice", "/api/v1/runs/rm/media", json=media_body(name="e", step=0, data=b"")).status_code == 201
    assert (media_dir(world, "rm") / "e_0.txt").read_bytes() == b""
    assert world.post("alice", "/api/v1/runs/rm/media", json=media_body(name="n", step=-1, ext="png")).status_code == 201
    assert (media_dir(world, "rm") / "n_-1.png").exists()
    sizes = {m["file_path"]: m["size"] for m in world.get("alice", "/api/v1/runs/rm/media").json()}
    assert sizes["media/rm/e_0.txt"] == 0 and sizes["media/rm/n_-1.png"] == 2

    # The same run, name, step and ext replace the bytes and add a second record; no temporary
    # file is left behind.
    second = world.post("alice", "/api/v1/runs/rm/media", json=media_body(name="a", step=3, data=b"hello")).json()["id"]
    assert second != media_id
    assert (media_dir(world, "rm") / "a_3.txt").read_bytes() == b"hello"
    assert world.get("alice", f"/api/v1/runs/rm/media/{media_id}/file").content == b"hello"
    assert sorted(p.name for p in media_dir(world, "rm").iterdir()) == ["a_3.txt", "e_0.txt", "n_-1.png"]


@pytest.mark.parametrize("storage", ["sqlite", "file"])
def test_media_name_limit_is_the_same_on_both_stores(start_server, storage):
    """The file name <name>_<step>.<ext> holds at most 233 bytes: a 227-byte name at step 1 as png
    is stored and served, one byte more is refused and stores nothing, whatever the store."""
    srv = start_server("--storage", storage)
    alice, _ = srv.register("alice", "alice-password-1")
    assert srv.post("/api/v1/runs", token=alice, json={"run_id": "rl", "project": "names"}).status_code == 201
    for length, status in [(227, 201), (228, 400)]:
        name = "n" * length
        r = srv.post("/api/v1/runs/rl/media", token=alice, json=media_body(name=name, step=1, ext="png", data=b"px"))
        assert r.status_code == status, (length, r.status_code, r.text)
        if status == 201:
            assert srv.get(f"/api/v1/runs/rl/media/{r.json()['id']}/file", token=alice).content == b"px"
    assert [m["name"] for m in srv.get("/api/v1/runs/rl/media", token=alice).json()] == ["n" * 227]
    assert sorted(p.name for p in (srv.artifacts_dir / "media" / "rl").iterdir()) == ["n" * 227 + "_1.png"]


def test_media_list_filters_by_exact_kind(world):
    world.add_run("rk", "proj-a", "alice")
    for step, kind in [(5, "image"), (1, "image"), (3, "audio"), (2, "Image")]:
        assert world.post("alice", "/api/v1/runs/rk/media",
                          json=media_body(name=f"m{step}", step=step, kind=kind)).status_code == 201
    assert [m["step"] for m in world.get("alice", "/api/v1/runs/rk/media?kind=image").json()] == [1, 5]
    assert [m["step"] for m in world.get("alice", "/api/v1/runs/rk/media").json()] == [1, 2, 3, 5]
    assert world.get("alice", "/api/v1/runs/rk/media?kind=").json() == []
    assert world.get("alice", "/api/v1/runs/rk/media?kind=image&kind=audio").status_code == 400


@pytest.mark.parametrize("data,case", [
    ("aGk", "padding missing"),
    ("aGk==", "one padding character too many"),
    ("aGl=", "non-zero unused bits"),
    ("aG k=", "space inside"),
    ("aGk=\n", "line break"),
    ("-_8=", "url-safe alphabet"),
    ("aG=k", "padding inside"),
    ("====", "padding only"),
])
def test_media_refuses_non_canonical_base64(world, data, case):
    run_id = "rb64"
    if not world.db.execute("SELECT 1 FROM runs WHERE run_id=?", (run_id,)).fetchone():
        world.add_run(run_id, "proj-a", "alice")
    records = world.count("media", run_id)
    r = world.post("alice", f"/api/v1/runs/{run_id}/media", json=media_body(name="bad", data=data))
    assert r.status_code == 400 and r.content == b"", case
    assert world.count("media", run_id) == records
    assert not (media_dir(world, run_id) / "bad_3.txt").exists()
    assert world.server.wait_for_output("invalid base64 media data")
    assert "run_id=rb64" in world.server.stdout()


def test_media_upload_body_errors_come_before_the_access_check(world):
    body = media_body()
    del body["step"]
    assert world.post(None, "/api/v1/runs/no-such-run/media", json=body).status_code == 422
    assert world.post(None, "/api/v1/runs/r1/media", json={**media_body(), "data": 5}).status_code == 422
    assert world.post(None, "/api/v1/runs/r1/media", data="{", headers={"content-type": "application/json"}
                      ).status_code == 400
    assert world.post(None, "/api/v1/runs/r1/media", data="{}").status_code == 415
    # The access check comes before the data is decoded.
    assert world.post(None, "/api/v1/runs/r1/media", json=media_body(data="!!")).status_code == 401


@pytest.mark.parametrize("ext,content_type", [
    ("jpg", "image/jpeg"), ("jpeg", "image/jpeg"), ("png", "image/png"), ("gif", "image/gif"),
    ("mp4", "video/mp4"), ("webm", "video/webm"), ("mp3", "audio/mpeg"), ("wav", "audio/wav"),
    ("ogg", "audio/ogg"), ("PNG", "application/octet-stream"), ("html", "application/octet-stream"),
    ("svg", "application/octet-stream"), ("", "application/octet-stream"), ("txt", "application/octet-stream"),
])
def test_media_download_content_types(world, ext, content_type):
    payload = b"<script>alert(1)</script>" if ext in ("html", "svg") else os.urandom(100)
    r = world.post("alice", "/api/v1/runs/r1/media", json=media_body(name="ct", step=7, ext=ext, data=payload))
    assert r.status_code == 201
    got = world.get("alice", f"/api/v1/runs/r1/media/{r.json()['id']}/file")
    assert got.status_code == 200
    assert got.headers["content-type"] == content_type
    assert got.content == payload
    assert "content-disposition" not in got.headers and "cache-control" not in got.headers
    head = world.server.request("HEAD", f"/api/v1/runs/r1/media/{r.json()['id']}/file", token=world.tokens["alice"])
    assert head.status_code == 200 and head.content == b"" and head.headers["content-type"] == content_type


def test_media_download_refusals(world, tmp_path):
    world.add_run("rd", "proj-a", "alice")
    mid = world.post("alice", "/api/v1/runs/rd/media", json=media_body(name="gone", ext="png")).json()["id"]
    # Another run's media id is answered like a missing one.
    assert world.get("alice", f"/api/v1/runs/r1/media/{mid}/file").status_code == 404
    assert world.get("alice", "/api/v1/runs/rd/media/99999999/file").status_code == 404
    assert world.get("alice", "/api/v1/runs/rd/media/abc/file").status_code == 400
    # A file deleted from disk.
    (media_dir(world, "rd") / "gone_3.png").unlink()
    r = world.get("alice", f"/api/v1/runs/rd/media/{mid}/file")
    assert r.status_code == 404 and r.content == b""
    assert world.server.wait_for_output("media file not readable")
    assert f"media_id={mid}" in world.server.stdout()
    # Stored relative paths must stay inside the artifacts directory; only regular files are served.
    secret = world.server.workdir / "secret.txt"
    secret.write_text("secret")
    (media_dir(world, "rd") / "adir").mkdir()
    os.mkfifo(media_dir(world, "rd") / "fifo")
    for stored in ("../secret.txt", "media/../../secret.txt", "media/rd/adir", "media/rd/fifo", "media", ""):
        rid = world.add_media_record("rd", stored)
        r = world.get("alice", f"/api/v1/runs/rd/media/{rid}/file")
        assert r.status_code == 404 and r.content == b"", stored
    # An absolute path, as a local training script stores it, is served as it stands.
    outside = tmp_path / "local.wav"
    outside.write_bytes(b"RIFF....")
    rid = world.add_media_record("rd", outside, ext="wav")
    r = world.get("alice", f"/api/v1/runs/rd/media/{rid}/file")
    assert r.status_code == 200 and r.content == b"RIFF...." and r.headers["content-type"] == "audio/wav"


# Run ids go into the URL percent-encoded, so "/" arrives as %2F inside one path segment.
TRAVERSAL_RUN_IDS = ["..", "../escaped", "../../escaped", "a/../../escaped", "/abs", "ok/", "."]
TRAVERSAL_BODIES = [
    media_body(name="../../../escaped"),
    media_body(name="../r2/planted"),
    media_body(name="/etc/planted"),
    media_body(name="a//b"),
    media_body(name="./a"),
    media_body(name="a\u0000b"),
    media_body(name="line\nbreak"),
    media_body(ext="../../../escaped"),
    media_body(ext="png/../../escaped"),
    media_body(ext="..\\..\\escaped"),
    media_body(ext="/abs"),
]


def encode_segment(text):
    return "".join(c if c.isalnum() or c in "-_" else "%{:02X}".format(ord(c)) for c in text)


def test_media_upload_never_writes_outside_the_run_directory(world):
    workdir = world.server.workdir
    for run_id in TRAVERSAL_RUN_IDS:
        world.add_run(run_id, "proj-a", "alice")
    before = files_under(workdir)
    for run_id in TRAVERSAL_RUN_IDS:
        r = world.post("alice", f"/api/v1/runs/{encode_segment(run_id)}/media", json=media_body(name="x"))
        assert r.status_code == 400 and r.content == b"", run_id
        assert world.count("media", run_id) == 0
    for body in TRAVERSAL_BODIES:
        records = world.count("media", "r1")
        r = world.post("alice", "/api/v1/runs/r1/media", json=body)
        assert r.status_code == 400 and r.content == b"", body
        assert world.count("media", "r1") == records
    after = files_under(workdir)
    written = {p for p in after - before if not str(p).startswith("logs") and p.name not in ("stdout.log", "stderr.log")}
    assert written == set(), written
    assert world.server.wait_for_output("invalid media path")


def test_media_names_with_dots_inside_stay_in_the_run_directory(world):
    for run_id, name, ext, rel in [("r1", "..", "png", "media/r1/.._4.png"),
                                   ("r1", "a..b", "..", "media/r1/a..b_4..."),
                                   ("r1", "x_5.png", "tar.gz", "media/r1/x_5.png_4.tar.gz")]:
        r = world.post("alice", f"/api/v1/runs/{encode_segment(run_id)}/media",
                       json=media_body(name=name, step=4, ext=ext))
        assert r.status_code == 201, (run_id, name, ext)
        assert (world.server.artifacts_dir / rel).read_bytes() == b"hi"
        got = world.get("alice", f"/api/v1/runs/{encode_segment(run_id)}/media/{r.json()['id']}/file")
        assert got.content == b"hi"


def test_two_runs_never_share_a_media_file(world):
    # Alice's run "exp1" with name "samples/img" and Bob's run "exp1/samples" with name "img" would
    # both land on media/exp1/samples/img_1.png: each is refused, as is an extension holding "_"
    # (name "x" at step 5 with ext "png_1.png" would be name "x_5.png" at step 1 with ext "png").
    world.add_run("exp1", "proj-a", "alice")
    world.add_run("exp1/samples", "proj-b", "bob")
    before = files_under(world.server.artifacts_dir)
    for who, run_id, body in [("alice", "exp1", media_body(name="samples/img", step=1, ext="png")),
                              ("bob", "exp1/samples", media_body(name="img", step=1, ext="png")),
                              ("alice", "exp1", media_body(name="x", step=5, ext="png_1.png"))]:
        r = world.post(who, f"/api/v1/runs/{encode_segment(run_id)}/media", json=body)
        assert r.status_code == 400 and r.content == b"", (run_id, body["name"], body["ext"])
        assert world.count("media", run_id) == 0
    assert files_under(world.server.artifacts_dir) == before
    # Records already stored in a subdirectory, as earlier uploads wrote them, are still served.
    stored = world.server.artifacts_dir / "media" / "exp1" / "samples" / "img_1.png"
    stored.parent.mkdir(parents=True)
    stored.write_bytes(b"old")
    rid = world.add_media_record("exp1", "media/exp1/samples/img_1.png", ext="png")
    got = world.get("alice", f"/api/v1/runs/exp1/media/{rid}/file")
    assert got.status_code == 200 and got.content == b"old"


def test_large_files_download_intact(world):
    world.add_run("rl", "proj-a", "alice")
    # The biggest upload the body limit lets through.
    payload = os.urandom(1_500_000)
    r = world.post("alice", "/api/v1/runs/rl/media", json=media_body(name="big", ext="mp4", data=payload))
    assert r.status_code == 201, r.text
    got = world.get("alice", f"/api/v1/runs/rl/media/{r.json()['id']}/file")
    assert got.status_code == 200 and got.content == payload

    # Files written next to the server (by a training script) can be far larger than any upload.
    big = media_dir(world, "rl") / "huge_0.webm"
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        for i in range(64):
            block = os.urandom(1 << 20)
            digest.update(block)
            f.write(block)
    rid = world.add_media_record("rl", "media/rl/huge_0.webm", ext="webm")
    streamed = hashlib.sha256()
    size = 0
    with world.server.session.get(world.server.url(f"/api/v1/runs/rl/media/{rid}/file"), stream=True, timeout=120,
                                  headers={"authorization": f"Bearer {world.tokens['alice']}"}) as resp:
        assert resp.status_code == 200 and resp.headers["content-type"] == "video/webm"
        for chunk in resp.iter_content(1 << 16):
            streamed.update(chunk)
            size += len(chunk)
    assert size == 64 << 20 and streamed.hexdigest() == digest.hexdigest()


def test_upload_over_the_body_limit_is_refused(world):
    payload = os.urandom(1_600_000)
    r = world.post("alice", "/api/v1/runs/r1/media", json=media_body(name="toolarge", data=payload))
    assert r.status_code == 413
    assert not (media_dir(world, "r1") / "toolarge_3.txt").exists()
