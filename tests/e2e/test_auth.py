"""Login, registration, the current user and password changes against the real server."""

import hashlib
import re
import sqlite3
import time

import pytest
import requests

from conftest import ADMIN_PASSWORD

TOKEN = re.compile(r"vk_[0-9a-f]{2,32}")


def me(server, token=None, headers=None):
    return server.get("/api/v1/auth/me", token=token, headers=headers)


def stored_password(server, username):
    with sqlite3.connect(server.db_path) as db:
        row = db.execute("SELECT password FROM vondrik_users WHERE username = ?", (username,)).fetchone()
    return row[0] if row else None


def test_admin_login_gives_session_token_and_identity(server):
    r = server.post("/api/v1/auth/login", json={"username": "admin", "password": ADMIN_PASSWORD})
    assert r.status_code == 200
    assert r.headers["content-type"].startswith("application/json")
    body = r.json()
    assert TOKEN.fullmatch(body["token"])
    assert body["user"] == {"id": body["user"]["id"], "username": "admin", "role": "admin"}
    # Keys in their fixed order: token, then user with id, username, role.
    assert re.fullmatch(r'\{"token":"[^"]+","user":\{"id":\d+,"username":"admin","role":"admin"\}\}', r.text)

    r = me(server, body["token"])
    assert r.status_code == 200
    assert r.text == '{"id":%d,"username":"admin","role":"admin"}' % body["user"]["id"]


def test_admin_password_is_stored_salted(server):
    assert stored_password(server, "admin").startswith("pbkdf2-sha256$600000$")


def test_refused_logins_look_alike_and_are_logged(server):
    server.register("lena", "Zq81-right")
    for username, password in [("lena", "Zq81-wrong"), ("nobody", "Zq81-right"), ("Lena", "Zq81-right")]:
        r = server.post("/api/v1/auth/login", json={"username": username, "password": password})
        assert (r.status_code, r.content) == (401, b""), username
    assert server.wait_for_output("login failed")
    lines = [line for line in server.stdout().splitlines() if "login failed" in line]
    assert any("WARN" in line and "nobody" in line and "request{" in line for line in lines), lines
    assert "Zq81" not in server.stdout(), "passwords never reach the log"


def test_two_logins_give_two_live_sessions(server):
    server.register("mia", "pw")
    a, b = server.login("mia", "pw"), server.login("mia", "pw")
    assert a and b and a != b
    assert me(server, a).json()["username"] == "mia"
    assert me(server, b).json()["username"] == "mia"


def test_register(server):
    r = server.post("/api/v1/auth/register", json={"username": "nora", "password": "pw"})
    assert r.status_code == 200
    body = r.json()
    assert TOKEN.fullmatch(body["token"])
    assert body["user"]["username"] == "nora" and body["user"]["role"] == "experimenter"
    assert me(server, body["token"]).json() == body["user"]
    assert stored_password(server, "nora").startswith("pbkdf2-sha256$")
    assert server.wait_for_output("user registered")

    again = server.post("/api/v1/auth/register", json={"username": "nora", "password": "other"})
    assert again.status_code == 400
    assert list(again.json()) == ["error"] and again.json()["error"]
    assert server.login("nora", "other") is None


def test_register_accepts_empty_name_and_array_form(server):
    r = server.post("/api/v1/auth/register", json={"username": "", "password": ""})
    assert r.status_code == 200
    assert r.json()["user"]["username"] == ""

    r = server.post("/api/v1/auth/register", json=["olga", "pw"])
    assert r.status_code == 200 and r.json()["user"]["username"] == "olga"
    r = server.post("/api/v1/auth/login", json={"username": "olga", "password": "pw", "extra": 1})
    assert r.status_code == 200


@pytest.mark.parametrize("kwargs, status", [
    ({"data": '{"username":"a","password":"b"}'}, 415),
    ({"data": "{", "headers": {"content-type": "application/json"}}, 400),
    ({"json": {"username": "a"}}, 422),
    ({"json": {"username": "a", "password": 1}}, 422),
    ({"json": ["a"]}, 422),
])
def test_bad_login_bodies_are_refused_before_anything_else(server, kwargs, status):
    r = server.post("/api/v1/auth/login", **kwargs)
    assert r.status_code == status
    r = server.post("/api/v1/auth/register", **kwargs)
    assert r.status_code == status


@pytest.mark.parametrize("value", [
    None,
    "bearer {token}",
    "Bearer{token}",
    "BEARER {token}",
    "Token {token}",
    "Bearer {token}x",
    "Bearer  {token}",
])
def test_me_refuses_anything_but_exact_bearer(server, value):
    token = server.admin_token
    headers = {} if value is None else {"authorization": value.format(token=token)}
    r = me(server, headers=headers)
    assert (r.status_code, r.content) == (401, b"")


def test_me_refuses_non_ascii_header_bytes(server):
    r = server.raw(b"GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   b"authorization: Bearer " + server.admin_token.encode() + b"\xe9\r\n\r\n")
    assert r.startswith(b"HTTP/1.1 401")


def test_password_change(server):
    token, _ = server.register("pia", "one")
    put = lambda body, tok=token: server.put("/api/v1/auth/password", token=tok, json=body)

    assert put({"old_password": "one", "new_password": "two"}, tok=None).status_code == 401
    assert put({"old_password": "one", "new_password": "two"}, tok="nope").status_code == 401
    assert put({"old_password": "one"}).status_code == 422

    r = put({"old_password": "wrong", "new_password": "two"})
    assert (r.status_code, r.content) == (400, b"")
    assert server.login("pia", "one")

    r = put({"old_password": "one", "new_password": "two"})
    assert (r.status_code, r.content) == (200, b"")
    assert server.login("pia", "one") is None
    assert server.login("pia", "two")
    assert me(server, token).status_code == 200, "sessions survive a password change"
    assert put(["two", "two"]).status_code == 200


def test_password_body_is_read_before_the_token(server):
    r = server.put("/api/v1/auth/password", data="x")
    assert r.status_code == 415


def test_older_unsalted_hashes_still_log_in(server):
    server.register("quinn", "placeholder")
    legacy = hashlib.sha256(b"old secret").hexdigest()
    with sqlite3.connect(server.db_path) as db:
        db.execute("UPDATE vondrik_users SET password = ? WHERE username = 'quinn'", (legacy,))
    assert server.login("quinn", "old secret")
    assert server.login("quinn", "old secreT") is None
    with sqlite3.connect(server.db_path) as db:
        db.execute("UPDATE vondrik_users SET password = ? WHERE username = 'quinn'", (legacy.upper(),))
    assert server.login("quinn", "old secret") is None


def test_admin_password_setting(start_server):
    srv = start_server("--admin-password", "s3cret-setting")
    assert srv.login("admin", ADMIN_PASSWORD) is None
    token = srv.login("admin", "s3cret-setting")
    assert token and me(srv, token).json()["role"] == "admin"


def test_sessions_end_with_the_server(start_server, tmp_path):
    srv = start_server()
    token = srv.login("admin", ADMIN_PASSWORD)
    assert me(srv, token).status_code == 200
    assert srv.stop() == 0
    again = start_server("--database-url", str(srv.db_path))
    assert me(again, token).status_code == 401
    assert again.login("admin", ADMIN_PASSWORD)
