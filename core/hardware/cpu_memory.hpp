#pragma once

#include "core/hardware/hardware_sample.hpp"
#include "core/hardware/system_info.hpp"

namespace vondrik::system_monitor {

// The figures of an already refreshed reader.
CpuMemory read_cpu_memory(const SystemInfo& sys);

// CPU usage since the previous sample of the process and the current memory figures, from one
// process-wide reader. The first sample of the process waits 200 ms to have a usage to report.
CpuMemory sample_cpu_memory();

}  // namespace vondrik::system_monitor
