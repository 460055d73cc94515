#include "python/module/errors.hpp"

namespace vondrik::python {

PyObject* raise(PyObject* type, std::string_view message) {
    // Texts from storage or the decoder may quote arbitrary bytes.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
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
