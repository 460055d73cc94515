"""Share links through the real server: who may create one for what, the token and url, lifetimes,
the caller's list with its count, revoking and re-timing, and links of deleted runs.

Users and their API tokens are written straight into the SQLite file; everything else goes
through the endpoints.
"""

import base64
import re
import time
import uuid

import pytest

from conftest import Cast

TOKEN = re.compile(r"[1-9a-f][0-9a-f]{0,31}")


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


class World(Cast):
    def run(self, token, run_id=None, project=None):
        body = {"project": project or unique("p")}
        if run_id:
            body["run_id"] = run_id
        r = self.server.post("/api/v1/runs", token=token, json=body)
        assert r.status_code == 201, r.text
        return r.json()["run_id"]

    def record(self, kind, token):
        body = {"project": "p", "title": "t", "body": "b"} if kind == "reports" else \
            {"title": "t", "run_ids": "[]", "chart_defs": "{}"}
        r = self.server.post(f"/api/v1/{kind}", token=token, json=body)
        assert r.status_code == 201, r.text
        return r.json()["id"]

    def share(self, token, resource_type, resource_id, **extra):
        return self.server.post("/api/v1/share", token=token,
                                json={"resource_type": resource_type, "resource_id": resource_id, **extra})

    def opens_run(self, run_id, share):
        return self.server.get(f"/api/v1/runs/{run_id}/last_step", params={"token": share}).status_code == 200


@pytest.fixture(scope="module")
def world(server):
    return World(server)


def test_creation_answers_token_and_url(world, server):
    run_id = world.run(world.alice)
    r = world.share(world.alice, "run", run_id)
    assert r.status_code == 201 and list(r.json()) == ["token", "url"]
    token = r.json()["token"]
    assert TOKEN.fullmatch(token) and r.json()["url"] == "/share?token=" + token
    assert world.opens_run(run_id, token)
    assert world.share(world.alice, "run", run_id).json()["token"] != token
    # The link is logged by what it opens, never by its token.
    assert server.put(f"/api/v1/shares/{token}", token=world.alice, json={}).status_code == 200
    assert server.wait_for_output(f"share token created resource_type=run resource_id={run_id}")
    assert token not in server.stdout()


def test_who_may_share_what(world):
    run_id = world.run(world.alice)
    report_id = world.record("reports", world.alice)
    explore_id = world.record("explores", world.alice)
    cases = [
        # resource_type, resource_id, {caller: status}
        ("run", run_id, {world.alice: 201, world.bob: 403, None: 401, world.admin: 201}),
        ("run", "missing-run", {None: 404, world.alice: 404}),  # the run lookup comes before the token
        ("report", report_id, {world.alice: 201, world.bob: 403, None: 401, world.admin: 201}),
        ("report", "missing-report", {world.alice: 403, world.admin: 201}),
        ("explore", explore_id, {world.alice: 201, world.bob: 403, None: 401, world.admin: 201}),
        ("explore", "missing-explore", {world.alice: 403, world.admin: 201}),
        ("Run", run_id, {world.alice: 403, None: 401, world.admin: 201}),  # another type, only for administrators
        ("dataset", "d1", {world.alice: 403, world.admin: 201}),
    ]
    for resource_type, resource_id, expected in cases:
        for caller, status in expected.items():
            got = world.share(caller, resource_type, resource_id).status_code
            assert got == status, (resource_type, resource_id, caller, got)


@pytest.mark.parametrize("kwargs, status", [
    pytest.param({"json": {"resource_type": "run", "resource_id": "x", "expires_in_days": -1}}, 422, id="negative"),
    pytest.param({"json": {"resource_type": "run", "resource_id": "x", "expires_in_days": 1.5}}, 422, id="fraction"),
    pytest.param({"json": {"resource_type": "run", "resource_id": "x", "expires_in_days": 4294967296}}, 422,
                 id="over-32-bits"),
    pytest.param({"json": {"resource_type": "run", "resource_id": "x", "expires_in_days": "3"}}, 422, id="text"),
    pytest.param({"json": {"resource_type": "run"}}, 422, id="missing-member"),
    pytest.param({"json": {"resource_type": 1, "resource_id": "x"}}, 422, id="wrong-type"),
    pytest.param({"json": ["run", "x"]}, 422, id="array-too-short"),
    pytest.param({"json": ["run", "x", None, None]}, 422, id="array-too-long"),
    pytest.param({"data": b'{"resource_type":"run","resource_id":"x"}'}, 415, id="no-content-type"),
    pytest.param({"data": b'{"resource_type"', "headers": {"content-type": "application/json"}}, 400, id="not-json"),
])
def test_bad_bodies_are_refused_before_any_check(world, server, kwargs, status):
    # "x" is no run: a body that got through would answer 404.
    assert server.post("/api/v1/share", **kwargs).status_code == status


def test_lifetimes(world, server):
    run_id = world.run(world.alice)
    before = time.time()
    longest = world.share(world.alice, "run", run_id, expires_in_days=4294967295)
    assert longest.status_code == 201
    permanent = world.share(world.alice, "run", run_id, expires_in_days=None).json()["token"]
    array_form = world.server.post("/api/v1/share", token=world.alice, json=["run", run_id, 2])
    assert array_form.status_code == 201
    expired = server.create_share(world.alice, "run", run_id, expires_in_days=0)

    listed = {s["token"]: s for s in server.get("/api/v1/shares", token=world.alice).json()}
    assert listed[permanent]["expires_at"] is None
    far = listed[longest.json()["token"]]
    assert far["expires_at"] == pytest.approx(before + 4294967295 * 86400.0, abs=60)
    assert listed[array_form.json()["token"]]["expires_at"] == pytest.approx(before + 2 * 86400.0, abs=60)
    assert listed[expired]["expires_at"] == pytest.approx(listed[expired]["created_at"], abs=1)
    assert list(listed[expired]) == ["token", "resource_type", "resource_id", "created_at", "expires_at"]
    assert world.opens_run(run_id, permanent) and not world.opens_run(run_id, expired)


def test_revoking_and_re_timing(world, server):
    run_id = world.run(world.alice)
    share = server.create_share(world.alice, "run", run_id)
    path = f"/api/v1/shares/{share}"

    for token, status in ((None, 401), (world.bob, 403)):
        assert server.put(path, token=token, json={}).status_code == status
        assert server.delete(path, token=token).status_code == status
    assert server.put(path, token=world.bob, json={"expires_in_days": -1}).status_code == 422

    r = server.put(path, token=world.alice, json={"expires_in_days": 0})
    assert (r.status_code, r.content) == (200, b"")
    assert not world.opens_run(run_id, share)
    # The expiry does not matter for the owner: an expired link can be revived.
    assert server.put(path, token=world.alice, json={}).status_code == 200
    assert world.opens_run(run_id, share)
    assert server.put(path, token=world.alice, json=[0]).status_code == 200
    assert server.put(path, token=world.alice, json={"expires_in_days": None}).status_code == 200
    assert world.opens_run(run_id, share)

    # Administrators may act on any token; others learn nothing about unknown ones.
    for method in ("PUT", "DELETE"):
        assert server.request(method, "/api/v1/shares/unknown", token=world.alice, json={}).status_code == 403
        assert server.request(method, "/api/v1/shares/unknown", token=world.admin, json={}).status_code == 200

    r = server.delete(path, token=world.alice)
    assert (r.status_code, r.content) == (200, b"")
    assert not world.opens_run(run_id, share)
    assert share not in {s["token"] for s in server.get("/api/v1/shares", token=world.admin).json()}


def test_list_shows_each_caller_what_they_own(world, server):
    run_id = world.run(world.alice)
    report_id = world.record("reports", world.alice)
    explore_id = world.record("explores", world.alice)
    own = {t: server.create_share(world.alice, t, i) for t, i in (("run", run_id), ("report", report_id),
                                                                  ("explore", explore_id))}
    odd = server.create_share(world.admin, "dataset", "d1")

    def tokens(token):
        r = server.get("/api/v1/shares", token=token, params={"limit": -1})
        assert r.status_code == 200 and r.headers["x-total-count"] == str(len(r.json()))
        return {s["token"] for s in r.json()}

    assert set(own.values()) <= tokens(world.alice) and odd not in tokens(world.alice)
    assert not set(own.values()) & tokens(world.bob)
    assert set(own.values()) | {odd} <= tokens(world.admin)
    # A share whose report is gone leaves its owner's list but stays in the administrator's.
    assert server.delete(f"/api/v1/reports/{report_id}", token=world.alice).status_code == 200
    assert own["report"] not in tokens(world.alice) and own["run"] in tokens(world.alice)
    assert own["report"] in tokens(world.admin)

    assert server.get("/api/v1/shares").status_code == 401
    assert server.get("/api/v1/shares", token=world.alice, params={"limit": "many"}).status_code == 400


def test_list_pages_past_a_hundred_shares(start_server):
    srv = start_server()
    alice, _ = srv.add_user()
    bob, _ = srv.add_user()
    run_id = srv.post("/api/v1/runs", token=alice, json={"project": "many"}).json()["run_id"]
    mine = [srv.create_share(alice, "run", run_id) for _ in range(120)]
    srv.create_share(srv.admin_token, "dataset", "d")

    def page(token, **params):
        r = srv.get("/api/v1/shares", token=token, params=params)
        assert r.status_code == 200
        return r.headers["x-total-count"], [s["token"] for s in r.json()]

    total, first = page(alice)
    assert total == "120" and len(first) == 100
    total, rest = page(alice, offset=100)
    assert total == "120" and sorted(first + rest) == sorted(mine)
    assert page(alice, offset=5, limit=2) == ("120", first[5:7])
    assert page(alice, offset=-1) == ("120", [])
    assert page(alice, offset=110, limit=-1) == ("120", rest[10:])
    assert page(srv.admin_token, limit=-1)[0] == "121"
    assert page(bob) == ("0", [])


def test_run_links_die_with_their_run(world, server):
    run_id = unique("reborn")
    world.run(world.alice, run_id=run_id)
    share = server.create_share(world.alice, "run", run_id)
    assert world.opens_run(run_id, share)
    assert server.post(f"/api/v1/runs/{run_id}/delete", token=world.alice).status_code == 200
    world.run(world.alice, run_id=run_id)
    assert not world.opens_run(run_id, share)
    assert share not in {s["token"] for s in server.get("/api/v1/shares", token=world.admin,
                                                        params={"limit": -1}).json()}

    # Deleting a whole project takes its runs' links too, and leaves report links alone.
    project = unique("doomed")
    doomed = world.run(world.alice, project=project)
    assert server.post(f"/api/v1/runs/{doomed}/finish", token=world.alice).status_code == 200
    share = server.create_share(world.alice, "run", doomed)
    report_share = server.create_share(world.admin, "report", "some-report")
    assert server.post(f"/api/v1/projects/{project}/delete", token=world.alice).status_code == 200
    world.run(world.alice, run_id=doomed, project=project)
    assert not world.opens_run(doomed, share)
    listed = {s["token"] for s in server.get("/api/v1/shares", token=world.admin, params={"limit": -1}).json()}
    assert share not in listed and report_share in listed


def test_every_run_read_takes_live_run_links_only(world, server):
    run_id = world.run(world.alice)
    other_run = world.run(world.alice)
    table = server.post(f"/api/v1/runs/{run_id}/tables", token=world.alice,
                        json={"name": "t", "columns": [], "data": [], "step": 0}).json()["id"]
    media = server.post(f"/api/v1/runs/{run_id}/media", token=world.alice,
                        json={"name": "m", "kind": "text", "ext": "txt", "step": 0,
                              "data": base64.b64encode(b"hi").decode()}).json()["id"]
    live = server.create_share(world.alice, "run", run_id)
    refused = {"expired": server.create_share(world.alice, "run", run_id, expires_in_days=0),
               "report type": server.create_share(world.admin, "report", run_id),
               "other case": server.create_share(world.admin, "Run", run_id),
               "other run": server.create_share(world.alice, "run", other_run)}
    reads = [("GET", f"/api/v1/runs/{run_id}/last_step", {}),
             ("GET", "/api/v1/runs/diff", {"a": run_id, "b": run_id}),
             ("GET", "/api/v1/metrics", {"run_id": run_id}),
             ("POST", "/api/v1/metrics:batch-query", {}),
             ("GET", f"/api/v1/runs/{run_id}/histograms", {}),
             ("GET", f"/api/v1/runs/{run_id}/texts", {}),
             ("GET", f"/api/v1/runs/{run_id}/figures", {}),
             ("GET", f"/api/v1/runs/{run_id}/media", {}),
             ("GET", f"/api/v1/runs/{run_id}/media/{media}/file", {}),
             ("GET", f"/api/v1/runs/{run_id}/tables", {}),
             ("GET", f"/api/v1/runs/{run_id}/tables/{table}", {}),
             ("GET", f"/api/v1/runs/{run_id}/dashboards", {}),
             ("GET", f"/api/v1/runs/{run_id}/stream", {})]
    batch = {"queries": [{"run_id": run_id}]}

    def status(method, path, params, share, token=None):
        body = batch if method == "POST" else None
        with server.session.request(method, server.url(path), params={**params, "token": share}, json=body,
                                    headers={"authorization": f"Bearer {token}"} if token else {},
                                    stream=True, timeout=30) as r:
            return r.status_code

    for method, path, params in reads:
        assert status(method, path, params, live) == 200, path
        for name, share in refused.items():
            assert status(method, path, params, share) == 401, (path, name)
            assert status(method, path, params, share, world.bob) == 403, (path, name)
