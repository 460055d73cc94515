"""Fixtures that run the real vondrik-server binary.

    def test_something(server):            # one server per test module
        r = server.get("/api/v1/version")

    def test_other(start_server):          # a fresh server with its own settings
        srv = start_server("--storage", "sqlite")

`server` and the servers from `start_server` listen on a free port over a temporary SQLite file,
with temporary log, artifacts and front-end directories (the front end holds an index.html and
assets/app.js). Each is stopped with SIGTERM at the end. The binary is
$VONDRIK_BUILD_DIR/server/vondrik-server (default ./build).
"""

import os
import secrets
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
ADMIN_PASSWORD = "qelto"
INDEX_HTML = "<!doctype html><title>vondrik</title>"
APP_JS = "console.log('vondrik');"


def pytest_configure(config):
    config.addinivalue_line("markers", "fresh_clone: builds a copy of the repository as the README does "
                                       "(its own CTest entry, e2e_fresh_clone)")


def build_dir():
    configured = os.environ.get("VONDRIK_BUILD_DIR")
    if configured:
        return Path(configured)
    local = Path.cwd() / "build"
    return local if (local / "server" / "vondrik-server").exists() else REPO / "build"


def server_binary():
    return build_dir() / "server" / "vondrik-server"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """One running vondrik-server and what it was started with."""

    def __init__(self, workdir, args=(), env=None, with_frontend=True, port=None):
        self.workdir = Path(workdir)
        self.port = port or free_port()
        self.host = "127.0.0.1"
        self.base_url = f"http://{self.host}:{self.port}"
        self.db_path = self.workdir / "vondrik.db"
        self.log_dir = self.workdir / "logs"
        self.artifacts_dir = self.workdir / "artifacts"
        self.frontend_dir = self.workdir / "frontend"
        self.data_dir = self.workdir / "data"
        if with_frontend:
            (self.frontend_dir / "assets").mkdir(parents=True, exist_ok=True)
            (self.frontend_dir / "index.html").write_text(INDEX_HTML)
            (self.frontend_dir / "assets" / "app.js").write_text(APP_JS)
        self.stdout_path = self.workdir / "stdout.log"
        self.stderr_path = self.workdir / "stderr.log"
        defaults = {
            "--host": self.host,
            "--port": str(self.port),
            "--database-url": str(self.db_path),
            "--log-dir": str(self.log_dir),
            "--artifacts-dir": str(self.artifacts_dir),
            "--frontend-dir": str(self.frontend_dir),
            "--data-dir": str(self.data_dir),
        }
        given = {a.split("=", 1)[0] for a in args if a.startswith("--")}
        self.args = [str(server_binary())]
        for option, value in defaults.items():
            if option not in given:
                self.args += [option, value]
        self.args += list(args)
        self.env = dict(os.environ)
        self.env["NO_COLOR"] = "1"
        self.env.pop("VONDRIK_LOG", None)
        if env:
            self.env.update(env)
        self.proc = None
        self.session = requests.Session()
        self._admin_token = None

    # Process control -------------------------------------------------------------------------

    def start(self):
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=self.workdir, stdout=self._stdout,
                                     stderr=self._stderr, stdin=subprocess.DEVNULL, env=self.env)
        return self

    def wait_ready(self, timeout=60):
        """True once the server answers; False when it exited first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if requests.get(self.url("/api/v1/version"), timeout=2).status_code == 200:
                    return True
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise TimeoutError(f"server did not answer within {timeout}s:\n{self.stdout()}\n{self.stderr()}")

    def stop(self, timeout=40):
        """SIGTERM, then the exit status (killed after `timeout` seconds)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.session.close()
        self._stdout.close()
        self._stderr.close()
        return self.proc.returncode

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    # Output ----------------------------------------------------------------------------------

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log_files(self):
        return sorted(self.log_dir.glob("vondrik-server.log.*"))

    def wait_for_output(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return True
            time.sleep(0.05)
        return False

    # Requests --------------------------------------------------------------------------------

    def url(self, path):
        return self.base_url + path

    def request(self, method, path, token=None, **kwargs):
        headers = dict(kwargs.pop("headers", None) or {})
        if token is not None:
            headers["authorization"] = f"Bearer {token}"
        kwargs.setdefault("timeout", 30)
        return self.session.request(method, self.url(path), headers=headers, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)

    def delete(self, path, **kwargs):
        return self.request("DELETE", path, **kwargs)

    def raw(self, data, timeout=10):
        """Sends raw bytes on a new connection and returns everything read until it closes."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    # Identities (need the login endpoints) ---------------------------------------------------

    def login(self, username, password):
        """A session token, or None when the login is refused."""
        r = self.post("/api/v1/auth/login", json={"username": username, "password": password})
        return r.json()["token"] if r.status_code == 200 else None

    def register(self, username, password):
        """(token, user id) of a new experimenter."""
        r = self.post("/api/v1/auth/register", json={"username": username, "password": password})
        assert r.status_code == 200, (r.status_code, r.text)
        body = r.json()
        return body["token"], body["user"]["id"]

    def add_user(self, role="experimenter"):
        """(API token, user id) of a new user written straight into the SQLite file, without the
        cost of hashing a password."""
        name = "u_" + uuid.uuid4().hex[:10]
        token = "tok_" + secrets.token_hex(16)
        with sqlite3.connect(self.db_path, timeout=30) as con:
            uid = con.execute("INSERT INTO vondrik_users (username, password, role, created_at) VALUES (?, ?, ?, ?)",
                              (name, "not-a-hash", role, time.time())).lastrowid
            con.execute("INSERT INTO api_tokens (token, user_id, name, created_at) VALUES (?, ?, 'e2e', ?)",
                        (token, uid, time.time()))
        return token, uid

    def create_share(self, token, resource_type, resource_id, expires_in_days=None):
        """The token of a new share link made through the share endpoint as `token`'s user;
        expires_in_days=0 gives a link that has expired by the next request."""
        body = {"resource_type": resource_type, "resource_id": resource_id}
        if expires_in_days is not None:
            body["expires_in_days"] = expires_in_days
        r = self.post("/api/v1/share", token=token, json=body)
        assert r.status_code == 201, (r.status_code, r.text)
        return r.json()["token"]

    @property
    def admin_token(self):
        if self._admin_token is None:
            self._admin_token = self.login("admin", ADMIN_PASSWORD)
            assert self._admin_token, "admin login failed"
        return self._admin_token


def wait_for(fetch, done, timeout=15):
    """Polls fetch() until done(value) holds or the time is up; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


class Cast:
    """The administrator and two new experimenters of one server, with their tokens and ids."""

    def __init__(self, server):
        self.server = server
        self.admin = server.admin_token
        self.alice, self.alice_id = server.add_user()
        self.bob, self.bob_id = server.add_user()


def launch(workdir, *args, env=None, with_frontend=True, port=None, require_ready=True):
    # A missing binary is a broken build: the tests fail rather than pass unseen.
    assert server_binary().exists(), f"server binary not built: {server_binary()}"
    srv = ServerProcess(workdir, args, env=env, with_frontend=with_frontend, port=port).start()
    if require_ready and not srv.wait_ready():
        srv.stop()
        raise AssertionError(f"server exited at start-up ({srv.proc.returncode}):\n{srv.stdout()}\n{srv.stderr()}")
    return srv


@pytest.fixture
def start_server(tmp_path):
    """Starts servers with extra command-line arguments; every one is stopped at the end."""
    started = []

    def start(*args, env=None, with_frontend=True, port=None, require_ready=True):
        workdir = Path(tempfile.mkdtemp(dir=tmp_path))
        srv = launch(workdir, *args, env=env, with_frontend=with_frontend, port=port,
                     require_ready=require_ready)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        srv.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One server shared by the tests of a module."""
    srv = launch(tmp_path_factory.mktemp("server"))
    yield srv
    srv.stop()
