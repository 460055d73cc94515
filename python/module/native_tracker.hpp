#pragma once

#include "python/module/python_api.hpp"

namespace vondrik::python {

// The NativeTracker class: final, no __dict__, no weak references, built whole in __new__.
// Readies the type on first use; null with the exception set on failure.
PyTypeObject* native_tracker_type();

// A private module function for tests: sets how long releasing a tracker waits for its writer.
extern PyMethodDef set_drain_limit_def;
// And the clock it measures that wait on.
extern PyMethodDef set_drain_clock_def;

}  // namespace vondrik::python
