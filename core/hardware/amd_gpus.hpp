#pragma once

#include "core/hardware/hardware_sample.hpp"

#include <filesystem>
#include <vector>

namespace vondrik::system_monitor {

// One entry per "card<N>" directory under `drm_root` whose device vendor is AMD (0x1002), in
// directory order. No readable directory gives no entries; an unreadable figure gives null.
std::vector<GpuSample> sample_amd_gpus(const std::filesystem::path& drm_root);

}  // namespace vondrik::system_monitor
