"""Start-up, routing, the front-end fallback, tracing and shutdown of the real server."""

import re
import resource
import socket
from pathlib import Path

import pytest
import requests

from conftest import APP_JS, INDEX_HTML, launch


def raw_get(server, target):
    """A GET sent as written: requests would normalise "..", this does not."""
    reply = server.raw(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body


def test_startup_logs_its_address_before_accepting(server):
    out = server.stdout()
    starting = out.index("Vondrik Server starting")
    press = out.index("Press Ctrl+C to stop")
    assert starting < press
    assert f"addr={server.host}:{server.port}" in out
    files = server.log_files()
    assert len(files) == 1 and re.fullmatch(r"vondrik-server\.log\.\d{4}-\d{2}-\d{2}", files[0].name)
    assert "vondrik_server: Vondrik Server starting" in files[0].read_text()


def test_version_and_head(server):
    r = server.get("/api/v1/version")
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert r.text == '{"name":"vondrik-server","version":"0.1.10"}'
    h = server.request("HEAD", "/api/v1/version")
    assert h.status_code == 200
    assert h.content == b""
    assert h.headers["content-length"] == str(len(r.content))


@pytest.mark.parametrize("method,path,allow", [
    ("POST", "/api/v1/unknown", "GET,HEAD"),
    ("DELETE", "/api/v1/ingest", "POST"),
    ("GET", "/api/v1/dashboards/d1", "PUT,DELETE"),
    ("PATCH", "/api/v1/runs", "POST,GET,HEAD"),
    ("PUT", "/", "GET,HEAD"),
])
def test_method_not_allowed_lists_the_path_methods(server, method, path, allow):
    r = server.request(method, path)
    assert r.status_code == 405
    assert r.headers["allow"] == allow
    assert r.content == b""


def test_cross_origin_preflight_and_headers(server):
    for path in ("/api/v1/ingest", "/no/such/path"):
        r = server.request("OPTIONS", path, headers={"Origin": "http://ui.test",
                                                     "Access-Control-Request-Method": "POST"})
        assert r.status_code == 200
        assert r.content == b""
        assert r.headers["access-control-allow-origin"] == "*"
        assert r.headers["access-control-allow-methods"] == "*"
        assert r.headers["access-control-allow-headers"] == "*"
    r = server.get("/api/v1/version", headers={"Origin": "http://ui.test"})
    assert r.headers["access-control-allow-origin"] == "*"
    assert r.headers["access-control-expose-headers"] == "*"


@pytest.mark.parametrize("path,content_type,body", [
    ("/", "text/html", INDEX_HTML),
    ("//index.html", "text/html", INDEX_HTML),
    ("/assets/app.js", "text/javascript", APP_JS),
    ("/assets/app.js?v=2", "text/javascript", APP_JS),
    ("/assets/missing.js", "text/html", INDEX_HTML),
    ("/settings/profile", "text/html", INDEX_HTML),
    ("/api/v1/unknown", "text/html", INDEX_HTML),
    ("/api/v1/runs/", "text/html", INDEX_HTML),
])
def test_fallback_serves_the_front_end(server, path, content_type, body):
    r = server.get(path)
    assert r.status_code == 200
    assert r.headers["content-type"] == content_type
    assert r.text == body


def test_fallback_never_leaves_the_front_end_directory(server):
    (server.workdir / "secret.txt").write_text("do not serve")
    assert raw_get(server, "/../secret.txt")[0] == 404
    assert raw_get(server, "/assets/../../secret.txt")[0] == 404
    assert raw_get(server, "/assets/../index.html") == (200, INDEX_HTML.encode())


def test_fallback_without_front_end(start_server):
    srv = start_server(with_frontend=False)
    assert srv.get("/").status_code == 404
    assert srv.get("/assets/app.js").status_code == 404
    assert srv.post("/").status_code == 405


def test_requests_are_traced_without_secrets(server):
    server.get("/api/v1/runs/r1/last_step?token=s3cr3t-share")
    server.delete("/api/v1/tokens/vt_s3cr3t-api")
    server.get("/api/v1/shares/s3cr3t-link")
    server.get("/api/v1/version?probe=trace-check")
    assert server.wait_for_output("probe=trace-check")
    out = server.stdout()
    assert "s3cr3t" not in out
    line = next(l for l in out.splitlines() if "probe=trace-check" in l)
    assert "finished processing request" in line
    assert "method=GET" in line and "version=HTTP/1.1" in line
    assert re.search(r"latency=\d+ ms status=200", line)


def test_body_over_the_limit_is_refused_without_reading_it(server):
    # A body over 2 MiB is refused by the route that reads it; the connection is closed after.
    payload = b"x" * (2_097_152 + 1)
    r = server.post("/api/v1/auth/login", data=payload, headers={"content-type": "application/json"})
    assert r.status_code == 413
    assert server.get("/api/v1/version").status_code == 200


def test_expect_continue_is_answered(server):
    body = b'{"username":"nobody","password":"x"}'
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nConnection: close\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode())
        first = s.recv(1024)
        assert first.startswith(b"HTTP/1.1 100 Continue")
        s.sendall(body)
        rest = b""
        while chunk := s.recv(65536):
            rest += chunk
    assert rest.startswith(b"HTTP/1.1 ") or b"\r\n\r\nHTTP/1.1 " in first + rest


def test_sigterm_shuts_down_cleanly_with_idle_connections(start_server):
    srv = start_server()
    idle = socket.create_connection((srv.host, srv.port))
    idle.sendall(b"GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n")
    assert idle.recv(65536).startswith(b"HTTP/1.1 200")
    assert srv.stop() == 0
    assert "Shutting down gracefully..." in srv.stdout()
    assert idle.recv(1) == b""  # the idle keep-alive connection was closed
    idle.close()
    with pytest.raises(requests.ConnectionError):
        requests.get(srv.url("/api/v1/version"), timeout=2)


def test_many_idle_connections_do_not_lock_others_out(start_server):
    """Started under a soft descriptor limit of 256, the server raises it to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        assert hard > 600, "the test needs a hard descriptor limit above 600"
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        srv = start_server()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    limits = Path(f"/proc/{srv.proc.pid}/limits").read_text()
    row = next(line for line in limits.splitlines() if line.startswith("Max open files"))
    server_soft, server_hard = row.split()[3:5]
    assert server_soft == server_hard
    idle = [socket.create_connection((srv.host, srv.port), timeout=10) for _ in range(300)]
    try:
        assert srv.get("/api/v1/version", timeout=10).status_code == 200
    finally:
        for conn in idle:
            conn.close()


def test_port_in_use_ends_startup_after_the_first_line(server, start_server):
    srv = start_server(port=server.port, require_ready=False)
    assert srv.wait_exit() != 0
    out = srv.stdout()
    assert "Vondrik Server starting" in out
    assert "Press Ctrl+C to stop" not in out
    # The message names the address that could not be bound.
    assert f"Failed to listen on 127.0.0.1:{server.port}: Address already in use" in srv.stderr()


@pytest.mark.parametrize("url, shown", [
    ("{dir}/missing/v.db", '"{dir}/missing/v.db"'),
    ("postgres://user:s3cret@{dir}/missing/v.db", '"postgres://user:***@{dir}/missing/v.db"'),
])
def test_a_database_that_cannot_be_opened_is_named(start_server, tmp_path, url, shown):
    srv = start_server("--storage", "sqlite", "--database-url", url.format(dir=tmp_path), require_ready=False)
    assert srv.wait_exit() != 0
    err = srv.stderr()
    assert err.startswith(f"Failed to open database {shown.format(dir=tmp_path)}: Database("), err
    assert "s3cret" not in err + srv.stdout()


@pytest.mark.parametrize("args", [
    ("--storage", "pg"),
    ("--database-url", "postgres://db/vondrik"),
    ("--database-url", "postgresql://db/vondrik", "--storage", "Pg"),
])
def test_postgres_is_refused(start_server, args):
    srv = start_server(*args, require_ready=False)
    assert srv.wait_exit() != 0
    assert "PostgreSQL support requires --features pg at compile time" in srv.stderr()


def users(db_path):
    import sqlite3
    with sqlite3.connect(db_path) as db:
        return db.execute("SELECT username, role, theme FROM vondrik_users ORDER BY id").fetchall()


def test_first_start_creates_the_administrator_once(start_server):
    srv = start_server()
    assert users(srv.db_path) == [("admin", "admin", "{}")]
    assert srv.stop() == 0

    # An existing admin account is left as it is, and no second one appears.
    import sqlite3
    with sqlite3.connect(srv.db_path) as db:
        db.execute("UPDATE vondrik_users SET role = 'keeper' WHERE username = 'admin'")
    again = start_server("--database-url", str(srv.db_path))
    assert again.wait_for_output("Press Ctrl+C to stop")
    assert users(srv.db_path) == [("admin", "keeper", "{}")]


@pytest.mark.parametrize("args, kind, where", [
    ((), "sqlite", "vondrik.db"),
    (("--storage", "file"), "file", "data"),
])
def test_startup_says_where_data_goes(start_server, args, kind, where):
    srv = start_server(*args)
    [line] = [line for line in srv.stdout().splitlines() if "storage opened" in line]
    assert " INFO " in line
    assert f'storage="{kind}"' in line
    assert f'path="{srv.workdir / where}"' in line
    assert f'artifacts_dir="{srv.artifacts_dir}"' in line and f'log_dir="{srv.log_dir}"' in line


DEFAULT_PASSWORD_WARNING = "created with the built-in default password"


def test_a_new_administrator_with_the_default_password_is_warned_of(start_server):
    srv = start_server()
    [line] = [line for line in srv.stdout().splitlines() if DEFAULT_PASSWORD_WARNING in line]
    assert " WARN " in line and "qelto" not in srv.stdout()
    assert srv.stop() == 0
    # The account exists now: no warning, whatever its password.
    again = start_server("--database-url", str(srv.db_path))
    assert DEFAULT_PASSWORD_WARNING not in again.stdout()
    chosen = start_server("--admin-password", "not-the-default")
    assert DEFAULT_PASSWORD_WARNING not in chosen.stdout()
    assert "not-the-default" not in chosen.stdout()


IGNORED_PASSWORD_WARNING = "--admin-password is used only when the \"admin\" account is created"


def test_an_admin_password_for_an_existing_account_is_warned_of(start_server):
    first = start_server("--admin-password", "first-choice")
    assert IGNORED_PASSWORD_WARNING not in first.stdout()
    assert first.stop() == 0
    again = start_server("--database-url", str(first.db_path), "--admin-password", "second-choice")
    [line] = [line for line in again.stdout().splitlines() if IGNORED_PASSWORD_WARNING in line]
    assert " WARN " in line and "PUT /api/v1/auth/password" in line and "second-choice" not in again.stdout()
    assert again.login("admin", "second-choice") is None and again.login("admin", "first-choice")
    # Without the setting there is nothing to warn of.
    assert again.stop() == 0
    plain = start_server("--database-url", str(first.db_path))
    assert IGNORED_PASSWORD_WARNING not in plain.stdout()


def test_an_ignored_configuration_file_is_logged(start_server, tmp_path):
    lacking = tmp_path / "lacking.toml"
    lacking.write_text('host = "127.0.0.1"\n')
    srv = start_server("--config-file", str(lacking))
    [line] = [line for line in srv.stdout().splitlines() if "configuration file ignored" in line]
    assert " WARN " in line and f'file="{lacking}"' in line and 'lacks the key' in line

    misspelt = tmp_path / "misspelt.yaml"
    misspelt.write_text(f"database_url: {srv.db_path}\ndata_dir: d\nartifacts_dir: a\nfrontend_dir: f\n"
                        f"log_dir: {srv.log_dir}\nhost: 127.0.0.1\nport: 5120\nadmin_pasword: hidden-word\n")
    other = start_server("--config-file", str(misspelt))
    [line] = [line for line in other.stdout().splitlines() if "configuration file keys ignored" in line]
    assert " WARN " in line and f'file="{misspelt}"' in line and "admin_pasword" in line
    assert "hidden-word" not in other.stdout()


@pytest.mark.parametrize("build, args", [
    ("missing", ()),              # no binary: a broken build
    (None, ("--storage", "pg")),  # a server that exits at start-up
])
def test_a_server_that_cannot_start_fails_the_test(tmp_path, monkeypatch, build, args):
    if build:
        monkeypatch.setenv("VONDRIK_BUILD_DIR", str(tmp_path / build))
    outcome = None
    try:
        launch(tmp_path, *args).stop()
    except BaseException as e:  # a skip is no Exception, and must not pass for one
        outcome = e
    assert isinstance(outcome, AssertionError), repr(outcome)
