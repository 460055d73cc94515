/*
 * Exposes the tracker to Python as the NativeTracker type. Each method binds its vectorcall
 * arguments by name and converts them into a tracker record with the interpreter lock held. It
 * then runs the tracker call with the lock released and answers None or raises once the lock is
 * back. __new__ opens the tracker and leaves the object owning it. Deallocation first drains the
 * writer, then warns about dropped batches, then deletes the tracker, giving the lock away around
 * each blocking step except during interpreter shutdown. Two private module functions set the
 * process-wide drain limit and drain clock that trackers read.
 */
#include "python/module/native_tracker.hpp"

#include "python/module/arguments.hpp"
#include "python/module/errors.hpp"
#include "python/module/without_gil.hpp"
#include "python/tracker/tracker.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace vondrik::python {
namespace {

using tracker::Tracker;

// The Python object layout: the header the interpreter needs, then the owning pointer that
// tracker_new sets and tracker_dealloc takes back.
struct NativeTrackerObject {
    PyObject_HEAD
    Tracker* tracker;
};

// Assumes self is a NativeTrackerObject whose pointer is set; tracker_new stores it before the
// object is handed out, and only dealloc clears it.
const Tracker& tracker_of(PyObject* self) { return *reinterpret_cast<NativeTrackerObject*>(self)->tracker; }

// A vectorcall's arguments bound by name; N is the number of parameters.
template <std::size_t N>
struct Bound {
    // Every slot starts null; bind_arguments fills them from positional and keyword arguments in
    // the order of the parameter names.
    std::array<PyObject*, N> slots{};

    // Returns false with a Python exception set when the arguments do not fit the signature.
    bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return bind_arguments(signature, args, nargs, kwnames, slots);
    }
    PyObject* operator[](std::size_t i) const { return slots[i]; }
};

// The index of each name is the slot the caller reads, so reordering a list means reordering the
// conversions that read its slots.
constexpr std::array kNewParams = {"db_path", "storage", "data_dir", "summary_tap_budget_bytes"};
constexpr std::array kLogBatchParams = {"batch_bytes"};
constexpr std::array kRunIdParams = {"run_id"};
// Only the first three have no default, matching the count 3 passed with this list in create_run
// and its docstring.
constexpr std::array kCreateRunParams = {"run_id",      "project",  "name",    "sweep_id",
                                         "config_json", "owner_id", "env_json"};
constexpr std::array kSaveFigureParams = {"name", "kind", "body", "step", "run_id"};
constexpr std::array kSaveTableParams = {"name", "columns", "data_json", "step", "row_count", "run_id"};
constexpr std::array kSaveTextParams = {"run_id", "step", "name", "body"};
constexpr std::array kSaveMediaParams = {"name", "kind", "ext", "file_path", "size", "step", "run_id"};

// Converts the arguments with the interpreter lock held (false: an exception is set), runs the
// tracker call without it, then answers None or raises, with the lock held again.
template <typename Convert, typename Call>
PyObject* tracker_call(Convert&& convert, Call&& call) {
    // Conversion fills the caller's locals, which the call then reads without touching any Python
    // object; on false the exception is already set.
    if (!guarded(std::forward<Convert>(convert))) return nullptr;
    // done holds either the call's result or the exception it threw.
    auto done = without_gil(std::forward<Call>(call));
    // take() rethrows a caught exception here, with the lock held and inside guarded, so it never
    // escapes while the lock is away.
    return guarded([&]() -> PyObject* { return none_or_raise(done.take()); });
}

// A number of bytes, none when not given; ValueError below zero.
bool to_budget_bytes(PyObject* value, std::optional<std::size_t>& out) {
    // Parsed as signed first so that a negative number can be refused, for example -1 raises
    // ValueError while 1048576 gives 1048576 bytes.
    std::optional<std::int64_t> bytes;
    if (!to_optional_i64(value, "summary_tap_budget_bytes", bytes)) return false;
    if (bytes && *bytes < 0) {
        PyErr_SetString(PyExc_ValueError, "argument 'summary_tap_budget_bytes': must not be negative");
        return false;
    }
    // None leaves out empty, so Tracker::open falls back to the summary tap's default budget.
    if (bytes) out = static_cast<std::size_t>(*bytes);
    return true;
}

// Unlike the methods, __new__ receives an argument tuple and keyword dict, hence the other
// bind_arguments overload.
PyObject* tracker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    tracker::TrackerOptions options;
    const bool converted = guarded([&] {
        // Static, so the signature is built once on first construction.
        static const Signature signature{"NativeTracker.__new__", kNewParams, 1};
        std::array<PyObject*, kNewParams.size()> slots{};
        return bind_arguments(signature, args, kwargs, slots) && to_text(slots[0], "db_path", options.db_path) &&
               to_optional_text(slots[1], "storage", options.storage) &&
               to_optional_text(slots[2], "data_dir", options.data_dir) &&
               to_budget_bytes(slots[3], options.summary_tap_budget_bytes);
    });
    // A failed conversion leaves options unused and nothing opened.
    if (!converted) return nullptr;
    // Opening may wait for a database that another connection has locked.
    auto opened = without_gil([&] { return Tracker::open(options); });
    return guarded([&]() -> PyObject* {
        // Taking the result inside guarded means an exception thrown by Tracker::open is rethrown
        // where it can become a Python error.
        auto tracker_or_error = opened.take();
        if (!tracker_or_error) return raise(tracker_or_error.error());
        // Held in a unique_ptr until tp_alloc succeeds, so a failed allocation deletes the tracker
        // rather than leaking it.
        std::unique_ptr<Tracker> tracker = std::move(*tracker_or_error);
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;  // the tracker is released as in teardown
        // From here the object owns the tracker; tracker_dealloc takes it back and deletes it.
        reinterpret_cast<NativeTrackerObject*>(self)->tracker = tracker.release();
        return self;
    });
}

// Lets the writer store what is queued while it progresses; the number of batches dropped.
std::size_t drain_tracker(Tracker* tracker) noexcept {
    // noexcept because it runs from dealloc, where no exception may escape; any exception counts
    // as no batch dropped.
    try {
        return tracker->drain();
    } catch (...) {
        return 0;
    }
}

// Waits for the batch in hand and stops the tracker's threads.
void delete_tracker(Tracker* tracker) noexcept {
    try {
        // The destructor closes the tracker: drain, wait for the writer, then release the ingest
        // link and runtime.
        delete tracker;
    } catch (...) {
        // threads that cannot be joined: nothing is left to release
    }
}

// Says that release dropped batches, keeping any exception already being raised.
void warn_dropped(std::size_t dropped) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Any pending exception is set aside so that PyErr_WarnEx runs with none set, then put back
    // unchanged.
    PyErr_Fetch(&type, &value, &traceback);
    // For example the 30000 ms default limit reads as 30 s, and dropped == 1 picks "batch".
    const double seconds = static_cast<double>(tracker::drain_limit().count()) / 1000.0;
    std::string message;
    try {
        message = fmt::format(
            "NativeTracker released while its writer stored no batch for {} s: {} {} dropped",
            seconds, dropped, dropped == 1 ? "batch" : "batches");
    } catch (...) {
        // Formatting can throw, for instance on allocation failure; a message without the numbers
        // is used instead.
        message = "NativeTracker released while its writer stored no batch: batches dropped";
    }
    // When warnings are turned into errors WarnEx fails, and dealloc cannot raise, so the error is
    // reported as unraisable.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

void tracker_dealloc(PyObject* self) {
    // The object is unreachable from Python now, so its memory stays ours while the lock is away.
    Tracker* tracker = std::exchange(reinterpret_cast<NativeTrackerObject*>(self)->tracker, nullptr);
    if (tracker != nullptr) {
        if (interpreter_finalizing()) {
            // No thread-state switch during shutdown: the writer never needs the lock.
            if (const std::size_t dropped = drain_tracker(tracker); dropped > 0) warn_dropped(dropped);
            delete_tracker(tracker);
        } else {
            // Draining may wait up to the drain limit for the writer, so the lock is given away
            // for that time.
            PyThreadState* saved = PyEval_SaveThread();
            const std::size_t dropped = drain_tracker(tracker);
            // The lock is needed again to raise the warning.
            PyEval_RestoreThread(saved);
            // Said before the wait for the batch in hand, which may be long too.
            if (dropped > 0) warn_dropped(dropped);
            // The destructor waits for the writer, so the lock is given away once more.
            saved = PyEval_SaveThread();
            delete_tracker(tracker);
            PyEval_RestoreThread(saved);
        }
    }
    // Freed only after the tracker is gone, in both branches.
    Py_TYPE(self)->tp_free(self);
}

PyObject* log_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A view of the bytes object, which the caller keeps alive and nobody can change.
    std::span<const std::uint8_t> bytes;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.log_batch", kLogBatchParams, 1};
            Bound<kLogBatchParams.size()> a;
            // The span points into the bytes object's buffer, valid for the whole tracker_call.
            return a.bind(signature, args, nargs, kwnames) && to_bytes(a[0], "batch_bytes", bytes);
        },
        [&] { return tracker_of(self).log_batch(bytes); });
}

PyObject* heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The run id is copied into a std::string under the lock so the unlocked call needs no Python
    // object.
    std::string run_id;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.heartbeat", kRunIdParams, 1};
            Bound<kRunIdParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "run_id", run_id);
        },
        [&] { return tracker_of(self).heartbeat(run_id); });
}

PyObject* finish_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string run_id;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.finish_run", kRunIdParams, 1};
            Bound<kRunIdParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "run_id", run_id);
        },
        [&] { return tracker_of(self).finish_run(run_id); });
}

// Slots 3 to 6 are optional; sweep_id, config_json, owner_id and env_json stay unset when not
// given.
PyObject* create_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    tracker::NewRun run;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.create_run", kCreateRunParams, 3};
            Bound<kCreateRunParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "run_id", run.run_id) &&
                   to_text(a[1], "project", run.project) && to_text(a[2], "name", run.name) &&
                   to_optional_text(a[3], "sweep_id", run.sweep_id) &&
                   to_optional_text(a[4], "config_json", run.config_json) &&
                   to_optional_i64(a[5], "owner_id", run.owner_id) && to_optional_text(a[6], "env_json", run.env_json);
        },
        [&] { return tracker_of(self).create_run(run); });
}

PyObject* save_figure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Every field is required, as the count 5 in the signature says.
    FigureRow row;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.save_figure", kSaveFigureParams, 5};
            Bound<kSaveFigureParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "name", row.name) &&
                   to_text(a[1], "kind", row.kind) && to_text(a[2], "body", row.body) &&
                   to_i64(a[3], "step", row.step) && to_text(a[4], "run_id", row.run_id);
        },
        [&] { return tracker_of(self).save_figure(row); });
}

PyObject* save_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Moved into save_table, which takes its argument by value.
    tracker::NewTable table;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.save_table", kSaveTableParams, 6};
            Bound<kSaveTableParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "name", table.name) &&
                   to_text_list(a[1], "columns", table.columns) && to_text(a[2], "data_json", table.data_json) &&
                   to_i64(a[3], "step", table.step) && to_i64(a[4], "row_count", table.row_count) &&
                   to_text(a[5], "run_id", table.run_id);
        },
        [&] { return tracker_of(self).save_table(std::move(table)); });
}

PyObject* save_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    TextRow row;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.save_text", kSaveTextParams, 4};
            Bound<kSaveTextParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "run_id", row.run_id) &&
                   to_i64(a[1], "step", row.step) && to_text(a[2], "name", row.name) &&
                   to_text(a[3], "body", row.body);
        },
        [&] { return tracker_of(self).save_text(row); });
}

PyObject* save_media(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Seven required fields; size and step are converted as 64-bit integers.
    tracker::NewMedia media;
    return tracker_call(
        [&] {
            static const Signature signature{"NativeTracker.save_media", kSaveMediaParams, 7};
            Bound<kSaveMediaParams.size()> a;
            return a.bind(signature, args, nargs, kwnames) && to_text(a[0], "name", media.name) &&
                   to_text(a[1], "kind", media.kind) && to_text(a[2], "ext", media.ext) &&
                   to_text(a[3], "file_path", media.file_path) && to_i64(a[4], "size", media.size) &&
                   to_i64(a[5], "step", media.step) && to_text(a[6], "run_id", media.run_id);
        },
        [&] { return tracker_of(self).save_media(std::move(media)); });
}

// Turns a fastcall-with-keywords function into the PyCFunction type PyMethodDef stores; the detour
// through void (*)() converts between unrelated function pointer types, and kFastcall tells the
// interpreter the real signature to call.
template <auto Method>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The text before "--" in each docstring becomes the method's text signature for introspection;
// the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"log_batch", fastcall<log_batch>(), kFastcall,
     "log_batch($self, batch_bytes)\n--\n\n"
     "Accept MessagePack bytes of a list of Envelope records and push them to the ingestion channel."},
    {"heartbeat", fastcall<heartbeat>(), kFastcall,
     "heartbeat($self, run_id)\n--\n\nUpdate heartbeat timestamp for an active run."},
    {"finish_run", fastcall<finish_run>(), kFastcall,
     "finish_run($self, run_id)\n--\n\nUpdate run state to \"finished\"."},
    {"create_run", fastcall<create_run>(), kFastcall,
     "create_run($self, run_id, project, name, sweep_id=None, config_json=None, owner_id=None, env_json=None)\n--\n\n"
     "Create a run entry in the runs table."},
    {"save_figure", fastcall<save_figure>(), kFastcall,
     "save_figure($self, name, kind, body, step, run_id)\n--\n\nStore a figure directly to storage."},
    {"save_table", fastcall<save_table>(), kFastcall,
     "save_table($self, name, columns, data_json, step, row_count, run_id)\n--\n\nStore a table directly to storage."},
    {"save_text", fastcall<save_text>(), kFastcall,
     "save_text($self, run_id, step, name, body)\n--\n\nStore a text sample directly to storage."},
    {"save_media", fastcall<save_media>(), kFastcall,
     "save_media($self, name, kind, ext, file_path, size, step, run_id)\n--\n\n"
     "Store a media file reference directly to storage."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_type() {
    // Every field not set below stays zero.
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "vondrik.NativeTracker";
    type.tp_basicsize = sizeof(NativeTrackerObject);
    type.tp_dealloc = tracker_dealloc;
    // No Py_TPFLAGS_BASETYPE: the class is final. No dict or weak-list offsets either.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc =
        "NativeTracker(db_path, storage=None, data_dir=None, summary_tap_budget_bytes=None)\n--\n\n"
        "Python-facing tracker that handles ingestion directly, without HTTP. summary_tap_budget_bytes bounds\n"
        "the memory its summaries hold (128 MiB when None): past it, the series written least recently are\n"
        "dropped and read back from storage when logged again.";
    type.tp_methods = kMethods;
    // There is no tp_init, so the object is complete once __new__ returns.
    type.tp_new = tracker_new;
    return type;
}

// Built during static initialisation; native_tracker_type readies it.
PyTypeObject g_type = make_type();

}  // namespace

PyTypeObject* native_tracker_type() {
    // PyType_Ready returns at once for a type that is already ready, so calling this again is
    // harmless.
    if (PyType_Ready(&g_type) < 0) return nullptr;
    return &g_type;
}

namespace {

// _set_drain_limit(seconds) -> the limit before, in seconds. Not public: it lets tests reach
// the drain limit of a release without waiting 30 s.
PyObject* set_drain_limit(PyObject*, PyObject* arg) {
    // Accepts anything convertible to float; -1.0 with an error set means the conversion failed.
    const double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    // Written as a negated range test so NaN is refused too.
    if (!(seconds >= 0.0 && seconds <= 86400.0)) return raise(PyExc_ValueError, "seconds out of range");
    // Truncated to whole milliseconds: 0.25 gives 250 ms and 0.0009 gives 0. The previous limit
    // comes back, for example 30.0.
    const auto before = tracker::set_drain_limit(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
    return PyFloat_FromDouble(static_cast<double>(before.count()) / 1000.0);
}

// _set_drain_clock(seconds or None) -> the reading before, None for the steady clock. Not
// public: with a reading, releases of trackers opened from then on measure the drain limit on a
// clock that stands there until set again, so tests say how long the writer takes.
PyObject* set_drain_clock(PyObject*, PyObject* arg) {
    std::optional<std::chrono::milliseconds> reading;
    // None returns to the steady clock.
    if (arg != Py_None) {
        const double seconds = PyFloat_AsDouble(arg);
        if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
        if (!(seconds >= 0.0 && seconds <= 1e9)) return raise(PyExc_ValueError, "seconds out of range");
        // For example 5.0 stands the clock at 5000 ms until set again.
        reading = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
    }
    const auto before = tracker::set_drain_clock(reading);
    // None when the steady clock was in use before.
    if (!before) Py_RETURN_NONE;
    return PyFloat_FromDouble(static_cast<double>(before->count()) / 1000.0);
}

}  // namespace

// Both take exactly one argument and carry no docstring.
PyMethodDef set_drain_limit_def = {"_set_drain_limit", set_drain_limit, METH_O, nullptr};
PyMethodDef set_drain_clock_def = {"_set_drain_clock", set_drain_clock, METH_O, nullptr};

}  // namespace vondrik::python
