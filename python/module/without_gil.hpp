#pragma once

// Waiting without the interpreter lock. Tracker calls block on storage (a locked database, a
// busy pool), on a full ingest queue or on the writer; meanwhile the other Python threads run.
// Arguments are converted before and results built after, with the lock held: nothing that
// runs without it touches a Python object.

#include "python/module/python_api.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace vondrik::python {

// The interpreter is shutting down: a thread that gives the lock away now may never get it back.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// What `call` returned, or the exception it threw, to be rethrown with the lock held.
template <typename T>
struct Unlocked {
    std::optional<T> value;
    std::exception_ptr failure;

    T take() {
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
};

// Runs `call` with the interpreter lock released. Never call it inside a noexcept function or
// a catch-all handler: while the interpreter finalizes, taking the lock back ends every thread
// but the main one by unwinding its stack.
template <typename Call>
auto without_gil(Call&& call) -> Unlocked<decltype(call())> {
    Unlocked<decltype(call())> out;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        out.value.emplace(call());
    } catch (...) {
        out.failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    return out;
}

}  // namespace vondrik::python
