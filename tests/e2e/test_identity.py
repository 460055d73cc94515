"""API tokens, the theme and user administration end to end, over the server's SQLite file.

Bulk users are written straight into the database: creating them through the API would hash
every password at full cost.
"""

import re
import sqlite3
import time
import uuid

import pytest

from conftest import ADMIN_PASSWORD

TOKEN = re.compile(r"vk_[0-9a-f]{2,32}")


def db(server):
    return sqlite3.connect(server.db_path, timeout=30)


def new_user(server):
    """(session token, user id, user name) of a freshly registered experimenter."""
    name = "u_" + uuid.uuid4().hex[:10]
    token, uid = server.register(name, "pw")
    return token, uid, name


def me(server, token):
    return server.get("/api/v1/auth/me", token=token)


# API tokens ----------------------------------------------------------------------------------

def test_token_create_list_delete(server):
    session, uid, _ = new_user(server)
    before = time.time()
    r = server.post("/api/v1/tokens", token=session, json={"name": "ci", "expires_in_days": 30})
    assert r.status_code == 201
    assert list(r.json()) == ["expires_at", "name", "token"]
    made = r.json()
    assert TOKEN.fullmatch(made["token"]) and made["name"] == "ci"
    assert before + 30 * 86400 <= made["expires_at"] <= time.time() + 30 * 86400

    # The API token serves like a session, and makes further tokens.
    assert me(server, made["token"]).json()["id"] == uid
    r = server.post("/api/v1/tokens", token=made["token"], json={})
    assert r.status_code == 201 and r.json()["expires_at"] is None and r.json()["name"] is None
    second = r.json()["token"]

    r = server.get("/api/v1/tokens", token=session)
    assert r.status_code == 200 and "x-total-count" not in r.headers
    listed = {t["token"]: t for t in r.json()}
    assert set(listed) == {made["token"], second}
    assert list(listed[second]) == ["token", "user_id", "name", "created_at", "expires_at"]
    assert listed[made["token"]]["user_id"] == uid

    other, _, _ = new_user(server)
    assert server.get("/api/v1/tokens", token=other).json() == []
    assert server.delete(f"/api/v1/tokens/{second}", token=other).status_code == 404
    assert server.delete("/api/v1/tokens/vk_unknown", token=session).status_code == 404

    # A token deleting itself answers 200, then 401.
    r = server.delete(f"/api/v1/tokens/{made['token']}", token=made["token"])
    assert (r.status_code, r.content) == (200, b"")
    assert server.get("/api/v1/tokens", token=made["token"]).status_code == 401
    assert server.delete(f"/api/v1/tokens/{made['token']}", token=session).status_code == 404
    assert me(server, second).status_code == 200


def test_token_expiring_today_is_listed_but_never_authenticates(server):
    session, _, _ = new_user(server)
    r = server.post("/api/v1/tokens", token=session, json=[None, 0])
    assert r.status_code == 201
    dead = r.json()["token"]
    assert me(server, dead).status_code == 401
    assert [t["token"] for t in server.get("/api/v1/tokens", token=session).json()] == [dead]
    assert server.delete(f"/api/v1/tokens/{dead}", token=session).status_code == 200


@pytest.mark.parametrize("body, status", [
    ({"expires_in_days": -1}, 422),
    ({"expires_in_days": 1.5}, 422),
    ({"expires_in_days": 4294967296}, 422),
    ({"expires_in_days": "3"}, 422),
    ([], 422),
    (["a", 1, 2], 422),
    ({"expires_in_days": 4294967295}, 401),
])
def test_token_bodies_are_read_before_the_token(server, body, status):
    assert server.post("/api/v1/tokens", json=body).status_code == status


def test_tokens_need_an_identity(server):
    assert server.get("/api/v1/tokens").status_code == 401
    assert server.delete("/api/v1/tokens/vk_1", token="nope").status_code == 401


def test_login_tokens_are_removed_at_start(start_server):
    srv = start_server()
    session = srv.login("admin", ADMIN_PASSWORD)
    kept = srv.post("/api/v1/tokens", token=session, json={"name": "ci"}).json()["token"]
    dropped = srv.post("/api/v1/tokens", token=session, json={"name": "login"}).json()["token"]
    assert srv.stop() == 0
    again = start_server("--database-url", str(srv.db_path))
    assert me(again, kept).status_code == 200
    assert me(again, dropped).status_code == 401


# Theme ---------------------------------------------------------------------------------------

def test_theme_round_trip(server):
    session, _, _ = new_user(server)
    other, _, _ = new_user(server)
    assert server.get("/api/v1/users/me/theme", token=session).text == '{"theme":"{}"}'
    for theme in ["dark", "", '{"accent":"#ff0000"}']:
        r = server.put("/api/v1/users/me/theme", token=session, json={"theme": theme})
        assert (r.status_code, r.content) == (200, b"")
        r = server.get("/api/v1/users/me/theme", token=session)
        assert r.status_code == 200 and r.json() == {"theme": theme}
    assert server.put("/api/v1/users/me/theme", token=session, json={"theme": {"a": 1}}).status_code == 422
    assert server.put("/api/v1/users/me/theme", token=session, data='{"theme":"x"}').status_code == 415
    assert server.get("/api/v1/users/me/theme", token=session).json() == {"theme": '{"accent":"#ff0000"}'}
    assert server.get("/api/v1/users/me/theme", token=other).json() == {"theme": "{}"}
    assert server.get("/api/v1/users/me/theme").status_code == 401


def test_version(server):
    for headers in [{}, {"authorization": "Bearer nope"}]:
        r = server.get("/api/v1/version", headers=headers)
        assert r.status_code == 200
        assert r.text == '{"name":"vondrik-server","version":"0.1.10"}'


# User administration -------------------------------------------------------------------------

ADMIN_ROUTES = [
    ("GET", "/api/v1/admin/users", None),
    ("POST", "/api/v1/admin/users", {"username": "never", "password": "x"}),
    ("DELETE", "/api/v1/admin/users/{id}", None),
    ("PUT", "/api/v1/admin/users/{id}/role", {"role": "admin"}),
    ("PUT", "/api/v1/admin/users/{id}/password", {"new_password": "x"}),
    ("GET", "/api/v1/admin/users/{id}/projects", None),
]


@pytest.mark.parametrize("method, path, body", ADMIN_ROUTES)
def test_admin_routes_refuse_plain_users_and_anonymous_callers(server, method, path, body):
    session, uid, name = new_user(server)
    target = path.format(id=uid)
    for token in [None, session]:
        r = server.request(method, target, token=token, json=body)
        assert (r.status_code, r.content) == (401, b""), token
    assert me(server, session).json() == {"id": uid, "username": name, "role": "experimenter"}


def test_admin_manages_an_account(server):
    admin = server.admin_token
    r = server.post("/api/v1/admin/users", token=admin, json={"username": "kai", "password": "first", "role": "lead"})
    assert r.status_code == 201
    assert list(r.json()) == ["id", "role", "username"]
    uid = r.json()["id"]
    assert r.json() == {"id": uid, "role": "lead", "username": "kai"}
    assert "token" not in r.text
    token = server.login("kai", "first")
    assert me(server, token).json()["role"] == "lead"

    taken = server.post("/api/v1/admin/users", token=admin, json={"username": "kai", "password": "x"})
    assert taken.status_code == 400 and list(taken.json()) == ["error"]

    r = server.put(f"/api/v1/admin/users/{uid}/password", token=admin, json={"new_password": "second"})
    assert (r.status_code, r.content) == (200, b"")
    assert server.login("kai", "first") is None
    assert server.login("kai", "second")
    assert me(server, token).status_code == 200, "sessions survive a password reset"

    r = server.put(f"/api/v1/admin/users/{uid}/role", token=admin, json={"role": "admin"})
    assert (r.status_code, r.content) == (200, b"")
    assert server.get("/api/v1/admin/users", token=token).status_code == 200

    assert server.put("/api/v1/admin/users/987654/role", token=admin, json={"role": "x"}).status_code == 200
    assert server.put("/api/v1/admin/users/987654/password", token=admin, json={"new_password": "x"}).status_code == 200
    assert server.delete("/api/v1/admin/users/987654", token=admin).status_code == 200

    r = server.delete(f"/api/v1/admin/users/{uid}", token=admin)
    assert (r.status_code, r.content) == (200, b"")
    assert me(server, token).status_code == 401
    assert server.login("kai", "second") is None


def test_admin_cannot_delete_itself(server):
    admin = server.admin_token
    admin_id = me(server, admin).json()["id"]
    r = server.delete(f"/api/v1/admin/users/{admin_id}", token=admin)
    assert (r.status_code, r.content) == (400, b"")
    assert me(server, admin).status_code == 200


def test_user_list_pages_every_user(start_server):
    srv = start_server()
    now = time.time()
    with db(srv) as con:
        con.executemany("INSERT INTO vondrik_users (username, password, role, created_at) VALUES (?, 'x', ?, ?)",
                        [(f"bulk{i:03d}", "experimenter", now) for i in range(120)])
    admin = srv.admin_token

    r = srv.get("/api/v1/admin/users", token=admin)
    assert r.status_code == 200 and r.headers["x-total-count"] == "121"
    users = r.json()
    assert len(users) == 100
    assert users[0] == {"id": users[0]["id"], "role": "admin", "username": "admin"}
    assert re.match(r'\[\{"id":\d+,"role":"admin","username":"admin"\}', r.text)
    assert [u["id"] for u in users] == sorted(u["id"] for u in users)

    r = srv.get("/api/v1/admin/users?offset=100&limit=50", token=admin)
    assert r.headers["x-total-count"] == "121"
    assert [u["username"] for u in r.json()] == [f"bulk{i:03d}" for i in range(99, 120)]
    assert len(srv.get("/api/v1/admin/users?limit=-1", token=admin).json()) == 121
    assert srv.get("/api/v1/admin/users?offset=-1", token=admin).json() == []
    assert srv.get("/api/v1/admin/users?limit=abc", token=admin).status_code == 400


def test_user_projects_across_many_runs(server):
    admin = server.admin_token
    session, uid, _ = new_user(server)
    # The oldest run alone names its project; 101 newer runs come before it in storage order.
    bodies = [{"project": "Old", "created_at": 1.0}] + \
             [{"project": "main" if i % 2 else "b", "created_at": 10.0 + i} for i in range(101)]
    for body in bodies:
        assert server.post("/api/v1/runs", token=session, json=body).status_code == 201

    r = server.get(f"/api/v1/admin/users/{uid}/projects", token=admin)
    assert r.status_code == 200
    assert r.text == ('[{"project":"Old","role":"owner"},{"project":"b","role":"owner"},'
                      '{"project":"main","role":"owner"}]')
    assert server.get("/api/v1/admin/users/987654/projects", token=admin).json() == []
    assert server.get("/api/v1/admin/users/abc/projects").status_code == 400


# Request bodies in array form ----------------------------------------------------------------

@pytest.mark.parametrize("method, path, body", [
    ("POST", "/api/v1/auth/login", ["admin", ADMIN_PASSWORD, "extra"]),
    ("POST", "/api/v1/runs", ["p", None, None, None, None, None, None, None, "extra"]),
    ("POST", "/api/v1/tokens", [None, None, None]),
    ("PUT", "/api/v1/users/me/theme", ["dark", "light"]),
    ("POST", "/api/v1/admin/users", ["a", "b", None, None]),
])
def test_array_form_with_too_many_values_does_not_fit(server, method, path, body):
    r = server.request(method, path, json=body)
    assert r.status_code == 422
    assert r.text.startswith("Failed to deserialize the JSON body into the target type")


def test_array_form_that_is_not_json_stays_malformed(server):
    r = server.post("/api/v1/auth/login", data='["a","b",', headers={"content-type": "application/json"})
    assert r.status_code == 400
    assert r.text.startswith("Failed to parse the request body as JSON")
