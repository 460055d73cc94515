"""Reports and saved explores through the real server: owners, administrators, strangers and
share links, lists with their counts, and the bodies both refuse.

Users and their API tokens are written straight into the SQLite file; everything else goes
through the endpoints.
"""

import re
import time
import uuid

import pytest

from conftest import Cast

REPORT_BODY = {"project": "p", "title": "T", "body": "B"}
EXPLORE_BODY = {"title": "T", "run_ids": "[]", "chart_defs": "{}"}

# What the two kinds share; where they differ, the tests below say so.
KINDS = {
    "report": {"path": "/api/v1/reports", "body": REPORT_BODY, "array": ["p", "T", "B"],
               "id": re.compile(r"report_[0-9a-f]{1,16}")},
    "explore": {"path": "/api/v1/explores", "body": EXPLORE_BODY, "array": [None, "T", None, "[]", "{}", None],
                "id": re.compile(r"explore_[0-9a-f]{1,16}")},
}


class World(Cast):
    def create(self, kind, token, **changes):
        endpoint = KINDS[kind]
        r = self.server.post(endpoint["path"], token=token, json={**endpoint["body"], **changes})
        assert r.status_code == 201, (r.status_code, r.text)
        assert list(r.json()) == ["id"] and endpoint["id"].fullmatch(r.json()["id"])
        return r.json()["id"]

    def read(self, kind, record_id, token=None, share=None):
        params = {} if share is None else {"token": share}
        return self.server.get(f"{KINDS[kind]['path']}/{record_id}", token=token, params=params)


@pytest.fixture(scope="module")
def world(server):
    return World(server)


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


# Both kinds -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_single_read_admits_owner_and_administrator_and_answers_403_to_everyone_else(world, kind):
    record_id = world.create(kind, world.alice)
    r = world.read(kind, record_id, world.alice)
    assert r.status_code == 200 and r.json()["id"] == record_id and r.json()["owner_id"] == world.alice_id
    assert world.read(kind, record_id, world.admin).status_code == 200
    # Never 401: without identity the share rule decides, and there is no share.
    for token in (world.bob, None, "not-a-token"):
        assert world.read(kind, record_id, token).status_code == 403
    assert world.read(kind, "missing-id").status_code == 404


@pytest.mark.parametrize("kind", KINDS)
def test_share_links_open_exactly_their_own_record(world, server, kind):
    other = "explore" if kind == "report" else "report"
    record_id = world.create(kind, world.alice)
    sibling = world.create(kind, world.alice)
    live = server.create_share(world.alice, kind, record_id)
    expired = server.create_share(world.alice, kind, record_id, expires_in_days=0)
    wrong_type = server.create_share(world.admin, other, record_id)
    wrong_case = server.create_share(world.admin, kind.capitalize(), record_id)
    of_sibling = server.create_share(world.alice, kind, sibling)

    r = world.read(kind, record_id, share=live)
    assert r.status_code == 200 and r.json() == world.read(kind, record_id, world.alice).json()
    assert world.read(kind, record_id, world.bob, share=live).status_code == 200
    for token in (expired, wrong_type, wrong_case, of_sibling, "", "unknown"):
        assert world.read(kind, record_id, share=token).status_code == 403, token
        assert world.read(kind, record_id, world.bob, share=token).status_code == 403, token
    # The lookup answers first: a missing record is 404 whatever the token.
    assert world.read(kind, "missing-id", share=live).status_code == 404
    path = f"{KINDS[kind]['path']}/{record_id}"
    assert server.get(f"{path}?token={live}&token={live}").status_code == 400
    assert server.get(f"{path}?other=1&token={live}").status_code == 200

    assert server.delete(path, token=world.alice).status_code == 200
    assert world.read(kind, record_id, share=live).status_code == 404


@pytest.mark.parametrize("kind", KINDS)
def test_lists_filter_by_owner_and_count_beyond_the_page(world, server, kind):
    path = KINDS[kind]["path"]
    project = unique("list")
    mine = [world.create(kind, world.alice, project=project) for _ in range(3)]
    theirs = world.create(kind, world.bob, project=project)

    r = server.get(path, token=world.alice, params={"project": project})
    assert r.status_code == 200 and r.headers["x-total-count"] == "3"
    assert sorted(row["id"] for row in r.json()) == sorted(mine)
    page = server.get(path, token=world.alice, params={"project": project, "limit": 1, "offset": 1})
    assert len(page.json()) == 1 and page.headers["x-total-count"] == "3"
    everyone = server.get(path, token=world.admin, params={"project": project})
    assert everyone.headers["x-total-count"] == "4" and theirs in {row["id"] for row in everyone.json()}
    assert server.get(path, token=world.bob, params={"project": project}).headers["x-total-count"] == "1"

    assert server.get(path, params={"project": project}).status_code == 401
    assert server.get(path, token=world.alice, params={"limit": "x"}).status_code == 400
    assert server.get(f"{path}?project=a&project=b", token=world.alice).status_code == 400


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method", ["POST", "PUT"])
@pytest.mark.parametrize("kwargs, status", [
    pytest.param({"data": b'{"title":"t"}'}, 415, id="no-content-type"),
    pytest.param({"data": b'{"title":', "json_type": True}, 400, id="not-json"),
    pytest.param({"json": {"title": "t"}}, 422, id="missing-member"),
    pytest.param({"json": {"title": 5}}, 422, id="wrong-type"),
    pytest.param({"data": b'{"title":"a","title":"b"}', "json_type": True}, 422, id="member-twice"),
    pytest.param({"json": ["t"]}, 422, id="array-too-short"),
    pytest.param({"json": "too-long"}, 422, id="array-too-long"),
])
def test_bodies_are_refused_before_the_token_is_read(world, server, kind, method, kwargs, status):
    endpoint = KINDS[kind]
    kwargs = dict(kwargs)
    if kwargs.get("json") == "too-long":
        kwargs["json"] = endpoint["array"] + ["extra"]
    if kwargs.pop("json_type", False):
        kwargs["headers"] = {"content-type": "application/json"}
    path = endpoint["path"] if method == "POST" else f"{endpoint['path']}/{world.create(kind, world.alice)}"
    assert server.request(method, path, **kwargs).status_code == status
    # The array form itself is accepted.
    assert server.request(method, path, token=world.alice, json=endpoint["array"]).status_code in (200, 201)


# Reports --------------------------------------------------------------------------------------

def test_report_lifecycle(world, server):
    report_id = world.create("report", world.alice, project="pr", title="Title", body="Body")
    row = world.read("report", report_id, world.alice).json()
    assert list(row) == ["id", "owner_id", "project", "title", "body", "created_at"]
    assert row["project"] == "pr" and row["title"] == "Title" and row["body"] == "Body"
    assert abs(row["created_at"] - time.time()) < 60
    path = f"/api/v1/reports/{report_id}"

    # The project is required but never changes.
    r = server.put(path, token=world.alice, json={"project": "elsewhere", "title": "T2", "body": "B2"})
    assert (r.status_code, r.json()) == (200, {"id": report_id})
    assert world.read("report", report_id, world.alice).json() == {**row, "title": "T2", "body": "B2"}
    assert server.put(path, token=world.admin, json=REPORT_BODY).status_code == 200
    assert world.read("report", report_id, world.alice).json()["title"] == "T"

    assert server.put(path, token=world.bob, json=REPORT_BODY).status_code == 403
    assert server.put(path, json=REPORT_BODY).status_code == 401
    assert server.delete(path, token=world.bob).status_code == 403
    assert server.delete(path).status_code == 401
    for token in (world.alice, world.admin):
        assert server.put("/api/v1/reports/missing", token=token, json=REPORT_BODY).status_code == 404
        assert server.delete("/api/v1/reports/missing", token=token).status_code == 404

    r = server.delete(path, token=world.alice)
    assert (r.status_code, r.content) == (200, b"")
    assert world.read("report", report_id, world.alice).status_code == 404
    assert world.create("report", world.alice) != world.create("report", world.alice)
    assert server.post("/api/v1/reports", json=REPORT_BODY).status_code == 401


# Explores -------------------------------------------------------------------------------------

def test_explore_texts_are_kept_byte_for_byte_and_updates_reset_what_they_omit(world, server):
    run_ids = ' [ "a" ,"b"]'
    explore_id = world.create("explore", world.alice, run_ids=run_ids, chart_defs="not json at all")
    row = world.read("explore", explore_id, world.alice).json()
    assert list(row) == ["id", "owner_id", "project", "title", "description", "run_ids", "chart_defs", "config",
                         "created_at", "updated_at"]
    assert (row["project"], row["description"], row["config"]) == ("", "", "{}")
    assert (row["run_ids"], row["chart_defs"]) == (run_ids, "not json at all")
    assert row["created_at"] == row["updated_at"]
    path = f"/api/v1/explores/{explore_id}"

    full = {"project": "elsewhere", "title": "T2", "description": "D", "run_ids": "[]", "chart_defs": "[1]",
            "config": '{"x":1}'}
    r = server.put(path, token=world.alice, json=full)
    assert (r.status_code, r.json()) == (200, {"id": explore_id})
    changed = world.read("explore", explore_id, world.alice).json()
    assert changed["project"] == "" and changed["description"] == "D" and changed["config"] == '{"x":1}'
    assert changed["updated_at"] > row["updated_at"] and changed["created_at"] == row["created_at"]
    assert server.put(path, token=world.alice, json={"title": "T3", "run_ids": "[]", "chart_defs": "{}"}).status_code == 200
    reset = world.read("explore", explore_id, world.alice).json()
    assert (reset["title"], reset["description"], reset["config"]) == ("T3", "", "{}")
    assert server.post("/api/v1/explores", token=world.alice,
                       json={**EXPLORE_BODY, "run_ids": ["a"]}).status_code == 422


def test_explore_writes_never_answer_404(world, server):
    explore_id = world.create("explore", world.alice)
    path = f"/api/v1/explores/{explore_id}"
    assert server.put(path, token=world.bob, json=EXPLORE_BODY).status_code == 403
    assert server.delete(path, token=world.bob).status_code == 403
    assert server.put(path, json=EXPLORE_BODY).status_code == 401
    assert server.delete(path).status_code == 401
    # A stranger cannot tell a missing explore from someone else's; an administrator acts on any id.
    assert server.put("/api/v1/explores/missing", token=world.alice, json=EXPLORE_BODY).status_code == 403
    assert server.delete("/api/v1/explores/missing", token=world.alice).status_code == 403
    r = server.put("/api/v1/explores/missing", token=world.admin, json=EXPLORE_BODY)
    assert (r.status_code, r.json()) == (200, {"id": "missing"})
    assert server.delete("/api/v1/explores/missing", token=world.admin).status_code == 200
    assert world.read("explore", "missing", world.admin).status_code == 404

    assert server.put(path, token=world.admin, json={**EXPLORE_BODY, "title": "by admin"}).status_code == 200
    r = server.delete(path, token=world.alice)
    assert (r.status_code, r.content) == (200, b"")
    assert world.read("explore", explore_id, world.alice).status_code == 404


def test_explore_share_opens_only_runs_its_owner_may_read(world, server):
    project = unique("explored")
    own_run = server.post("/api/v1/runs", token=world.alice, json={"project": project}).json()["run_id"]
    strange_run = server.post("/api/v1/runs", token=world.bob, json={"project": unique("other")}).json()["run_id"]
    explore_id = world.create("explore", world.alice, run_ids=f'["{own_run}","{strange_run}"]')
    share = server.create_share(world.alice, "explore", explore_id)

    assert server.get(f"/api/v1/runs/{own_run}/last_step", params={"token": share}).status_code == 200
    # Listing someone else's run in one's own explore must not open it.
    assert server.get(f"/api/v1/runs/{strange_run}/last_step", params={"token": share}).status_code == 401
    assert server.get(f"/api/v1/runs/{own_run}/dashboards", params={"token": share}).status_code == 200
    assert server.get(f"/api/v1/runs/{strange_run}/dashboards", params={"token": share}).status_code == 401
    assert server.post(f"/api/v1/runs/{own_run}/dashboards?token={share}", json={"title": "t"}).status_code == 401
