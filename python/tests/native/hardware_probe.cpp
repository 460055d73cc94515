// A test-only module: one hardware sample with its sources pointed at fixture trees and a fake
// management library. sample(proc_root, drm_root, nvml_library) -> JSON text; the CPU usage
// covers two immediate reads of the fixture's stat file.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/hardware/cpu_memory.hpp"
#include "core/hardware/hardware_sample.hpp"

namespace {

using namespace vondrik::system_monitor;

PyObject* sample(PyObject*, PyObject* args) {
    const char* proc_root = nullptr;
    const char* drm_root = nullptr;
    const char* nvml_library = nullptr;
    if (!PyArg_ParseTuple(args, "sss", &proc_root, &drm_root, &nvml_library)) return nullptr;
    try {
        SystemInfo sys(proc_root);
        sys.refresh_cpu_usage();
        sys.refresh_cpu_usage();
        sys.refresh_memory();
        const std::string json = to_json(collect_with(read_cpu_memory(sys), GpuSources{drm_root, nvml_library}));
        return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"sample", sample, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vondrik_hardware_probe", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_vondrik_hardware_probe() { return PyModule_Create(&module_def); }
