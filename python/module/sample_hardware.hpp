#pragma once

#include "python/module/python_api.hpp"

namespace vondrik::python {

// The module function sample_hardware(): one hardware snapshot as compact JSON text.
extern PyMethodDef sample_hardware_def;

}  // namespace vondrik::python
