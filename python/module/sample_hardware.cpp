/*
 * Provides the module function sample_hardware, which collects one hardware sample with the
 * interpreter lock released and returns it as JSON text.
 */
#include "python/module/sample_hardware.hpp"

#include "core/hardware/hardware_sample.hpp"
#include "python/module/errors.hpp"
#include "python/module/without_gil.hpp"

namespace vondrik::python {
namespace {

PyObject* sample_hardware(PyObject*, PyObject*) {
    // The first sample waits to measure CPU use; other Python threads run meanwhile.
    auto sample = without_gil([] { return system_monitor::HardwareSample::collect(); });
    // take() rethrows a collection failure inside guarded with the lock held; otherwise the JSON
    // is built into a str from an explicit length.
    return guarded([&]() -> PyObject* {
        const std::string json = system_monitor::to_json(sample.take());
        return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
    });
}

}  // namespace

PyMethodDef sample_hardware_def = {
    "sample_hardware", sample_hardware, METH_NOARGS,
    "sample_hardware()\n--\n\n"
    "Sample hardware metrics (CPU, memory, GPU) on the current machine.\n"
    "Returns a JSON string \u2014 Python side parses it into dicts.",
};

}  // namespace vondrik::python
