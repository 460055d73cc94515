"""Run endpoints end to end: lifecycle, states, diff, last step, project deletion, run and sweep lists.

Users, API tokens, metric points and summaries are written straight into the server's
SQLite file; share links are made through the share endpoint.
"""

import re
import secrets
import sqlite3
import time
import uuid

import pytest


# Helpers -------------------------------------------------------------------------------------

def db(server):
    return sqlite3.connect(server.db_path, timeout=30)


def add_user(server, role="experimenter"):
    """(token, user id) of a new user holding an API token."""
    name = "u_" + uuid.uuid4().hex[:10]
    token = "tok_" + secrets.token_hex(16)
    with db(server) as con:
        uid = con.execute("INSERT INTO vondrik_users (username, password, role, created_at) VALUES (?, ?, ?, ?)",
                          (name, "not-a-hash", role, time.time())).lastrowid
        con.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 'e2e', ?)",
                    (token, uid, time.time()))
    return token, uid


def admin(server):
    token = "tok_admin_" + secrets.token_hex(8)
    with db(server) as con:
        uid = con.execute("SELECT id FROM vondrik_users WHERE username = 'admin'").fetchone()[0]
        con.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 'e2e', ?)",
                    (token, uid, time.time()))
    return token


def add_share(server, run_id, expires_in_days=None):
    """A share link of the run, made by the administrator through the share endpoint."""
    return server.create_share(server.admin_token, "run", run_id, expires_in_days)


def set_state(server, run_id, state):
    with db(server) as con:
        con.execute("UPDATE runs SET state = ? WHERE run_id = ?", (state, run_id))


def stored_run(server, run_id):
    with db(server) as con:
        con.row_factory = sqlite3.Row
        row = con.execute("SELECT * FROM runs WHERE run_id = ?", (run_id,)).fetchone()
    return dict(row) if row else None


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:8]}"


def create(server, token, **body):
    r = server.post("/api/v1/runs", token=token, json=body)
    assert r.status_code == 201, (r.status_code, r.text)
    return r.json()["run_id"]


@pytest.fixture(scope="module")
def admin_token(server):
    return admin(server)


@pytest.fixture
def alice(server):
    return add_user(server)


@pytest.fixture
def bob(server):
    return add_user(server)


# Lifecycle -----------------------------------------------------------------------------------

def test_create_with_only_a_project(server, alice):
    token, uid = alice
    r = server.post("/api/v1/runs", token=token, json={"project": unique("p")})
    assert r.status_code == 201
    assert r.headers["content-type"] == "application/json"
    run_id = r.json()["run_id"]
    assert re.fullmatch(r"run_[0-9a-f]{1,16}", run_id)
    row = stored_run(server, run_id)
    assert row["state"] == "running"
    assert row["config"] == "{}" and row["env"] == "{}"
    assert row["heartbeat_at"] == row["created_at"]
    assert row["owner_id"] == uid and row["git_commit"] is None


def test_create_keeps_given_members(server, alice):
    token, _ = alice
    project = unique("p")
    past = time.time() - 3600
    run_id = unique("r x/")
    body = {"project": project, "run_id": run_id, "name": "n", "group_name": "g", "sweep_id": "s",
            "config": {"lr": 0.1}, "env": None, "created_at": past, "ignored": [1]}
    assert create(server, token, **body) == run_id
    row = stored_run(server, run_id)
    assert row["created_at"] == pytest.approx(past) and row["heartbeat_at"] == row["created_at"]
    assert (row["name"], row["group_name"], row["sweep_id"], row["env"]) == ("n", "g", "s", "{}")


def test_create_in_someone_elses_project_or_over_their_run(server, alice, bob, admin_token):
    a_token, a_id = alice
    b_token, _ = bob
    project = unique("p")
    run_id = create(server, a_token, project=project)
    server.post(f"/api/v1/runs/{run_id}/finish", token=a_token)

    assert server.post("/api/v1/runs", token=b_token, json={"project": project}).status_code == 403
    # Bob's own project, but Alice's run id: refused, the run stays hers and finished.
    r = server.post("/api/v1/runs", token=b_token, json={"project": unique("q"), "run_id": run_id})
    assert r.status_code == 403
    row = stored_run(server, run_id)
    assert (row["state"], row["owner_id"]) == ("finished", a_id)

    # The owner and an administrator may create over it: it runs again.
    assert create(server, a_token, project=project, run_id=run_id) == run_id
    assert stored_run(server, run_id)["state"] == "running"
    assert create(server, admin_token, project=project, run_id=run_id) == run_id
    assert create(server, admin_token, project=project) != run_id


@pytest.mark.parametrize("headers, data, status", [
    ({}, b'{"project": "p"}', 415),                                          # no content type
    ({"content-type": "text/plain"}, b'{"project": "p"}', 415),
    ({"content-type": "application/json"}, b'{"project": ', 400),
    ({"content-type": "application/json"}, b'{"name": "x"}', 422),          # lacks project, before any token
    ({"content-type": "application/json"}, b'{"project": 5}', 422),
    ({"content-type": "application/json"}, b'{"project": "a", "project": "b"}', 422),
    ({"content-type": "application/vnd.x+json; charset=utf-8"}, b'{"project": "p"}', 401),
    ({"content-type": "application/json"}, b'{"project": "' + b"x" * 2_100_000 + b'"}', 413),
])
def test_create_request_reading(server, headers, data, status):
    assert server.post("/api/v1/runs", headers=headers, data=data).status_code == status


def test_heartbeat_and_access(server, alice, bob):
    a_token, _ = alice
    run_id = create(server, a_token, project=unique("p"), created_at=1000.0)
    assert server.post(f"/api/v1/runs/{run_id}/heartbeat", token=a_token).status_code == 200
    assert stored_run(server, run_id)["heartbeat_at"] > 1000.0
    assert server.post(f"/api/v1/runs/{run_id}/heartbeat", token=bob[0]).status_code == 403
    assert server.post(f"/api/v1/runs/{run_id}/heartbeat").status_code == 401
    assert server.post(f"/api/v1/runs/{run_id}/heartbeat", token="unknown").status_code == 401
    assert server.post("/api/v1/runs/no-such-run/heartbeat").status_code == 404


def test_finish(server, alice):
    token, _ = alice
    project = unique("p")
    run_id = create(server, token, project=project)
    for _ in range(2):
        r = server.post(f"/api/v1/runs/{run_id}/finish", token=token)
        assert (r.status_code, r.text) == (200, "")
        assert stored_run(server, run_id)["state"] == "finished"

    archived = create(server, token, project=project)
    assert server.post(f"/api/v1/runs/{archived}/archive", token=token).status_code == 200
    assert stored_run(server, archived)["state"] == "archived"
    assert server.post(f"/api/v1/runs/{archived}/finish", token=token).status_code == 200
    assert stored_run(server, archived)["state"] == "finished"

    crashed = create(server, token, project=project)
    set_state(server, crashed, "crashed")
    assert server.post(f"/api/v1/runs/{crashed}/finish", token=token).status_code == 200
    assert stored_run(server, crashed)["state"] == "crashed"
    assert server.post(f"/api/v1/runs/{crashed}/heartbeat", token=token).status_code == 200
    assert stored_run(server, crashed)["state"] == "crashed"


def test_resume_archive_delete(server, alice, bob):
    token, _ = alice
    run_id = create(server, token, project=unique("p"), created_at=time.time() - 30)
    server.post(f"/api/v1/runs/{run_id}/finish", token=token)
    before = stored_run(server, run_id)["heartbeat_at"]
    r = server.post(f"/api/v1/runs/{run_id}/resume", token=token)
    assert (r.status_code, r.text) == (200, '{"status":"resumed"}')
    row = stored_run(server, run_id)
    assert row["state"] == "running" and row["heartbeat_at"] > before

    assert server.post(f"/api/v1/runs/{run_id}/archive", token=bob[0]).status_code == 403
    assert server.post(f"/api/v1/runs/{run_id}/archive", token=token).status_code == 200
    assert stored_run(server, run_id)["heartbeat_at"] == row["heartbeat_at"]

    assert server.post(f"/api/v1/runs/{run_id}/delete", token=bob[0]).status_code == 403
    assert server.post(f"/api/v1/runs/{run_id}/delete").status_code == 401
    assert server.post(f"/api/v1/runs/{run_id}/delete", token=token).status_code == 200
    assert stored_run(server, run_id) is None
    assert server.post(f"/api/v1/runs/{run_id}/finish", token=token).status_code == 404
    assert server.post(f"/api/v1/runs/{run_id}/resume", token=token).status_code == 404


def test_percent_encoded_run_ids(server, alice):
    token, _ = alice
    run_id = unique("with space")
    create(server, token, project=unique("p"), run_id=run_id)
    encoded = run_id.replace(" ", "%20")
    assert server.post(f"/api/v1/runs/{encoded}/finish", token=token).status_code == 200
    assert stored_run(server, run_id)["state"] == "finished"
    assert server.post("/api/v1/runs/%FF%FE/finish", token=token).status_code == 400


def test_copy(server, alice, bob, admin_token):
    token, uid = alice
    project = unique("p")
    source = create(server, token, project=project, name="orig", sweep_id="s", config={"lr": 1})
    with db(server) as con:
        con.execute("INSERT INTO metrics (run_id, step, wall_time, key, context, value) VALUES (?, 1, 1, 'k', '', 1)",
                    (source,))

    for body, name in (({}, "orig"), ({"name": "x"}, "x"), ({"name": None}, "orig")):
        r = server.post(f"/api/v1/runs/{source}/copy", token=token, json=body)
        assert r.status_code == 201
        copy = stored_run(server, r.json()["run_id"])
        assert copy["run_id"] != source
        assert (copy["name"], copy["state"], copy["sweep_id"], copy["owner_id"]) == (name, "finished", None, uid)
        assert copy["config"] == '{"lr":1}' and copy["project"] == project
        last = server.get(f"/api/v1/runs/{copy['run_id']}/last_step", token=token)
        assert last.json() == {"last_step": None}
    assert stored_run(server, source)["state"] == "running"

    assert server.post(f"/api/v1/runs/{source}/copy", token=bob[0], json={}).status_code == 403
    assert server.post(f"/api/v1/runs/{source}/copy", json={}).status_code == 401


@pytest.mark.parametrize("headers, data, status", [
    ({}, b"{}", 415),                                   # before the run is looked up
    ({"content-type": "application/json"}, b"", 400),
    ({"content-type": "application/json"}, b"{}", 404),
    ({"content-type": "application/json"}, b'{"name": 3}', 422),
])
def test_copy_request_reading(server, alice, headers, data, status):
    r = server.post("/api/v1/runs/no-such-run/copy", token=alice[0], headers=headers, data=data)
    assert r.status_code == status


# States, diff, last step ----------------------------------------------------------------------

def test_run_states(server, alice, bob, admin_token):
    token, _ = alice
    project = unique("p")
    r1 = create(server, token, project=project)
    r2 = create(server, token, project=project)
    server.post(f"/api/v1/runs/{r2}/finish", token=token)
    b1 = create(server, bob[0], project=unique("q"))
    share = add_share(server, b1)

    query = f" {r1} ,, {r2}\t,{b1},missing,{r1}"
    r = server.get("/api/v1/runs/states", token=token, params={"run_ids": query, "token": share})
    assert r.status_code == 200
    assert r.json() == {r1: "running", r2: "finished"}
    assert server.get("/api/v1/runs/states", token=admin_token,
                      params={"run_ids": f"{r1},{b1}"}).json() == {r1: "running", b1: "running"}
    assert server.get("/api/v1/runs/states?run_ids=", token=token).json() == {}
    assert server.get("/api/v1/runs/states", token=token).status_code == 400
    assert server.get(f"/api/v1/runs/states?run_ids={r1}&run_ids={r2}", token=token).status_code == 400
    assert server.get(f"/api/v1/runs/states?run_ids={r1}").status_code == 401
    assert server.get(f"/api/v1/runs/states?run_ids={r1}&token={share}").status_code == 401


def test_diff(server, alice, bob):
    token, _ = alice
    project = unique("p")
    x = create(server, token, project=project, config={"lr": 0.1, "bs": 32, "old": True})
    z = create(server, token, project=project, config={"lr": 0.2, "bs": 32, "new": [1]})
    expected = {"lr": {"op": "modified", "old": 0.1, "new": 0.2},
                "old": {"op": "removed", "old": True}, "new": {"op": "added", "new": [1]}}
    for query in (f"?a={x}&run_id_a=ignored&b={z}", f"?run_id_a={x}&run_id_b={z}"):
        r = server.get("/api/v1/runs/diff" + query, token=token)
        assert (r.status_code, r.json()) == (200, expected)

    assert server.get(f"/api/v1/runs/diff?a={x}").status_code == 400
    assert server.get(f"/api/v1/runs/diff?b={x}", token=token).status_code == 400
    assert server.get(f"/api/v1/runs/diff?a={x}&b={z}").status_code == 401
    assert server.get(f"/api/v1/runs/diff?a={x}&b={z}", token=bob[0]).status_code == 403
    assert server.get(f"/api/v1/runs/diff?a={x}&b=missing", token=token).status_code == 404
    assert server.get(f"/api/v1/runs/diff?a={x}&a={z}&b={z}", token=token).status_code == 400

    share = add_share(server, x)
    r = server.get(f"/api/v1/runs/diff?a={x}&b={x}&token={share}")
    assert r.status_code == 200 and r.json() == {}
    assert server.get(f"/api/v1/runs/diff?a={x}&b={z}&token={share}").status_code == 401


def test_last_step(server, alice, bob):
    token, _ = alice
    run_id = create(server, token, project=unique("p"))
    url = f"/api/v1/runs/{run_id}/last_step"
    assert server.get(url, token=token).json() == {"last_step": None}
    with db(server) as con:
        con.executemany("INSERT INTO metrics (run_id, step, wall_time, key, context, value) VALUES (?, ?, 1, 'k', '', 1)",
                        [(run_id, 5), (run_id, 12), (run_id, 3)])
    r = server.get(url, token=token)
    assert (r.status_code, r.text) == (200, '{"last_step":12}')

    share = add_share(server, run_id)
    assert server.get(f"{url}?token={share}").json() == {"last_step": 12}
    assert server.get(f"{url}?token={add_share(server, run_id, expires_in_days=0)}").status_code == 401
    assert server.get(url).status_code == 401
    assert server.get(url, token=bob[0]).status_code == 403
    assert server.get(f"{url}?token={share}", token=bob[0]).status_code == 200
    assert server.get(f"{url}?token=a&token=b", token=token).status_code == 400
    assert server.get("/api/v1/runs/no-such-run/last_step").status_code == 404


# Project deletion --------------------------------------------------------------------------

def test_project_deletion(server, alice, bob, admin_token):
    token, _ = alice
    project = unique("proj with space")
    path = f"/api/v1/projects/{project.replace(' ', '%20')}/delete"
    runs = [create(server, token, project=project) for _ in range(3)]
    with db(server) as con:
        con.execute("INSERT INTO reports (id, owner_id, project, title, body, created_at) VALUES (?, NULL, ?, 't', 'b', 1)",
                    (unique("report"), project))

    assert server.post(path).status_code == 403
    assert server.post(path, token="unknown").status_code == 403
    assert server.post(path, token=bob[0]).status_code == 403

    r = server.post(path, token=token)
    assert r.status_code == 409
    assert r.json() == {"error": "invalid operation: project has 3 running run(s)"}
    assert all(stored_run(server, run_id) for run_id in runs)

    for run_id in runs[:2]:
        server.post(f"/api/v1/runs/{run_id}/finish", token=token)
    assert server.post(path, token=token).json() == {"error": "invalid operation: project has 1 running run(s)"}
    server.post(f"/api/v1/runs/{runs[2]}/archive", token=token)
    r = server.post(path, token=token)
    assert (r.status_code, r.json()) == (200, {"deleted": 3})
    assert not any(stored_run(server, run_id) for run_id in runs)
    with db(server) as con:
        assert con.execute("SELECT COUNT(*) FROM reports WHERE project = ?", (project,)).fetchone()[0] == 0

    empty = f"/api/v1/projects/{unique('empty')}/delete"
    assert server.post(empty, token=admin_token).json() == {"deleted": 0}
    assert server.post(empty, token=token).status_code == 403


def test_project_deletion_sees_every_run(server, admin_token):
    """The running-run check and the count cover projects larger than a page."""
    project = unique("big")
    with db(server) as con:
        con.executemany("INSERT INTO runs (run_id, project, state, created_at) VALUES (?, ?, ?, ?)",
                        [(f"{project}_{i}", project, "running" if i == 0 else "finished", 1000.0 - i)
                         for i in range(150)])
    path = f"/api/v1/projects/{project}/delete"
    assert server.post(path, token=admin_token).status_code == 409
    set_state(server, f"{project}_0", "finished")
    assert server.post(path, token=admin_token).json() == {"deleted": 150}


# Run list ----------------------------------------------------------------------------------

def test_run_list(server, alice, bob, admin_token):
    token, uid = alice
    pa, pb, pc = unique("pa"), unique("pb"), unique("pc")
    # Recent times, so the heartbeat sweep leaves the running ones alone.
    base = time.time() - 10
    a1 = create(server, token, project=pa, name="val-LOSS", created_at=base, config={"lr": 0.1})
    a2 = create(server, token, project=pb, name="ÜBERLAUF", created_at=base + 1, config={"lr": 0.5})
    a3 = create(server, token, project=pc, created_at=base + 2)
    server.post(f"/api/v1/runs/{a2}/finish", token=token)
    b1 = create(server, bob[0], project=unique("pz"), created_at=base + 3)
    with db(server) as con:
        con.executemany("INSERT INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        [(a1, "acc", "", 0.95, 0.97, 4, 0.1, 0.97),
                         (a1, "loss", "train", None, None, None, None, None),
                         (a2, "acc", "", 0.5, 0.6, 2, 0.2, 0.6)])

    def ids(params=None, who=token):
        r = server.get("/api/v1/runs", token=who, params=params)
        assert r.status_code == 200, r.text
        return [item["run_id"] for item in r.json()], r.headers["x-total-count"]

    assert ids() == ([a3, a2, a1], "3")
    r = server.get("/api/v1/runs", token=token, params={"project": pa})
    assert r.json() == [{
        "run_id": a1, "name": "val-LOSS", "state": "running", "project": pa, "created_at": base,
        "sweep_id": None, "config": {"lr": 0.1}, "env": {},
        "summary": {"acc/": {"best": 0.97, "best_step": 4, "last": 0.95, "max": 0.97, "min": 0.1},
                    "loss/train": {"best": None, "best_step": None, "last": None, "max": None, "min": None}},
        "owner_id": uid}]
    assert list(r.json()[0]) == ["run_id", "name", "state", "project", "created_at", "sweep_id", "config", "env",
                                 "summary", "owner_id"]

    assert ids({"project": pa, "projects": f" {pb} ,{pc}"}) == ([a3, a2], "3")
    assert ids({"projects": " , "}) == ([], "3")
    assert ids({"state": "finished"}) == ([a2], "1")
    assert ids({"name": "loss"}) == ([a1], "3")
    assert ids({"name": "überl"}) == ([a2], "3")
    assert ids({"name": a3[-6:].upper()}) == ([a3], "3")
    assert ids({"expr": "metric.acc>0.9"}) == ([a1], "3")
    assert ids({"expr": 'config.lr >= 0.5 or state == "running"'}) == ([a3, a2, a1], "3")
    assert ids({"expr": "config.lr > 0.2"}) == ([a2], "3")
    assert ids({"expr": "((( not parsed"}) == ([a3, a2, a1], "3")
    assert ids({"limit": 1, "name": "loss"}) == ([], "3")
    assert ids({"limit": 2}) == ([a3, a2], "3")
    assert ids({"limit": 2, "offset": 2}) == ([a1], "3")
    assert ids(who=bob[0]) == ([b1], "1")
    admin_ids, admin_total = ids({"projects": f"{pa},{pb}"}, who=admin_token)
    assert admin_ids == [a2, a1] and int(admin_total) >= 4

    assert server.get("/api/v1/runs").status_code == 401
    assert server.get("/api/v1/runs?limit=ten", token=token).status_code == 400
    assert server.get("/api/v1/runs?offset=1&offset=2", token=token).status_code == 400
    assert server.get("/api/v1/runs?token=x").status_code == 401


def test_run_list_default_page(server):
    token, _ = add_user(server)
    r0 = create(server, token, project=unique("p"), created_at=1.0)
    with db(server) as con:
        _, uid = con.execute("SELECT token, user_id FROM api_tokens WHERE token = ?", (token,)).fetchone()
        con.executemany("INSERT INTO runs (run_id, project, state, created_at, owner_id) VALUES (?, 'bulk', 'finished', ?, ?)",
                        [(unique("bulk"), 100.0 + i, uid) for i in range(120)])
    r = server.get("/api/v1/runs", token=token)
    assert len(r.json()) == 100 and r.headers["x-total-count"] == "121"
    assert r0 not in [item["run_id"] for item in r.json()]


# Sweeps ------------------------------------------------------------------------------------

def test_sweeps(server, alice, bob, admin_token):
    token, _ = alice
    project = unique("p")
    s1, s2 = unique("s1"), unique("s2")
    base = time.time() - 10
    r1 = create(server, token, project=project, sweep_id=s1, config={"lr": 1, "bs": 2}, created_at=base)
    r2 = create(server, token, project=project, sweep_id=s1, config={"lr": 1, "seed": 3}, created_at=base + 1)
    r3 = create(server, token, project=project, sweep_id=s1, config=[1, 2], created_at=base + 2)
    r4 = create(server, token, project=project, sweep_id=s2, created_at=base + 3)
    create(server, token, project=project, sweep_id="", created_at=base + 4)
    create(server, token, project=project, created_at=base + 5)
    create(server, bob[0], project=unique("q"), sweep_id=unique("bob"))

    r = server.get("/api/v1/sweeps", token=token)
    assert r.status_code == 200 and r.headers["x-total-count"] == "2"
    assert r.json() == [
        {"sweep_id": s1, "run_count": 3, "run_ids": [r3, r2, r1], "config_keys": ["lr", "seed", "bs"],
         "best_metric": None},
        {"sweep_id": s2, "run_count": 1, "run_ids": [r4], "config_keys": [], "best_metric": None},
    ]
    assert list(r.json()[0]) == ["sweep_id", "run_count", "run_ids", "config_keys", "best_metric"]

    page = server.get("/api/v1/sweeps?offset=1&limit=1", token=token)
    assert [g["sweep_id"] for g in page.json()] == [s2] and page.headers["x-total-count"] == "2"
    beyond = server.get("/api/v1/sweeps?offset=5", token=token)
    assert beyond.json() == [] and beyond.headers["x-total-count"] == "2"
    assert server.get(f"/api/v1/sweeps?project={project}", token=token).headers["x-total-count"] == "2"
    assert server.get("/api/v1/sweeps?project=nothing-here", token=token).json() == []
    assert len(server.get("/api/v1/sweeps", token=bob[0]).json()) == 1
    admin_ids = [g["sweep_id"] for g in server.get("/api/v1/sweeps?limit=-1", token=admin_token).json()]
    assert s1 in admin_ids and s2 in admin_ids

    assert server.get("/api/v1/sweeps").status_code == 401
    assert server.get("/api/v1/sweeps?limit=x", token=token).status_code == 400


def test_sweeps_cover_every_run(server):
    token, uid = add_user(server)
    sweep = unique("wide")
    with db(server) as con:
        con.executemany("INSERT INTO runs (run_id, project, state, sweep_id, created_at, owner_id) "
                        "VALUES (?, 'p', 'finished', ?, ?, ?)",
                        [(unique("w"), sweep, float(i), uid) for i in range(130)])
    groups = server.get("/api/v1/sweeps", token=token).json()
    assert [(g["sweep_id"], g["run_count"]) for g in groups] == [(sweep, 130)]


def test_a_script_project_is_not_taken_over(server, alice, admin_token):
    # A training script logs runs without owner: the project is the administrators' alone, and an
    # earlier run from another user would otherwise make that user its owner.
    token, _ = alice
    project = unique("scripted")
    run_id = unique("script")
    with db(server) as con:
        con.execute("INSERT INTO runs (run_id, project, state, created_at) VALUES (?, ?, 'finished', ?)",
                    (run_id, project, time.time()))
    r = server.post("/api/v1/runs", token=token, json={"project": project, "created_at": 1.0})
    assert r.status_code == 403 and r.content == b""
    assert server.post(f"/api/v1/runs/{run_id}/delete", token=token).status_code == 403
    assert stored_run(server, run_id) is not None
    with db(server) as con:
        assert con.execute("SELECT COUNT(*) FROM runs WHERE project = ?", (project,)).fetchone()[0] == 1
    assert create(server, admin_token, project=project)
