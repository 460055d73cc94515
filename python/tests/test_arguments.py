"""Argument binding and conversion: which call raises what, and that nothing is stored then."""

import pytest

import vondrik


class Index:
    """Not an int, but converts to one through the index protocol."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Text(str):
    pass


def text_call(t):
    return t.save_text("r", 1, "n", "b")


# (label, call on a tracker, exception, fragment of the message)
REFUSED = [
    ("missing required", lambda t: t.save_text("r", 1, "n"), TypeError, "'body'"),
    ("too many positional", lambda t: t.heartbeat("r", "s"), TypeError, "heartbeat"),
    ("unknown keyword", lambda t: t.heartbeat(run="r"), TypeError, "'run'"),
    ("given twice", lambda t: t.heartbeat("r", run_id="r"), TypeError, "'run_id'"),
    ("bytes for text", lambda t: t.heartbeat(b"r"), TypeError, "'run_id'"),
    ("int for text", lambda t: t.save_text(1, 1, "n", "b"), TypeError, "'run_id'"),
    ("float for integer", lambda t: t.save_text("r", 1.0, "n", "b"), TypeError, "'step'"),
    ("text for integer", lambda t: t.save_text("r", "1", "n", "b"), TypeError, "'step'"),
    ("above 64 bits", lambda t: t.save_text("r", 2**63, "n", "b"), OverflowError, ""),
    ("below 64 bits", lambda t: t.save_text("r", -2**63 - 1, "n", "b"), OverflowError, ""),
    ("optional integer of wrong type", lambda t: t.create_run("r", "p", "n", owner_id="1"), TypeError, "'owner_id'"),
    ("optional text of wrong type", lambda t: t.create_run("r", "p", "n", config_json={}), TypeError,
     "'config_json'"),
    ("bytearray batch", lambda t: t.log_batch(bytearray(b"\x90")), TypeError, "'batch_bytes'"),
    ("text batch", lambda t: t.log_batch("\x90"), TypeError, "'batch_bytes'"),
    ("memoryview batch", lambda t: t.log_batch(memoryview(b"\x90")), TypeError, "'batch_bytes'"),
    ("columns as one text", lambda t: t.save_table("n", "ab", "[]", 1, 0, "r"), TypeError, "'columns'"),
    ("columns as a set", lambda t: t.save_table("n", {"a"}, "[]", 1, 0, "r"), TypeError, "'columns'"),
    ("columns as an iterator", lambda t: t.save_table("n", iter(["a"]), "[]", 1, 0, "r"), TypeError, "'columns'"),
    ("column that is not text", lambda t: t.save_table("n", ["a", 1], "[]", 1, 0, "r"), TypeError, "'columns'"),
    # Converted in parameter order: the first bad one is named.
    ("first failure wins", lambda t: t.save_media(1, 2, "e", "f", 1.5, 1, "r"), TypeError, "'name'"),
    ("integer after bad text", lambda t: t.save_media("n", "k", "e", b"f", 1.5, 1, "r"), TypeError, "'file_path'"),
]


@pytest.mark.parametrize("label,call,error,fragment", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_arguments_store_nothing(tracker, store, label, call, error, fragment):
    tracker.create_run("r", "p", "n")
    before = {table: store.count(table) for table in ("runs", "texts", "tables", "media", "metrics")}
    with pytest.raises(error) as raised:
        call(tracker)
    assert fragment in str(raised.value)
    del tracker  # drains anything queued
    assert {table: store.count(table) for table in before} == before


@pytest.mark.parametrize("args,kwargs,fragment", [
    ((), {}, "'db_path'"),
    ((), {"storage": "file", "data_dir": "somewhere"}, "'db_path'"),
    (("a.db", None, None, None, None), {}, "at most 4"),
    (("a.db",), {"db": "a.db"}, "'db'"),
    (("a.db",), {"db_path": "a.db"}, "'db_path'"),
    ((b"a.db",), {}, "'db_path'"),
    (("a.db", 1), {}, "'storage'"),
    (("a.db", None, 1), {}, "'data_dir'"),
    (("a.db",), {"summary_tap_budget_bytes": "1"}, "'summary_tap_budget_bytes'"),
    (("a.db",), {"summary_tap_budget_bytes": 1.5}, "'summary_tap_budget_bytes'"),
])
def test_constructor_refusals(tmp_path, monkeypatch, args, kwargs, fragment):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=fragment):
        vondrik.NativeTracker(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_accepted_forms_are_stored_as_given(tracker, store):
    # Keywords in any order, str subclasses, the index protocol, None as "left out".
    tracker.create_run(name=Text("n"), project="p", run_id="r", sweep_id=None, owner_id=Index(7), env_json=None)
    tracker.save_text(body="b", name="n", step=Index(-2**63), run_id=Text("r"))
    tracker.save_table("t", ("x", Text("y")), "[]", True, 2**63 - 1, "r")
    run = store.run("r")
    assert (run["name"], run["owner_id"], run["sweep_id"], run["env"]) == ("n", 7, None, {})
    assert store.rows("SELECT run_id, step FROM texts") == [{"run_id": "r", "step": -2**63}]
    assert store.rows("SELECT columns, step, row_count FROM tables") == [
        {"columns": '["x","y"]', "step": 1, "row_count": 2**63 - 1}]


def test_a_negative_summary_budget_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="'summary_tap_budget_bytes'"):
        vondrik.NativeTracker("a.db", summary_tap_budget_bytes=-1)
    assert list(tmp_path.iterdir()) == []
