#include "python/module/native_tracker.hpp"

#include "python/module/arguments.hpp"
#include "python/module/errors.hpp"
#include "python/tracker/tracker.hpp"

#include <array>
#include <memory>

namespace vondrik::python {
namespace {

using tracker::Tracker;

struct NativeTrackerObject {
    PyObject_HEAD
    Tracker* tracker;
};

const Tracker& tracker_of(PyObject* self) { return *reinterpret_cast<NativeTrackerObject*>(self)->tracker; }

// A vectorcall's arguments bound by name; N is the number of parameters.
template <std::size_t N>
struct Bound {
    std::array<PyObject*, N> slots{};

    bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return bind_arguments(signature, args, nargs, kwnames, slots);
    }
    PyObject* operator[](std::size_t i) const { return slots[i]; }
};

constexpr std::array kNewParams = {"db_path", "storage", "data_dir"};
constexpr std::array kLogBatchParams = {"batch_bytes"};
constexpr std::array kRunIdParams = {"run_id"};
constexpr std::array kCreateRunParams = {"run_id",      "project",  "name",    "sweep_id",
                                         "config_json", "owner_id", "env_json"};
constexpr std::array kSaveFigureParams = {"name", "kind", "body", "step", "run_id"};
constexpr std::array kSaveTableParams = {"name", "columns", "data_json", "step", "row_count", "run_id"};
constexpr std::array kSaveTextParams = {"run_id", "step", "name", "body"};
constexpr std::array kSaveMediaParams = {"name", "kind", "ext", "file_path", "size", "step", "run_id"};

PyObject* tracker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.__new__", kNewParams, 1};
        std::array<PyObject*, kNewParams.size()> slots{};
        if (!bind_arguments(signature, args, kwargs, slots)) return nullptr;

        tracker::TrackerOptions options;
        if (!to_text(slots[0], "db_path", options.db_path) ||
            !to_optional_text(slots[1], "storage", options.storage) ||
            !to_optional_text(slots[2], "data_dir", options.data_dir)) {
            return nullptr;
        }
        auto opened = Tracker::open(options);
        if (!opened) return raise(opened.error());
        std::unique_ptr<Tracker> tracker = std::move(*opened);
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;  // the tracker is released as in teardown
        reinterpret_cast<NativeTrackerObject*>(self)->tracker = tracker.release();
        return self;
    });
}

void tracker_dealloc(PyObject* self) {
    // Waits for the writer to store what is queued; it never needs the interpreter lock.
    delete reinterpret_cast<NativeTrackerObject*>(self)->tracker;
    Py_TYPE(self)->tp_free(self);
}

PyObject* log_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.log_batch", kLogBatchParams, 1};
        Bound<kLogBatchParams.size()> a;
        std::span<const std::uint8_t> bytes;
        if (!a.bind(signature, args, nargs, kwnames) || !to_bytes(a[0], "batch_bytes", bytes)) return nullptr;
        return none_or_raise(tracker_of(self).log_batch(bytes));
    });
}

PyObject* heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.heartbeat", kRunIdParams, 1};
        Bound<kRunIdParams.size()> a;
        std::string run_id;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "run_id", run_id)) return nullptr;
        return none_or_raise(tracker_of(self).heartbeat(run_id));
    });
}

PyObject* finish_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.finish_run", kRunIdParams, 1};
        Bound<kRunIdParams.size()> a;
        std::string run_id;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "run_id", run_id)) return nullptr;
        return none_or_raise(tracker_of(self).finish_run(run_id));
    });
}

PyObject* create_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.create_run", kCreateRunParams, 3};
        Bound<kCreateRunParams.size()> a;
        tracker::NewRun run;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "run_id", run.run_id) ||
            !to_text(a[1], "project", run.project) || !to_text(a[2], "name", run.name) ||
            !to_optional_text(a[3], "sweep_id", run.sweep_id) ||
            !to_optional_text(a[4], "config_json", run.config_json) ||
            !to_optional_i64(a[5], "owner_id", run.owner_id) || !to_optional_text(a[6], "env_json", run.env_json)) {
            return nullptr;
        }
        return none_or_raise(tracker_of(self).create_run(run));
    });
}

PyObject* save_figure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.save_figure", kSaveFigureParams, 5};
        Bound<kSaveFigureParams.size()> a;
        FigureRow row;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "name", row.name) ||
            !to_text(a[1], "kind", row.kind) || !to_text(a[2], "body", row.body) || !to_i64(a[3], "step", row.step) ||
            !to_text(a[4], "run_id", row.run_id)) {
            return nullptr;
        }
        return none_or_raise(tracker_of(self).save_figure(row));
    });
}

PyObject* save_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.save_table", kSaveTableParams, 6};
        Bound<kSaveTableParams.size()> a;
        tracker::NewTable table;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "name", table.name) ||
            !to_text_list(a[1], "columns", table.columns) || !to_text(a[2], "data_json", table.data_json) ||
            !to_i64(a[3], "step", table.step) || !to_i64(a[4], "row_count", table.row_count) ||
            !to_text(a[5], "run_id", table.run_id)) {
            return nullptr;
        }
        return none_or_raise(tracker_of(self).save_table(std::move(table)));
    });
}

PyObject* save_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.save_text", kSaveTextParams, 4};
        Bound<kSaveTextParams.size()> a;
        TextRow row;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "run_id", row.run_id) ||
            !to_i64(a[1], "step", row.step) || !to_text(a[2], "name", row.name) ||
            !to_text(a[3], "body", row.body)) {
            return nullptr;
        }
        return none_or_raise(tracker_of(self).save_text(row));
    });
}

PyObject* save_media(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature signature{"NativeTracker.save_media", kSaveMediaParams, 7};
        Bound<kSaveMediaParams.size()> a;
        tracker::NewMedia media;
        if (!a.bind(signature, args, nargs, kwnames) || !to_text(a[0], "name", media.name) ||
            !to_text(a[1], "kind", media.kind) || !to_text(a[2], "ext", media.ext) ||
            !to_text(a[3], "file_path", media.file_path) || !to_i64(a[4], "size", media.size) ||
            !to_i64(a[5], "step", media.step) || !to_text(a[6], "run_id", media.run_id)) {
            return nullptr;
        }
        return none_or_raise(tracker_of(self).save_media(std::move(media)));
    });
}

template <auto Method>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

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
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "vondrik.NativeTracker";
    type.tp_basicsize = sizeof(NativeTrackerObject);
    type.tp_dealloc = tracker_dealloc;
    // No Py_TPFLAGS_BASETYPE: the class is final. No dict or weak-list offsets either.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc =
        "NativeTracker(db_path, storage=None, data_dir=None)\n--\n\n"
        "Python-facing tracker that handles ingestion directly, without HTTP.";
    type.tp_methods = kMethods;
    type.tp_new = tracker_new;
    return type;
}

PyTypeObject g_type = make_type();

}  // namespace

PyTypeObject* native_tracker_type() {
    if (PyType_Ready(&g_type) < 0) return nullptr;
    return &g_type;
}

}  // namespace vondrik::python
