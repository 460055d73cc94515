#include "python/module/errors.hpp"

#include "core/util/echoed_text.hpp"

#include <string>

namespace vondrik::python {

namespace {

// Room for our own words around the texts a message quotes, which are bounded where they are
// quoted; this bounds what slips through unbounded (a run id in "not found: ...").
constexpr std::size_t kMaxMessageBytes = 2 * kEchoedTextBytes;

}  // namespace

PyObject* raise(PyObject* type, std::string_view message) {
    // Texts from storage or the decoder may quote arbitrary bytes, and as many as the caller gave.
    const std::string bounded = echoed(message, kMaxMessageBytes);
    PyObject* text = PyUnicode_DecodeUTF8(bounded.data(), static_cast<Py_ssize_t>(bounded.size()), "replace");
    if (!text) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise(const tracker::TrackerError& error) {
    using Kind = tracker::TrackerError::Kind;
    return raise(error.kind == Kind::Value ? PyExc_ValueError : PyExc_RuntimeError, error.message);
}

PyObject* none_or_raise(const tracker::TrackerResult<void>& result) {
    if (!result) return raise(result.error());
    Py_RETURN_NONE;
}

}  // namespace vondrik::python
