"""scripts/serve.sh, run in a copy of the repository whose cmake and server only record what they
were given: what it builds, what it prints and what reaches the server."""

import os
import shutil
import stat
import subprocess

import pytest

from conftest import REPO

FAKE_CMAKE = """#!/bin/sh
echo "$*" >> "$CALLS"
if [ "$1" = "--build" ]; then
  echo "[ 40%] Built target vondrik_core"
  echo "[ 60%] Building CXX object server/main.cpp.o"
  echo "[100%] Built target vondrik-server"
  mkdir -p build/server
  cp "$FAKE_SERVER" build/server/vondrik-server
fi
"""

FAKE_SERVER = """#!/bin/sh
for a in "$@"; do echo "arg: $a"; done
env | grep '^VONDRIK_' | sed 's/^/env: /'
"""


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def serve(tmp_path):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "serve.sh", repo / "scripts" / "serve.sh")
    executable(repo / "scripts" / "setup.sh", "#!/bin/sh\nexit 0\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    executable(tools / "cmake", FAKE_CMAKE)
    calls = tmp_path / "cmake-calls"

    def run(*args, env=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("VONDRIK_")}
        environment.update(PATH=f"{tools}:{os.environ['PATH']}", CALLS=str(calls),
                           FAKE_SERVER=str(executable(tmp_path / "server", FAKE_SERVER)))
        environment.update(env or {})
        done = subprocess.run(["bash", str(repo / "scripts" / "serve.sh"), *args], cwd=tmp_path,
                              env=environment, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        given = [line[len("arg: "):] for line in lines if line.startswith("arg: ")]
        return given, lines, calls.read_text().splitlines()

    return run


@pytest.mark.parametrize("args", [
    (),
    ("--port", "5741"),
    ("--port=5741",),
    ("--storage", "file", "--data-dir", "d"),
    ("--host=::1", "--port", "8000", "--database-url", "other.db"),
])
def test_the_users_arguments_reach_the_server_alone(serve, args):
    given, _, _ = serve(*args)
    assert given == list(args)


def test_variables_are_not_overridden(serve):
    given, lines, _ = serve(env={"VONDRIK_PORT": "5742", "VONDRIK_STORAGE": "file"})
    assert given == []
    assert "env: VONDRIK_PORT=5742" in lines and "env: VONDRIK_STORAGE=file" in lines


def test_the_server_and_the_module_alone_are_built_and_up_to_date_targets_are_not_listed(serve):
    _, lines, calls = serve("--port", "5741")
    builds = [c for c in calls if c.startswith("--build")]
    assert len(builds) == 1 and "--target vondrik-server vondrik " in builds[0], calls
    assert not any("Built target" in line for line in lines), lines
    assert "[ 60%] Building CXX object server/main.cpp.o" in lines  # real work still shows
