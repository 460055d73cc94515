"""log_batch with real MessagePack: what the writer stores, what is refused, and that releasing
the tracker keeps every batch it accepted."""

import sqlite3

import msgpack
import pytest


def metric(run_id, step, values, wall_time=1.5):
    return ["metric", run_id, step, wall_time, "", values]


def pack(*envelopes):
    return msgpack.packb(list(envelopes))


def test_metrics_histograms_and_summaries_are_stored(db, store):
    import vondrik

    tracker = vondrik.NativeTracker(db)
    tracker.create_run("r1", "p", "n")
    histogram = {
        "kind": "histogram", "run_id": "r1", "step": 2, "wall_time": 2.5, "context": "",
        "payload": {"train/weights": 0, "min": -1.0, "max": 1.0, "num": 3, "sum": 0.5, "sum_squares": 1.25,
                    "bucket_limits": [-1.0, 0.0, 1.0], "bucket_counts": [2, 1]},
    }
    # Rising counts that add up to num are per bucket, not cumulative.
    per_bucket = ["histogram", "r1", 3, 3.5, "", {"bias": 0, "num": 10, "bucket_counts": [1, 2, 3, 4]}]
    assert tracker.log_batch(pack(metric("r1", 1, {"train/loss": 0.5, "acc": 0.25}),
                                  metric("r1", 2, {"train/loss": 0.25, "acc": 0.75}),
                                  histogram, per_bucket)) is None
    del tracker

    assert store.rows("SELECT run_id, step, wall_time, key, context, value FROM metrics ORDER BY key, step") == [
        {"run_id": "r1", "step": 1, "wall_time": 1.5, "key": "acc", "context": "", "value": 0.25},
        {"run_id": "r1", "step": 2, "wall_time": 1.5, "key": "acc", "context": "", "value": 0.75},
        {"run_id": "r1", "step": 1, "wall_time": 1.5, "key": "loss", "context": "train", "value": 0.5},
        {"run_id": "r1", "step": 2, "wall_time": 1.5, "key": "loss", "context": "train", "value": 0.25},
    ]
    [h, rising] = store.rows("SELECT * FROM histograms ORDER BY step")
    assert (h["key"], h["context"], h["step"], h["num"], h["bucket_counts"]) == ("weights", "train", 2, 3, "[2,1]")
    assert (rising["key"], rising["num"], rising["bucket_counts"]) == ("bias", 10, "[1,2,3,4]")
    summaries = store.rows("SELECT key, context, last, best, best_step, min_val, max_val FROM run_summary ORDER BY key")
    assert summaries == [
        {"key": "acc", "context": "", "last": 0.75, "best": 0.75, "best_step": 2, "min_val": 0.25, "max_val": 0.75},
        {"key": "loss", "context": "train", "last": 0.25, "best": 0.25, "best_step": 2, "min_val": 0.25,
         "max_val": 0.5},
    ]


@pytest.mark.parametrize("label,payload,message", [
    ("empty bytes", b"", "IO error while reading marker"),
    ("not an array", msgpack.packb({"a": 1}), ""),
    ("truncated", pack(metric("r1", 1, {"m": 1.0}))[:-3], "IO error while reading data"),
    # One bad envelope refuses the whole batch, the good one before it included.
    ("bad envelope after a good one", pack(metric("r1", 1, {"m": 1.0}), ["metric", "r1", "step", 1.0, "", {}]), ""),
])
def test_undecodable_batches_queue_nothing(db, store, label, payload, message):
    import vondrik

    tracker = vondrik.NativeTracker(db)
    with pytest.raises(ValueError) as raised:
        tracker.log_batch(payload)
    assert message in str(raised.value)
    assert str(raised.value)
    del tracker
    assert store.count("metrics") == 0


def test_empty_batch_and_trailing_bytes(db, store):
    import vondrik

    tracker = vondrik.NativeTracker(db)
    assert tracker.log_batch(msgpack.packb([])) is None
    assert tracker.log_batch(pack(metric("r1", 1, {"m": 1.0})) + b"\xc1 not msgpack") is None
    del tracker
    assert store.rows("SELECT step, key, value FROM metrics") == [{"step": 1, "key": "m", "value": 1.0}]


def test_release_right_after_log_batch_keeps_every_batch(db, store):
    import vondrik

    tracker = vondrik.NativeTracker(db)
    batches, per_batch = 300, 100
    for b in range(batches):
        tracker.log_batch(pack(*[metric("r1", b * 10 + s, {f"m{k}": float(s) for k in range(10)})
                                 for s in range(per_batch // 10)]))
    del tracker
    assert store.count("metrics") == batches * per_batch


def test_two_trackers_on_one_file(db, store):
    import vondrik

    first, second = vondrik.NativeTracker(db), vondrik.NativeTracker(db)
    first.create_run("a", "p", "n")
    second.create_run("b", "p", "n")
    first.log_batch(pack(metric("a", 1, {"m": 1.0})))
    second.log_batch(pack(metric("b", 1, {"m": 2.0})))
    del first, second
    assert store.rows("SELECT run_id, value FROM metrics ORDER BY run_id") == [
        {"run_id": "a", "value": 1.0}, {"run_id": "b", "value": 2.0}]
    assert store.count("runs") == 2


@pytest.mark.parametrize("storage", [None, "file"])
def test_a_summary_budget_holding_nothing_stores_the_same_summaries(tmp_path, storage):
    """Every series dropped between batches and read back when logged again: the summaries stored
    are those of a tracker whose budget holds them all."""
    import vondrik

    names = ["loss", "val_acc", "train/loss", "eval/f1", "lr"]
    stored = []
    for budget in (None, 1):
        where = tmp_path / str(budget)
        where.mkdir()
        tracker = vondrik.NativeTracker(str(where / "t.db"), storage, str(where / "data"),
                                        summary_tap_budget_bytes=budget)
        tracker.create_run("r", "p", "n", config_json='{"metric_directions": {"lr": "max"}}')
        for step in range(40):
            values = {names[(step * 3 + i) % len(names)]: float((step * 7 + i * 5) % 11 - 4) for i in range(2)}
            tracker.log_batch(pack(metric("r", step, values)))
        del tracker
        if storage == "file":
            files = sorted((where / "data" / "p" / "r" / "summary").iterdir())
            stored.append([(f.name, f.read_text()) for f in files])
        else:
            with sqlite3.connect(where / "t.db") as connection:
                stored.append(connection.execute("SELECT * FROM run_summary ORDER BY key, context").fetchall())
    assert len(stored[0]) == len(names)
    assert stored[0] == stored[1]
