// The extension module "vondrik": __version__, NativeTracker and sample_hardware.

#include "core/version.hpp"
#include "python/module/errors.hpp"
#include "python/module/native_tracker.hpp"
#include "python/module/python_api.hpp"
#include "python/module/sample_hardware.hpp"

namespace vondrik::python {
namespace {

// m_size 0 rather than -1: the interpreter then calls the initialiser on every import instead
// of copying a cached dict into a fresh module, so a sub-interpreter is always refused.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vondrik", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The type object is static and shared by the whole process, so the module lives in the main
// interpreter only and is created once.
PyObject* g_module = nullptr;

bool add(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    const int added = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return added == 0;
}

PyObject* create_module() {
    PyObject* module = PyModule_Create(&g_module_def);
    if (!module) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(native_tracker_type());
    Py_XINCREF(type);
    if (!add(module, "__version__", PyUnicode_FromStringAndSize(kVersion.data(), kVersion.size())) ||
        !add(module, "NativeTracker", type) ||
        !add(module, "sample_hardware", PyCFunction_NewEx(&sample_hardware_def, nullptr, nullptr)) ||
        !add(module, "_set_drain_limit", PyCFunction_NewEx(&set_drain_limit_def, nullptr, nullptr)) ||
        !add(module, "_set_drain_clock", PyCFunction_NewEx(&set_drain_clock_def, nullptr, nullptr))) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

PyObject* init() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "the vondrik module cannot be loaded in a sub-interpreter");
        return nullptr;
    }
    if (!g_module) g_module = create_module();
    return g_module ? Py_NewRef(g_module) : nullptr;
}

}  // namespace
}  // namespace vondrik::python

PyMODINIT_FUNC PyInit_vondrik() {
    return vondrik::python::guarded([] { return vondrik::python::init(); });
}
