#pragma once

// The one include of the interpreter's C API, with the size type the buffer calls expect.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
