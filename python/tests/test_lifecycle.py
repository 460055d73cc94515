"""Choosing the storage, failing constructors, releasing trackers (also after fork and at
process exit) and what a thousand trackers leave behind."""

import ast
import os
import re
import subprocess
import sys
import textwrap

import msgpack
import pytest

import vondrik
from conftest import SUBPROCESS_ENV, Store, open_file_store


def test_file_store_defaults_to_data_below_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tracker = open_file_store(vondrik, "never-used.db", storage="file")
    tracker.create_run("r1", "p", "n")
    del tracker
    assert (tmp_path / "data").is_dir()
    assert not (tmp_path / "never-used.db").exists()


def test_file_store_in_a_given_directory(tmp_path):
    data_dir = tmp_path / "a" / "b"
    tracker = open_file_store(vondrik, str(tmp_path / "x.db"), "file", str(data_dir))
    tracker.create_run("r1", "p", "n")
    del tracker
    assert data_dir.is_dir()
    assert not (tmp_path / "x.db").exists()


def test_file_store_on_a_regular_file_is_an_io_error(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match="^io error: "):
        open_file_store(vondrik, "x.db", storage="file", data_dir=str(blocker))


def test_file_store_names_too_long_for_a_file_name_raise_value_error(tmp_path):
    tracker = open_file_store(vondrik, str(tmp_path / "x.db"), "file", str(tmp_path / "data"))
    tracker.create_run("r1", "p", "n")
    long_name = "n" * 300
    refusals = [
        lambda: tracker.create_run("r" * 256, "p", "n"),
        lambda: tracker.save_text("r1", 1, long_name, "b"),
        lambda: tracker.save_figure(long_name, "plotly", "{}", 1, "r1"),
    ]
    for refused in refusals:
        with pytest.raises(ValueError, match="^invalid operation: .*too long for a file name"):
            refused()
    # A batch is refused whole, before it is queued, naming the first name that cannot be kept.
    batch = msgpack.packb([["metric", "r1", 1, 1.0, "", {"kept": 1.0}],
                           ["metric", "r1", 2, 1.0, "", {"kept": 2.0, "ctx/" + long_name: 3.0}]])
    with pytest.raises(ValueError, match=f"^invalid operation: metric name too long for a file name .*ctx/{long_name}$"):
        tracker.log_batch(batch)
    tracker.save_text("r1", 1, "n" * 200, "b")  # a long name that fits is stored
    tracker.log_batch(msgpack.packb([["metric", "r1", 3, 1.0, "", {"stored": 1.0}]]))
    del tracker
    series = sorted(p.name for p in (tmp_path / "data").rglob("*.json") if p.parent.name == "metrics")
    assert series == ["stored@.json"]


def test_failure_texts_quote_a_bounded_part_of_what_was_given(tmp_path):
    huge = "k" * (1 << 20)
    tracker = open_file_store(vondrik, str(tmp_path / "x.db"), "file", str(tmp_path / "data"))
    tracker.create_run("r1", "p", "n")
    with pytest.raises(ValueError) as refused:
        tracker.log_batch(msgpack.packb([["metric", "r1", 1, 1.0, "", {huge: 1.0}]]))
    assert re.fullmatch(r"invalid operation: metric name too long for a file name \(1048576 bytes, at most \d+\): "
                        r"k{512}\u2026\(1048576 bytes\)", str(refused.value)), str(refused.value)[:200]
    # A text quoted whole where it was made is still bounded on its way out.
    with pytest.raises(RuntimeError) as missing:
        vondrik.NativeTracker(str(tmp_path / "s.db")).heartbeat(huge)
    text = str(missing.value)
    assert text.startswith("not found: kkk") and text.endswith("k\u2026(1048587 bytes)"), text[:200]
    assert len(text.encode()) == 1024 + len("\u2026(1048587 bytes)".encode())


@pytest.mark.parametrize("storage", [None, "sqlite", "File", " file", "file "])
def test_anything_but_file_opens_sqlite_at_db_path(tmp_path, monkeypatch, storage):
    monkeypatch.chdir(tmp_path)
    tracker = vondrik.NativeTracker("x.db", storage, data_dir="ignored")
    tracker.create_run("r1", "p", "n")
    del tracker
    assert (tmp_path / "x.db").is_file()
    assert not (tmp_path / "ignored").exists() and not (tmp_path / "data").exists()


def test_a_new_database_is_readable_by_its_owner_alone(tmp_path):
    # It will hold API and share tokens once a server uses it too.
    tracker = vondrik.NativeTracker(str(tmp_path / "x.db"))
    tracker.create_run("r1", "p", "n")
    for name in ("x.db", "x.db-wal", "x.db-shm"):
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o600, name
    del tracker


def test_unopenable_database_raises_the_display_text(tmp_path):
    with pytest.raises(RuntimeError, match="^database error: "):
        vondrik.NativeTracker(str(tmp_path / "missing-dir" / "x.db"))


def run_script(code, timeout=60, prelude=""):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=SUBPROCESS_ENV)


# For scripts: in_child(work) runs work() in a forked child and answers the text it returned (or
# "RuntimeError: " and the message it raised); a child that hangs is killed and answers "hung".
IN_CHILD = """
    import os, select, signal

    def in_child(work):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                answer = work()
            except RuntimeError as e:
                answer = "RuntimeError: " + str(e)
            os.write(write_end, answer.encode())
            os._exit(0)
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], 30)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        answer = os.read(read_end, 4096).decode() if ready else "hung"
        os.close(read_end)
        return answer
"""


def test_tracker_in_a_forked_child_raises_and_releases_without_waiting(db):
    result = run_script(f"""
        import os, msgpack, vondrik
        tracker = vondrik.NativeTracker({db!r})
        tracker.create_run("r1", "p", "n")
        pid = os.fork()
        if pid == 0:
            try:
                tracker.heartbeat("r1")
                os._exit(3)
            except RuntimeError as e:
                ok = "forked" in str(e)
            try:
                tracker.log_batch(msgpack.packb([]))
                os._exit(4)
            except RuntimeError:
                pass
            del tracker
            os._exit(0 if ok else 5)
        _, status = os.waitpid(pid, 0)
        tracker.heartbeat("r1")
        print(os.waitstatus_to_exitcode(status))
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


@pytest.mark.parametrize("keep", [
    "kept = tracker",  # released while the interpreter finalizes
    "cycle = [tracker]; cycle.append(cycle); del tracker",  # maybe never released
    "import os, threading; threading.Thread(target=lambda: [tracker.log_batch(batch) for _ in range(10**6)],"
    " daemon=True).start()",  # still logging when the process exits
])
def test_process_exit_with_a_live_tracker(db, keep):
    result = run_script(f"""
        import msgpack, vondrik
        tracker = vondrik.NativeTracker({db!r})
        batch = msgpack.packb([["metric", "r1", s, 1.0, "", {{"m": 1.0}}] for s in range(100)])
        for _ in range(50):
            tracker.log_batch(batch)
        {keep}
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


# The address sanitizer's allocator of this compiler is not guarded across fork: a child of a
# process that allocates on other threads may hang in its first allocation, whatever it runs.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("preamble", ["", "import sqlite3"], ids=["plain", "with_sqlite3"])
def test_new_tracker_in_a_forked_child_while_the_parent_writes(tmp_path, preamble):
    # The parent's writer is busy storing while the process forks, as a data-loader worker
    # forks from a training loop; each child opens a tracker of its own and uses it. Under the
    # sanitizer the parent's tracker stays live but idle.
    children = 4
    batches = 0 if SANITIZED else 2000
    result = run_script(f"""
        {preamble}
        import threading, msgpack, vondrik
        tracker = vondrik.NativeTracker({str(tmp_path / "parent.db")!r})
        batch = msgpack.packb([["metric", "p", s, 1.0, "", {{"a": 1.0, "b": 2.0}}] for s in range(200)])
        stop = threading.Event()
        def keep_writing():
            for _ in range({batches}):
                if stop.is_set():
                    return
                tracker.log_batch(batch)
        writer = threading.Thread(target=keep_writing)
        writer.start()
        def use_own_file(k):
            child = vondrik.NativeTracker({str(tmp_path)!r} + f"/child{{k}}.db")
            child.create_run("c", "p", "n")
            child.log_batch(msgpack.packb([["metric", "c", 1, 1.0, "", {{"m": 1.0}}]]))
            child.heartbeat("c")
            del child
            return "done"
        for k in range(children := {children}):
            print(in_child(lambda: use_own_file(k)))
        stop.set()
        writer.join()
    """, timeout=120, prelude=IN_CHILD)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"] * children
    for k in range(children):
        child = Store(str(tmp_path / f"child{k}.db"))
        assert child.run("c")["state"] == "running"
        assert [r["value"] for r in child.rows("SELECT value FROM metrics WHERE run_id = 'c'")] == [1.0]


def test_child_forked_while_the_parent_logs_is_refused_the_parents_database(tmp_path):
    # A data-loader worker forked from a training loop opens a tracker on the loop's own database.
    # SQLite's records of the parent's locks come along without the locks, so the child is refused
    # the file at once: never told it is locked, never left waiting. Once the parent's tracker is
    # closed, a child may open the file.
    forks = 60
    path = str(tmp_path / "shared.db")
    result = run_script(f"""
        import threading, msgpack, vondrik
        tracker = vondrik.NativeTracker({path!r})
        tracker.create_run("p", "proj", "n")
        batch = msgpack.packb([["metric", "p", s, 1.0, "", {{"a": 1.0}}] for s in range(200)])
        stop = threading.Event()
        def keep_writing():
            while not stop.is_set():
                tracker.log_batch(batch)
                tracker.heartbeat("p")
        # Under the sanitizer the parent's tracker stays live but idle.
        writer = threading.Thread(target=keep_writing if not {SANITIZED} else stop.wait)
        writer.start()

        def open_and_log():
            child = vondrik.NativeTracker({path!r})
            child.create_run("c", "proj", "n")
            child.log_batch(msgpack.packb([["metric", "c", 1, 1.0, "", {{"m": 1.0}}]]))
            child.heartbeat("c")
            del child
            return "logged"

        for _ in range({forks}):
            print(repr(in_child(open_and_log)))
        stop.set()
        writer.join()
        del tracker
        print(repr(in_child(open_and_log)))
    """, timeout=300, prelude=IN_CHILD)
    assert result.returncode == 0, result.stderr
    answers = [ast.literal_eval(line) for line in result.stdout.splitlines()]
    assert len(answers) == forks + 1
    for answer in answers[:-1]:
        assert answer.startswith("RuntimeError: database error: the database "), answer
        assert "open in the parent process when this process forked" in answer
        assert '"spawn"' in answer and "another database file" in answer and "server" in answer
    assert answers[-1] == "logged"
    store = Store(path)
    assert store.rows("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert store.run("c")["state"] == "running"
    assert [r["value"] for r in store.rows("SELECT value FROM metrics WHERE run_id = 'c'")] == [1.0]
    assert SANITIZED or store.count("metrics") > 1
