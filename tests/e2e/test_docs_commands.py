"""The commands of the README's quick start and of docs/operations.md, run against a fresh server.

A command is the fenced block that follows a "<!-- quick-start: NAME -->" line in README.md or a
"<!-- checked: NAME -->" line in docs/. The blocks of one test run in one bash process (so
SESSION, TOKEN and RUN carry over, as in a terminal) with `set -euo pipefail`, in the server's
working directory, where "vondrik.db" is the server's database and "build" points at the build
directory. Only the server's address is rewritten.
"""

import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import uuid

import pytest
import requests

from conftest import REPO, build_dir, free_port

README = REPO / "README.md"
OPERATIONS = REPO / "docs" / "operations.md"
DEFAULT_URL = "http://127.0.0.1:5120"
STEPS = ["login", "token", "run", "batch", "query", "stream", "finish", "module", "module-read"]


def marked_blocks(path, marker):
    """{name: code} of the blocks marked "<!-- MARKER: NAME -->", in the file's order."""
    pattern = re.compile(rf"^<!-- {marker}: ([\w-]+) -->\n```sh\n(.*?)^```$", re.M | re.S)
    blocks = {}
    for name, code in pattern.findall(path.read_text()):
        assert name not in blocks, f"{path.name}: block {name!r} is marked twice"
        blocks[name] = code
    return blocks


class Shell:
    """One bash process fed like a terminal; each command's output is read up to a marker."""

    def __init__(self, cwd, base_url, interactive=False):
        """A script shell with `set -euo pipefail`, or, interactive, one that a failing command
        never ends (as in a terminal), without prompts."""
        self.base_url = base_url
        args = ["bash", "--noprofile", "--norc"] + (["-i"] if interactive else [])
        env = dict(os.environ, PS1="", PS2="")
        self.proc = subprocess.Popen(args, cwd=cwd, text=True, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        if not interactive:
            self.run("set -euo pipefail")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def run(self, code, timeout=60):
        """The output of `code`; fails the test when the shell exits (a command failed)."""
        marker = f"--- done {uuid.uuid4().hex} ---"
        code = code.replace(DEFAULT_URL, self.base_url)
        self.proc.stdin.write(f"{code}\nprintf '\\n%s\\n' '{marker}'\n")
        self.proc.stdin.flush()
        out = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None:
                raise ShellExited(self.proc.wait(), "".join(out), code)
            if line.rstrip("\n") == marker:
                return "".join(out)[:-1]  # the newline printed before the marker
            out.append(line)

    def value(self, name):
        return self.run(f"printf '%s' \"${name}\"")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


class ShellExited(Exception):
    def __init__(self, status, output, code):
        super().__init__(f"the shell exited with status {status} running:\n{code}\noutput:\n{output}")
        self.output = output


@pytest.fixture
def steps():
    found = marked_blocks(README, "quick-start")
    assert list(found) == STEPS, "the README's quick-start steps changed; update this test with them"
    return found


@pytest.fixture
def terminal(start_server):
    srv = start_server()
    (srv.workdir / "build").symlink_to(build_dir().resolve())
    shell = Shell(srv.workdir, srv.base_url)
    yield srv, shell
    shell.close()


def log_in(srv, shell, steps):
    """Runs the login and token steps."""
    shell.run(steps["login"])
    assert re.fullmatch(r"\w{3}[0-9a-f]+", shell.value("SESSION"))
    shell.run(steps["token"])
    token = shell.value("TOKEN")
    assert token != shell.value("SESSION")
    assert srv.get("/api/v1/auth/me", token=token).json()["username"] == "admin"


def series_lines(output):
    return [json.loads(line) for line in output.splitlines() if line.strip()]


def wait_until_stored(srv, token, run_id, count):
    # after_step keeps the metric cache out of the way, so an early empty answer is not kept.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = srv.get("/api/v1/metrics", token=token, params={"run_id": run_id, "after_step": -1})
        if r.status_code == 200 and sum(len(s["points"]) for s in r.json()) >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"the points of run {run_id} were not stored")


def test_quick_start_over_http(terminal, steps):
    srv, shell = terminal
    log_in(srv, shell, steps)

    run_id = shell.run(steps["run"]).strip()
    assert re.fullmatch(r"run_[0-9a-f]{1,16}", run_id)
    assert shell.value("RUN") == run_id
    token = shell.value("TOKEN")
    assert srv.get(f"/api/v1/runs/{run_id}/last_step", token=token).status_code == 200

    assert shell.run(steps["batch"]).strip() == "200"
    wait_until_stored(srv, token, run_id, 20)

    loss = series_lines(shell.run(steps["query"]))
    assert [(s["context"], s["key"]) for s in loss] == [("train", "loss")]
    assert [(p["step"], p["value"]) for p in loss[0]["points"]] == [(i, 1.0 / (i + 1)) for i in range(10)]

    # The stream's output goes to a file so that the shell's own output stays readable.
    shell.run("{ " + steps["stream"].strip() + "\n} > stream.out 2>&1\nSTREAM=$!")
    stream_out = srv.workdir / "stream.out"
    deadline = time.monotonic() + 30
    # The stream may subscribe after a batch went by; the README says to send it again, so do that.
    while "event: metric" not in stream_out.read_text() and time.monotonic() < deadline:
        assert shell.run(steps["batch"]).strip() == "200"
        time.sleep(0.2)
    shell.run('kill "$STREAM"')
    events = stream_out.read_text()
    assert "event: metric" in events, events
    data = [json.loads(line[len("data: "):]) for line in events.splitlines() if line.startswith("data: ")]
    assert {(d["context"], d["key"]) for d in data} == {("train", "loss"), ("train", "acc")}
    # One event per envelope and series: each carries its step's single point.
    for d in data:
        [[step, value]] = d["points"]
        assert value == (1.0 / (step + 1) if d["key"] == "loss" else step / 10)

    assert shell.run(steps["finish"]).strip() == "200"
    runs = srv.get("/api/v1/runs", token=token, params={"project": "quickstart"}).json()
    assert [(r["run_id"], r["state"]) for r in runs] == [(run_id, "finished")]


# What curl and requests say when nothing listens.
REFUSED = re.compile(r"Failed to connect|Connection refused")


# A background stream cannot stop the shell; every other step can.
@pytest.mark.parametrize("step", [s for s in STEPS if s != "stream"])
def test_a_step_without_a_server_stops_with_a_visible_error(tmp_path, steps, step):
    (tmp_path / "build").symlink_to(build_dir().resolve())
    shell = Shell(tmp_path, f"http://127.0.0.1:{free_port()}")
    try:
        shell.run("SESSION=s-1 TOKEN=t-1 RUN=r-1; export TOKEN RUN")
        with pytest.raises(ShellExited) as exited:
            shell.run(steps[step])
    finally:
        shell.close()
    assert REFUSED.search(exited.value.output), exited.value.output


@pytest.mark.parametrize("step", ["login", "token", "run", "batch", "finish", "module"])
def test_a_step_pasted_without_a_server_fails_and_says_why(tmp_path, steps, step):
    # Pasted into a terminal: the step itself reports the failure and ends with its status.
    (tmp_path / "build").symlink_to(build_dir().resolve())
    shell = Shell(tmp_path, f"http://127.0.0.1:{free_port()}", interactive=True)
    try:
        shell.run("SESSION=s-1 TOKEN=t-1 RUN=r-1; export TOKEN RUN")
        out = shell.run(steps[step] + "\necho \"status $?\"")
    finally:
        shell.close()
    assert REFUSED.search(out), out
    assert out.rstrip().splitlines()[-1] != "status 0", out


@pytest.mark.skipif(os.environ.get("VONDRIK_MODULE_NEEDS_PRELOAD") == "1",
                    reason="a sanitized module needs its runtime preloaded into the README's commands, "
                           "and curl hangs under it; the module's own suites run sanitized")
def test_quick_start_in_process(terminal, steps):
    srv, shell = terminal
    log_in(srv, shell, steps)
    shell.run(steps["module"])

    loss = series_lines(shell.run(steps["module-read"]))
    assert [(s["context"], s["key"]) for s in loss] == [("train", "loss")]
    assert [(p["step"], p["value"]) for p in loss[0]["points"]] == [(i, 2.0 / (i + 1)) for i in range(10)]
    token = shell.value("TOKEN")
    me = srv.get("/api/v1/auth/me", token=token).json()["id"]
    runs = srv.get("/api/v1/runs", token=token, params={"project": "quickstart"}).json()
    assert [(r["run_id"], r["name"], r["state"], r["owner_id"]) for r in runs] == [("in-process", "second", "finished", me)]


def source_files():
    """The files a clone of the repository holds, as they are now (changes not yet committed too)."""
    listed = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.decode()
    return [name for name in listed.split("\0") if name and (REPO / name).is_file()]


def wait_for_server(proc, base_url, log_path, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"scripts/serve.sh exited ({proc.returncode}):\n{log_path.read_text()}")
        try:
            if requests.get(base_url + "/api/v1/version", timeout=2).status_code == 200:
                return
        except requests.RequestException:
            pass
        time.sleep(0.5)
    raise AssertionError(f"the server did not answer within {timeout}s:\n{log_path.read_text()}")


@pytest.mark.fresh_clone
def test_a_fresh_clone_builds_what_the_quick_start_and_the_install_use(tmp_path, steps):
    """The README's commands in a copy of the repository without a build: serve.sh builds and starts
    the server, the quick start's module step imports what it built, and the install command finds
    the module. The copy sits beside the build, where a compiler cache set for it finds its objects."""
    clone = build_dir().resolve() / "fresh-clone"
    shutil.rmtree(clone, ignore_errors=True)
    for name in source_files():
        (clone / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, clone / name)

    port = free_port()
    base_url = f"http://127.0.0.1:{port}"
    log_path = tmp_path / "serve.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONDRIK_")}
    with open(log_path, "wb") as log:
        serve = subprocess.Popen(["scripts/serve.sh", "--port", str(port)], cwd=clone, env=env,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
    shell = None
    try:
        wait_for_server(serve, base_url, log_path, timeout=3000)
        shell = Shell(clone, base_url)
        shell.run(steps["login"])
        shell.run(steps["token"])
        shell.run(steps["module"])
        loss = series_lines(shell.run(steps["module-read"]))
        assert [(s["context"], s["key"], len(s["points"])) for s in loss] == [("train", "loss", 10)]

        # The README's install command, into a prefix of the test's own instead of the system's.
        prefix = tmp_path / "prefix"
        shell.run(f"cmake --install build --component python --prefix '{prefix}'")
        [module] = prefix.glob("lib/python3*/dist-packages/vondrik*.so")
        imported = subprocess.run(["/usr/bin/python3", "-c", "import vondrik; print(vondrik.__file__)"],
                                  env=dict(env, PYTHONPATH=str(module.parent)), capture_output=True, text=True)
        assert imported.stdout.strip() == str(module), imported.stderr
    finally:
        if shell:
            shell.close()
        if serve.poll() is None:
            os.killpg(serve.pid, signal.SIGTERM)  # the build, or the server it became
        serve.wait(timeout=60)
    shutil.rmtree(clone)


def test_backup_commands_copy_a_running_database(terminal):
    srv, shell = terminal
    blocks = marked_blocks(OPERATIONS, "checked")
    assert list(blocks) == ["backup", "vacuum"]
    token = srv.admin_token
    assert srv.post("/api/v1/runs", token=token, json={"project": "p", "run_id": "kept"}).status_code == 201

    shell.run("umask 022")  # a usual umask, under which new files are readable by everyone
    assert shell.run(blocks["backup"]).strip() == "ok"
    shell.run(blocks["vacuum"])
    for copy in ("vondrik-backup.db", "vondrik-compact.db"):
        # The copies hold the tokens too: private all the same.
        assert (srv.workdir / copy).stat().st_mode & 0o777 == 0o600, copy
        db = sqlite3.connect(srv.workdir / copy)
        assert db.execute("SELECT run_id, project FROM runs").fetchall() == [("kept", "p")], copy
        db.close()
    # The server goes on writing the original.
    assert srv.post("/api/v1/runs/kept/finish", token=token).status_code == 200
