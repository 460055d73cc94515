#pragma once

#include "core/hardware/hardware_sample.hpp"

#include <string>
#include <vector>

namespace vondrik::system_monitor {

// One entry per device of the NVIDIA management library, loaded by `library` (a bare soname
// is searched like any other), initialised, shut down and unloaded within the call. A library
// that cannot be loaded or initialised, a failed device count or a failed device lookup gives
// no entries at all; a failed query leaves its members null.
std::vector<GpuSample> sample_nvidia_gpus(const std::string& library);

}  // namespace vondrik::system_monitor
