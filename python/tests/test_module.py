"""The shape of the module and its class: attributes, signatures, docstrings, finality."""

import importlib
import inspect
import subprocess
import sys
import weakref

import pytest

import vondrik
from conftest import MODULE_DIR

METHODS = [
    ("log_batch", "($self, batch_bytes)",
     "Accept MessagePack bytes of a list of Envelope records and push them to the ingestion channel."),
    ("heartbeat", "($self, run_id)", "Update heartbeat timestamp for an active run."),
    ("finish_run", "($self, run_id)", 'Update run state to "finished".'),
    ("create_run",
     "($self, run_id, project, name, sweep_id=None, config_json=None, owner_id=None, env_json=None)",
     "Create a run entry in the runs table."),
    ("save_figure", "($self, name, kind, body, step, run_id)", "Store a figure directly to storage."),
    ("save_table", "($self, name, columns, data_json, step, row_count, run_id)",
     "Store a table directly to storage."),
    ("save_text", "($self, run_id, step, name, body)", "Store a text sample directly to storage."),
    ("save_media", "($self, name, kind, ext, file_path, size, step, run_id)",
     "Store a media file reference directly to storage."),
]


def test_module_attributes_in_order():
    names = [n for n in vars(vondrik) if n in ("__version__", "NativeTracker", "sample_hardware")]
    assert names == ["__version__", "NativeTracker", "sample_hardware"]
    assert vondrik.__version__ == "0.1.10"
    assert vondrik.__doc__ == ""


def test_class_signature_and_docstring():
    cls = vondrik.NativeTracker
    signature = "(db_path, storage=None, data_dir=None, summary_tap_budget_bytes=None)"
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__ == (
        "Python-facing tracker that handles ingestion directly, without HTTP. summary_tap_budget_bytes bounds\n"
        "the memory its summaries hold (128 MiB when None): past it, the series written least recently are\n"
        "dropped and read back from storage when logged again.")
    assert cls.__module__ == "vondrik"
    assert cls.__bases__ == (object,)


def test_methods_in_table_order_with_signatures_and_docstrings():
    own = [n for n in vars(vondrik.NativeTracker) if not n.startswith("__")]
    assert own == [name for name, _, _ in METHODS]
    for name, signature, sentence in METHODS:
        method = getattr(vondrik.NativeTracker, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == sentence, name


def test_sample_hardware_signature_and_docstring():
    f = vondrik.sample_hardware
    assert f.__text_signature__ == "()"
    assert f.__doc__ == ("Sample hardware metrics (CPU, memory, GPU) on the current machine.\n"
                         "Returns a JSON string \u2014 Python side parses it into dicts.")


def test_class_is_final_without_dict_or_weakrefs(tracker):
    with pytest.raises(TypeError):
        type("Sub", (vondrik.NativeTracker,), {})
    assert not hasattr(tracker, "__dict__")
    with pytest.raises(AttributeError):
        tracker.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(tracker)
    # Construction happens in __new__; __init__ has nothing left to do.
    assert vondrik.NativeTracker.__init__ is object.__init__


def test_repeated_import_hands_out_the_same_module():
    first = sys.modules.pop("vondrik")
    try:
        again = importlib.import_module("vondrik")
        assert again is first
    finally:
        sys.modules["vondrik"] = first


def test_sub_interpreter_import_fails_with_import_error():
    import _xxsubinterpreters as interpreters

    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, f"import sys; sys.path.insert(0, {str(MODULE_DIR)!r}); import vondrik")
    finally:
        interpreters.destroy(interp)


def test_only_the_initialiser_is_exported():
    symbols = subprocess.run(["nm", "-D", "--defined-only", vondrik.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    exported = [s for s in symbols[2::3]]
    assert exported == ["PyInit_vondrik"]
