"""Waiting tracker calls let the other Python threads run, and a release waits while the writer
stores: one whose writer stores nothing for the drain limit says how many batches it dropped."""

import _thread
import re
import sqlite3
import sys
import threading
import warnings

import msgpack
import pytest

import vondrik


def lock_database(path):
    """A connection of Python's sqlite3 holding the database's write lock until it rolls back."""
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    return holder


def one_metric(step):
    return msgpack.packb([["metric", "r1", step, 1.0, "", {"m": 1.0}]])


def ten_thousand_values(first_step):
    """A batch the writer stores in a group of its own: 100 steps of 100 metrics."""
    payload = {f"m{k}": 1.0 for k in range(100)}
    return msgpack.packb([["metric", "r1", first_step + s, 1.0, "", payload] for s in range(100)])


@pytest.mark.parametrize("call", [
    lambda t: t.create_run("r2", "p", "n"),
    lambda t: t.heartbeat("r1"),
    lambda t: t.save_text("r1", 1, "note", "body"),
], ids=["create_run", "heartbeat", "save_text"])
def test_other_threads_run_while_a_call_waits_for_a_locked_database(db, store, call):
    tracker = vondrik.NativeTracker(db)
    tracker.create_run("r1", "p", "n")
    holder = lock_database(db)
    entering = _thread.allocate_lock()
    entering.acquire()
    order, errors = [], []

    def caller():
        def profile(frame, event, arg):
            # The last Python code of this thread before the tracker's method runs.
            if event == "c_call" and isinstance(arg, type(tracker.heartbeat)) and arg.__self__ is tracker:
                sys.setprofile(None)
                entering.release()
        sys.setprofile(profile)
        try:
            call(tracker)
        except Exception as e:  # reported below
            errors.append(e)
        order.append("tracker call returned")

    thread = threading.Thread(target=caller)
    thread.start()
    entering.acquire()
    # Runs only if the waiting call has let go of the interpreter.
    order.append("main thread ran")
    holder.execute("ROLLBACK")
    thread.join()
    holder.close()
    assert errors == []
    assert order == ["main thread ran", "tracker call returned"]


def test_release_that_reaches_the_drain_limit_warns_with_the_number_dropped(db, store):
    tracker = vondrik.NativeTracker(db)
    tracker.create_run("r1", "p", "n")
    holder = lock_database(db)  # the writer stalls on the first batch it takes
    # Each batch is a group of its own, so all but the first are still queued.
    batches = 5
    for b in range(batches):
        tracker.log_batch(ten_thousand_values(b * 100))

    # The holder lets go once the warning is out: the drop is done, the writer's batch in hand
    # given up and counted with the queued ones, and the release waits for the writer to end
    # without the interpreter lock.
    gate = _thread.allocate_lock()
    gate.acquire()

    def unlock():
        with gate:
            holder.execute("ROLLBACK")

    thread = threading.Thread(target=unlock)
    thread.start()
    shown = []

    def show(message, category, *args, **kwargs):
        shown.append((category, str(message)))
        gate.release()

    before = vondrik._set_drain_limit(0)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = show
            del tracker
    finally:
        vondrik._set_drain_limit(before)
        if gate.locked() and not shown:
            gate.release()
        thread.join()
        holder.close()
    assert len(shown) == 1
    category, message = shown[0]
    assert category is RuntimeWarning
    found = re.fullmatch(r"NativeTracker released while its writer stored no batch for 0 s: "
                         r"(\d+) batch(es)? dropped", message)
    assert found, message
    dropped = int(found.group(1))
    assert dropped == batches
    assert store.count("metrics") == 0


def test_release_within_the_drain_limit_stores_everything_silently(db, store, recwarn):
    tracker = vondrik.NativeTracker(db)
    tracker.create_run("r1", "p", "n")
    for step in range(20):
        tracker.log_batch(one_metric(step))
    del tracker
    assert [w for w in recwarn if issubclass(w.category, RuntimeWarning)] == []
    assert store.count("metrics") == 20


def test_release_waits_past_the_drain_limit_while_the_writer_stores(db, store, recwarn):
    """The drain limit is measured on a clock the test moves: a little under half the limit each
    time it sees more batches stored. Between two moves the writer stored a batch, so no limit
    passes without one, and the release waits past the limit in all. The writer is held behind
    a lock while the batches are logged, so that it has all of them still to store when the
    release begins: a writer quicker than log_batch would leave the release nothing to wait for."""
    limit, step = 0.5, 0.24
    clock_before = vondrik._set_drain_clock(0)
    limit_before = vondrik._set_drain_limit(limit)
    done = threading.Event()
    moved = [0.0]
    holder = None

    def move_the_clock():
        holder.execute("ROLLBACK")  # the writer stores from now on
        reader = sqlite3.connect(db)
        seen = 0
        while not done.is_set():
            stored = reader.execute("SELECT count(*) FROM metrics").fetchone()[0]
            if stored > seen:
                seen = stored
                moved[0] += step
                vondrik._set_drain_clock(moved[0])
        reader.close()

    mover = threading.Thread(target=move_the_clock)
    try:
        tracker = vondrik.NativeTracker(db)
        tracker.create_run("r1", "p", "n")
        holder = lock_database(db)
        batches = 60
        for b in range(batches):
            tracker.log_batch(ten_thousand_values(b * 100))
        mover.start()
        del tracker
    finally:
        done.set()
        if mover.ident is not None:
            mover.join()
        if holder is not None:
            holder.close()
        vondrik._set_drain_limit(limit_before)
        vondrik._set_drain_clock(clock_before)
    assert [w for w in recwarn if issubclass(w.category, RuntimeWarning)] == []
    assert store.count("metrics") == batches * 10_000
    assert moved[0] > limit
