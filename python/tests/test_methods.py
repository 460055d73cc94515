"""What each tracker method stores, read back from the SQLite file, and how failures surface."""

import json
import time

import pytest

# Readable on its own, one level too deep inside a stored record.
DEEP = "[" * 127 + "]" * 127


def test_create_run_defaults(tracker, store):
    before = time.time()
    assert tracker.create_run("r1", "proj", "first") is None
    run = store.run("r1")
    assert run["state"] == "running"
    assert (run["project"], run["name"], run["group_name"], run["git_commit"]) == ("proj", "first", None, None)
    assert (run["sweep_id"], run["owner_id"], run["config"], run["env"]) == (None, None, {}, {})
    assert run["created_at"] == run["heartbeat_at"]
    assert before <= run["created_at"] <= time.time()


def test_create_run_with_every_argument(tracker, store):
    tracker.create_run("r1", "proj", "first", "sweep-1", '{"lr": 0.1}', 42, '{"host": "gpu1"}')
    run = store.run("r1")
    assert (run["sweep_id"], run["owner_id"], run["config"], run["env"]) == (
        "sweep-1", 42, {"lr": 0.1}, {"host": "gpu1"})


@pytest.mark.parametrize("config_json,stored", [
    ("not json", {}),
    ('{"a": 1} trailing', {}),
    ("", {}),
    (DEEP, {}),  # could not be read back inside a run record
    (" [1, 2] \n", [1, 2]),
    ("3.5", 3.5),
    ("null", None),
])
def test_create_run_config_text(tracker, store, config_json, stored):
    tracker.create_run("r1", "p", "n", config_json=config_json, env_json=config_json)
    run = store.run("r1")
    assert run["config"] == stored
    assert run["env"] == stored


def test_create_run_again_resumes_the_run(tracker, store):
    tracker.create_run("r1", "p", "first", config_json='{"a": 1}')
    first = store.run("r1")
    tracker.finish_run("r1")
    tracker.create_run("r1", "other", "second", config_json='{"a": 2}')
    run = store.run("r1")
    assert run["state"] == "running"
    assert (run["project"], run["name"], run["config"], run["created_at"]) == (
        "p", "first", {"a": 1}, first["created_at"])
    assert run["heartbeat_at"] >= first["heartbeat_at"]


def test_heartbeat(tracker, store):
    tracker.create_run("r1", "p", "n")
    store.execute("UPDATE runs SET heartbeat_at = 1.0")
    before = time.time()
    assert tracker.heartbeat("r1") is None
    assert before <= store.run("r1")["heartbeat_at"] <= time.time()
    with pytest.raises(RuntimeError) as missing:
        tracker.heartbeat("nope")
    assert str(missing.value) == "not found: nope"


@pytest.mark.parametrize("state", ["running", "crashed", "killed", "archived", "finished"])
def test_finish_run_from_any_state(tracker, store, state):
    tracker.create_run("r1", "p", "n")
    store.execute("UPDATE runs SET state = ?, heartbeat_at = 5.0", state)
    assert tracker.finish_run("r1") is None
    run = store.run("r1")
    assert (run["state"], run["heartbeat_at"]) == ("finished", 5.0)


def test_finish_run_of_unknown_run_writes_nothing(tracker, store):
    assert tracker.finish_run("nope") is None
    assert store.count("runs") == 0


def test_finish_run_raises_when_the_lookup_fails(tracker, store):
    tracker.create_run("r1", "p", "n")
    store.execute("DROP TABLE runs")
    with pytest.raises(RuntimeError, match="^database error: "):
        tracker.finish_run("r1")


def test_save_text_appends(tracker, store):
    tracker.save_text("r1", 3, "notes", "first")
    tracker.save_text("r1", 3, "notes", "second")
    assert store.rows("SELECT * FROM texts") == [
        {"run_id": "r1", "step": 3, "name": "notes", "body": "first"},
        {"run_id": "r1", "step": 3, "name": "notes", "body": "second"},
    ]


def test_save_figure_keeps_the_body_as_given(tracker, store):
    body = '{"data": [1, 2],  "layout": {}}'
    tracker.save_figure("loss", "plotly", body, 7, "r1")
    assert store.rows("SELECT * FROM figures") == [
        {"run_id": "r1", "step": 7, "name": "loss", "kind": "plotly", "body": body}]


def test_save_table(tracker, store):
    before = time.time()
    tracker.save_table("preds", ("x", "y"), '[[1, "a"], [2, "b"]]', 4, 99, "r1")
    [row] = store.rows("SELECT * FROM tables")
    assert (row["run_id"], row["step"], row["name"], row["row_count"]) == ("r1", 4, "preds", 99)
    assert json.loads(row["columns"]) == ["x", "y"]
    assert json.loads(row["data"]) == [[1, "a"], [2, "b"]]
    assert before <= row["created_at"] <= time.time()


@pytest.mark.parametrize("data_json,message", [
    ("[1, 2", "at line 1 column"),
    ("", "at line 1 column"),
    ("[] []", "at line 1 column"),
    (DEEP, "nested too deeply"),
])
def test_save_table_refuses_unreadable_data(tracker, store, data_json, message):
    with pytest.raises(ValueError, match=message):
        tracker.save_table("t", ["a"], data_json, 1, 0, "r1")
    assert store.count("tables") == 0


def test_save_media_stores_the_reference_only(tracker, store, tmp_path):
    missing = str(tmp_path / "no-such-file.png")
    tracker.save_media("sample", "image", "png", missing, 1234, 2, "r1")
    [row] = store.rows("SELECT * FROM media")
    assert (row["run_id"], row["step"], row["name"], row["kind"], row["ext"]) == ("r1", 2, "sample", "image", "png")
    assert (row["hash"], row["file_path"], row["size"]) == ("", missing, 1234)


def test_storage_failures_raise_the_display_text(tracker, store):
    store.execute("DROP TABLE texts")
    with pytest.raises(RuntimeError, match="^database error: .*texts"):
        tracker.save_text("r1", 1, "n", "b")
