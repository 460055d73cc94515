"""Run dashboards through the real server: layouts kept as text, partial changes, the run's read
and write rules, and share links on the list.

Users and their API tokens are written straight into the SQLite file; everything else goes
through the endpoints.
"""

import json
import re
import uuid

import pytest

from conftest import Cast

DEFAULT_LAYOUT = '{"version":1,"widgets":[]}'


class World(Cast):
    def run(self, token=None):
        r = self.server.post("/api/v1/runs", token=token or self.alice, json={"project": f"p-{uuid.uuid4().hex[:8]}"})
        assert r.status_code == 201, r.text
        return r.json()["run_id"]

    def create(self, run_id, body, token=None):
        r = self.server.post(f"/api/v1/runs/{run_id}/dashboards", token=token or self.alice, json=body)
        assert r.status_code == 201, r.text
        assert list(r.json()) == ["id"] and re.fullmatch(r"dash_[0-9a-f]{1,16}", r.json()["id"])
        return r.json()["id"]

    def listed(self, run_id, token=None, share=None):
        params = {} if share is None else {"token": share}
        return self.server.get(f"/api/v1/runs/{run_id}/dashboards", token=token, params=params)

    def stored(self, run_id, dashboard_id):
        return next(d for d in self.listed(run_id, self.alice).json() if d["id"] == dashboard_id)


@pytest.fixture(scope="module")
def world(server):
    return World(server)


def test_layouts_are_kept_as_text(world):
    run_id = world.run()
    assert world.listed(run_id, world.alice).json() == []
    plain = world.create(run_id, {"title": "plain"})
    null = world.create(run_id, {"title": "null", "layout": None})
    odd = world.create(run_id, {"title": "odd", "layout": "not json {"})
    array = world.create(run_id, ["array", '{"version":2}'])

    r = world.listed(run_id, world.alice)
    assert r.status_code == 200
    rows = r.json()
    assert [d["id"] for d in rows] == [plain, null, odd, array]  # oldest first
    assert list(rows[0]) == ["id", "run_id", "title", "layout", "created_at", "updated_at"]
    assert '"layout":' + json.dumps(DEFAULT_LAYOUT) in r.text  # a JSON string, not an embedded object
    assert [d["layout"] for d in rows] == [DEFAULT_LAYOUT, DEFAULT_LAYOUT, "not json {", '{"version":2}']
    assert all(d["run_id"] == run_id and d["created_at"] == d["updated_at"] for d in rows)


def test_changes_keep_what_the_body_leaves_out(world, server):
    run_id = world.run()
    dashboard_id = world.create(run_id, {"title": "first", "layout": "L1"})
    path = f"/api/v1/dashboards/{dashboard_id}"
    created = world.stored(run_id, dashboard_id)

    steps = [({}, ("first", "L1")),
             ({"layout": "L2"}, ("first", "L2")),
             ({"title": "second", "layout": None}, ("second", "L2")),
             ([None, "L3"], ("second", "L3"))]
    previous = created["updated_at"]
    for body, (title, layout) in steps:
        r = server.put(path, token=world.alice, json=body)
        assert (r.status_code, r.json()) == (200, {"id": dashboard_id})
        row = world.stored(run_id, dashboard_id)
        assert (row["title"], row["layout"]) == (title, layout)
        assert row["updated_at"] > previous and row["created_at"] == created["created_at"]
        previous = row["updated_at"]

    r = server.delete(path, token=world.alice)
    assert (r.status_code, r.content) == (200, b"")
    assert world.listed(run_id, world.alice).json() == []


def test_dashboards_follow_their_runs_rules(world, server):
    run_id = world.run()
    dashboard_id = world.create(run_id, {"title": "t"})
    path = f"/api/v1/dashboards/{dashboard_id}"
    runs_path = f"/api/v1/runs/{run_id}/dashboards"

    for token, status in ((None, 401), (world.bob, 403), ("unknown", 401)):
        assert world.listed(run_id, token).status_code == status
        assert server.post(runs_path, token=token, json={"title": "x"}).status_code == status
        assert server.put(path, token=token, json={"title": "x"}).status_code == status
        assert server.delete(path, token=token).status_code == status
    assert world.listed(run_id, world.admin).status_code == 200
    assert server.put(path, token=world.admin, json={"title": "by admin"}).status_code == 200

    # Unknown runs and dashboards answer 404 before any token is read.
    assert world.listed("missing-run").status_code == 404
    assert server.post("/api/v1/runs/missing-run/dashboards", json={"title": "x"}).status_code == 404
    assert server.put("/api/v1/dashboards/missing", json={}).status_code == 404
    assert server.delete("/api/v1/dashboards/missing").status_code == 404

    # Dashboards of a deleted run stay stored but can no longer be reached.
    assert server.post(f"/api/v1/runs/{run_id}/delete", token=world.alice).status_code == 200
    assert server.put(path, token=world.alice, json={}).status_code == 404
    assert server.delete(path, token=world.alice).status_code == 404


@pytest.mark.parametrize("method", ["POST", "PUT"])
@pytest.mark.parametrize("kwargs, status", [
    pytest.param({"data": b'{"title":"t"}'}, 415, id="no-content-type"),
    pytest.param({"data": b'{"title"', "headers": {"content-type": "application/json"}}, 400, id="not-json"),
    pytest.param({"json": {"title": "t", "layout": {"version": 1}}}, 422, id="layout-object"),
    pytest.param({"json": {"title": 1}}, 422, id="wrong-type"),
    pytest.param({"data": b'{"title":"a","title":"b"}', "headers": {"content-type": "application/json"}}, 422,
                 id="member-twice"),
    pytest.param({"json": ["t"]}, 422, id="array-too-short"),
    pytest.param({"json": ["t", None, None]}, 422, id="array-too-long"),
])
def test_bodies_are_refused_before_any_check(world, server, method, kwargs, status):
    run_id = world.run()
    path = f"/api/v1/runs/{run_id}/dashboards" if method == "POST" else \
        f"/api/v1/dashboards/{world.create(run_id, {'title': 't'})}"
    assert server.request(method, path, **kwargs).status_code == status
    if method == "POST":
        assert server.post(path, json={}).status_code == 422  # title is required on creation only


def test_share_links_open_the_list_only(world, server):
    run_id = world.run()
    other_run = world.run()
    dashboard_id = world.create(run_id, {"title": "shared"})
    live = server.create_share(world.alice, "run", run_id)
    expired = server.create_share(world.alice, "run", run_id, expires_in_days=0)
    wrong_type = server.create_share(world.admin, "report", run_id)
    other = server.create_share(world.alice, "run", other_run)
    explore_id = server.post("/api/v1/explores", token=world.alice,
                             json={"title": "e", "run_ids": json.dumps([run_id]), "chart_defs": "{}"}).json()["id"]
    via_explore = server.create_share(world.alice, "explore", explore_id)

    for share in (live, via_explore):
        r = world.listed(run_id, share=share)
        assert r.status_code == 200 and [d["id"] for d in r.json()] == [dashboard_id]
        assert world.listed(run_id, world.bob, share=share).status_code == 200
    for share in (expired, wrong_type, other, ""):
        assert world.listed(run_id, share=share).status_code == 401, share
        assert world.listed(run_id, world.bob, share=share).status_code == 403, share
    assert server.get(f"/api/v1/runs/{run_id}/dashboards?token={live}&token={live}").status_code == 400

    # A link never writes.
    assert server.post(f"/api/v1/runs/{run_id}/dashboards?token={live}", json={"title": "x"}).status_code == 401
    assert server.put(f"/api/v1/dashboards/{dashboard_id}?token={live}", json={}).status_code == 401
    assert server.delete(f"/api/v1/dashboards/{dashboard_id}?token={live}").status_code == 401
