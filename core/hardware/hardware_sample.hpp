#pragma once

// One snapshot of the machine a training script runs on: time, CPU usage, memory and GPUs.
// Only the Python module uses it; the server does not link this library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::system_monitor {

// The samples' memory figures are in mebibytes.
inline constexpr double kBytesPerMb = 1048576.0;

struct GpuSample {
    std::string vendor;  // "nvidia" or "amd"
    std::uint32_t index = 0;
    std::optional<std::string> name;
    std::optional<double> gpu_util;  // fraction, 0 to 1
    std::optional<double> mem_used_mb;
    std::optional<double> mem_total_mb;
    std::optional<double> temp_c;
    std::optional<double> power_w;

    bool operator==(const GpuSample&) const = default;
};

// CPU and memory part of a sample.
struct CpuMemory {
    double cpu_usage = 0.0;  // fraction, 0 to 1
    double memory_used_mb = 0.0;
    double memory_total_mb = 0.0;
};

// Where GPU figures come from; tests point these at fixtures and a fake library.
struct GpuSources {
    std::filesystem::path drm_root = "/sys/class/drm";
    std::string nvml_library = "libnvidia-ml.so.1";
};

struct HardwareSample {
    double timestamp = 0.0;  // 0.0 when the clock reads earlier than the epoch
    CpuMemory cpu_memory;
    std::vector<GpuSample> gpus;  // NVIDIA first, then AMD

    // Never fails: a source that fails gives null figures or no GPU entries.
    static HardwareSample collect();
};

// A sample whose CPU and memory part is given and whose GPUs come from `sources`.
HardwareSample collect_with(const CpuMemory& cpu_memory, const GpuSources& sources);

// Compact JSON, members in a fixed order; non-finite numbers as null.
std::string to_json(const HardwareSample& sample);

}  // namespace vondrik::system_monitor
