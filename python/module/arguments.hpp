#pragma once

// Binding and converting the arguments of METH_FASTCALL | METH_KEYWORDS calls. Every failure
// leaves a Python exception set and returns false.

#include "python/module/python_api.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::python {

// Every parameter is positional-or-keyword; the first `required` ones must be given.
struct Signature {
    const char* function;  // as named in messages, e.g. "NativeTracker.save_text"
    std::span<const char* const> names;
    std::size_t required;
};

// Fills `slots` (one per parameter, borrowed; null when not given) from a vectorcall.
// TypeError for too many positional arguments, an unknown keyword, a parameter given twice or
// a missing required one.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

// The same for a call that comes as a tuple and a dict (a type's __new__).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// Converters, named by the parameter for messages. `value` null or None means "not given" for
// the optional ones. Integers go through the index protocol (a float is refused) and must fit
// 64 bits (OverflowError otherwise).
bool to_text(PyObject* value, const char* name, std::string& out);
bool to_optional_text(PyObject* value, const char* name, std::optional<std::string>& out);
bool to_i64(PyObject* value, const char* name, std::int64_t& out);
bool to_optional_i64(PyObject* value, const char* name, std::optional<std::int64_t>& out);
// Any sequence but a str whose items are all str.
bool to_text_list(PyObject* value, const char* name, std::vector<std::string>& out);
// Exactly a bytes object (or a subclass); the span points into it.
bool to_bytes(PyObject* value, const char* name, std::span<const std::uint8_t>& out);

}  // namespace vondrik::python
