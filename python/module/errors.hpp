#pragma once

// Failures turned into Python exceptions. No C++ exception may cross into the interpreter.

#include "python/module/python_api.hpp"
#include "python/tracker/tracker_error.hpp"

#include <exception>
#include <new>
#include <string_view>

namespace vondrik::python {

// Sets RuntimeError or ValueError with the failure's text; returns null for the caller.
PyObject* raise(const tracker::TrackerError& error);
PyObject* raise(PyObject* type, std::string_view message);

// `None` on success, else the exception.
PyObject* none_or_raise(const tracker::TrackerResult<void>& result);

// Runs `body`, turning an escaping exception into MemoryError or RuntimeError.
template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, e.what());
    } catch (...) {
        raise(PyExc_RuntimeError, "unexpected failure");
    }
    return {};
}

}  // namespace vondrik::python
