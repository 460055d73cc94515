/*
 * Binds Python call arguments to the slots of a Signature and converts slot values to C++ types.
 * The vectorcall binder does the work: positional arguments fill slots in order, each keyword is
 * matched by name to a slot, then required slots are checked. The tuple-and-dict binder rebuilds a
 * vectorcall-shaped array and keyword-name tuple and passes them on. Converters then read the
 * borrowed slots.
 */
#include "python/module/arguments.hpp"

namespace vondrik::python {
namespace {

// Always false, so a converter can return it directly once TypeError is set.
bool wrong_type(const char* name, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %.200s", name, expected, Py_TYPE(value)->tp_name);
    return false;
}

// None counts as not given, so an optional parameter passed None acts as if it were left out.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    const auto params = static_cast<Py_ssize_t>(signature.names.size());
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    if (positional > params) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", signature.function,
                     params, positional);
        return false;
    }
    // Clearing first makes a null slot mean not given, which the keyword loop uses to catch a
    // value given twice.
    for (auto& slot : slots) slot = nullptr;
    for (Py_ssize_t i = 0; i < positional; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = 0;
        while (index < params && PyUnicode_CompareWithASCIIString(keyword, signature.names[index]) != 0) ++index;
        if (index == params) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function, keyword);
            return false;
        }
        auto& slot = slots[static_cast<std::size_t>(index)];
        if (slot) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", signature.function, keyword);
            return false;
        }
        // Keyword values follow the positional ones in args, in kwnames order.
        slot = args[positional + k];
    }

    // Only the first `required` slots must be filled; the rest may stay null. The message counts
    // positions from 1.
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (!slots[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", signature.function,
                         signature.names[i], i + 1);
            return false;
        }
    }
    return true;
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Positional values, then the dict's values in the same order as kwnames, give the vectorcall
    // layout. All values stay borrowed from args and kwargs.
    std::vector<PyObject*> values(static_cast<std::size_t>(positional + keywords));
    for (Py_ssize_t i = 0; i < positional; ++i) values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = nullptr;
    if (keywords) {
        kwnames = PyTuple_New(keywords);
        if (!kwnames) return false;
        Py_ssize_t pos = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so the borrowed key gets its own for the tuple;
            // the Py_XDECREF after binding releases them.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k, key);
            values[static_cast<std::size_t>(positional + k++)] = value;
        }
    }
    const bool bound = bind_arguments(signature, values.data(), positional, kwnames, slots);
    Py_XDECREF(kwnames);
    return bound;
}

bool to_text(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) return wrong_type(name, "str", value);
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so it is copied into out.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) return false;  // lone surrogates: the interpreter's UnicodeEncodeError
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

bool to_optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
    if (!given(value)) {
        out.reset();
        return true;
    }
    return to_text(value, name, out.emplace());
}

bool to_i64(PyObject* value, const char* name, std::int64_t& out) {
    // PyNumber_Index accepts int and types with __index__ and refuses float. A TypeError is
    // replaced by one naming the argument; other errors pass through.
    PyObject* index = PyNumber_Index(value);
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be interpreted as an integer", name,
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    const long long result = PyLong_AsLongLong(index);  // OverflowError of its own out of range
    Py_DECREF(index);
    // -1 is also a valid result, so only a set error marks failure.
    if (result == -1 && PyErr_Occurred()) return false;
    out = result;
    return true;
}

bool to_optional_i64(PyObject* value, const char* name, std::optional<std::int64_t>& out) {
    if (!given(value)) {
        out.reset();
        return true;
    }
    return to_i64(value, name, out.emplace());
}

bool to_text_list(PyObject* value, const char* name, std::vector<std::string>& out) {
    // A str is a sequence of str, but never meant as a list of names.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) return wrong_type(name, "a sequence of str", value);
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) return false;
    out.clear();
    bool ok = true;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells them apart.
    while (PyObject* item = PyIter_Next(iterator)) {
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, found an item of type %.200s",
                         name, Py_TYPE(item)->tp_name);
            ok = false;
        } else {
            ok = to_text(item, name, out.emplace_back());
        }
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(iterator);
    return ok && !PyErr_Occurred();
}

bool to_bytes(PyObject* value, const char* name, std::span<const std::uint8_t>& out) {
    if (!PyBytes_Check(value)) return wrong_type(name, "bytes", value);
    // The span borrows the buffer of the bytes object and is valid only while that object lives.
    out = std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    return true;
}

}  // namespace vondrik::python
