"""Fixtures for the tests of the `vondrik` extension module.

The module, the hardware probe and the fake management library come from the build directory:
$VONDRIK_MODULE_DIR, $VONDRIK_PROBE_DIR and $VONDRIK_FAKE_NVML (CTest sets them; by hand they
default to ./build). Stored effects are read back from the SQLite file with Python's sqlite3.
"""

import json
import os
import sqlite3
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VONDRIK_BUILD_DIR", REPO / "build"))
MODULE_DIR = Path(os.environ.get("VONDRIK_MODULE_DIR", BUILD / "python"))
PROBE_DIR = Path(os.environ.get("VONDRIK_PROBE_DIR", BUILD / "python" / "tests"))
FAKE_NVML = Path(os.environ.get("VONDRIK_FAKE_NVML", BUILD / "python" / "tests" / "libfake_nvml.so"))

for directory in (MODULE_DIR, PROBE_DIR):
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))

# The path the tests hand to subprocesses so that they import the same module.
SUBPROCESS_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), os.environ.get("PYTHONPATH", "")]))

@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "vondrik.db")


@pytest.fixture
def tracker(db):
    import vondrik

    return vondrik.NativeTracker(db)


class Store:
    """Reads what a tracker wrote to an SQLite file."""

    def __init__(self, path):
        self.path = path

    def rows(self, sql, *params):
        with sqlite3.connect(self.path) as conn:
            conn.row_factory = sqlite3.Row
            return [dict(r) for r in conn.execute(sql, params)]

    def run(self, run_id):
        found = self.rows("SELECT * FROM runs WHERE run_id = ?", run_id)
        if not found:
            return None
        run = found[0]
        run["config"] = json.loads(run["config"])
        run["env"] = json.loads(run["env"])
        return run

    def count(self, table):
        return self.rows(f"SELECT COUNT(*) AS n FROM {table}")[0]["n"]

    def execute(self, sql, *params):
        with sqlite3.connect(self.path) as conn:
            conn.execute(sql, params)


@pytest.fixture
def store(db):
    return Store(db)


def open_file_store(vondrik, *args, **kwargs):
    """A tracker on the file store."""
    return vondrik.NativeTracker(*args, **kwargs)
