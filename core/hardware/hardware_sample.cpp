/*
 * Builds one hardware snapshot from the process-wide CPU and memory reader plus the NVIDIA and
 * then AMD GPU lists, and turns it into compact JSON by appending to a single string. collect()
 * reads the clock first and then calls collect_with, which reads the clock again; collect() then
 * overwrites that second reading. to_json writes the members in a fixed order, and it always
 * writes cpu_temp_c and cpu_power_w as null.
 */
#include "core/hardware/hardware_sample.hpp"

#include "core/hardware/amd_gpus.hpp"
#include "core/hardware/cpu_memory.hpp"
#include "core/hardware/nvidia_gpus.hpp"
#include "core/json/json_writer.hpp"
#include "core/util/clock.hpp"

namespace vondrik::system_monitor {
namespace {

// An absent figure is written as the JSON literal null, so every GPU object has the same keys
// whatever its source managed to report.
void write_optional(std::string& out, const std::optional<double>& value) {
    if (value) write_json_float(out, *value);
    else out += "null";
}

void write_gpu(std::string& out, const GpuSample& gpu) {
    out += "{\"vendor\":";
    write_json_string(out, gpu.vendor);
    out += ",\"index\":";
    write_json_uint(out, gpu.index);
    out += ",\"name\":";
    if (gpu.name) write_json_string(out, *gpu.name);
    else out += "null";
    out += ",\"gpu_util\":";
    write_optional(out, gpu.gpu_util);
    out += ",\"mem_used_mb\":";
    write_optional(out, gpu.mem_used_mb);
    out += ",\"mem_total_mb\":";
    write_optional(out, gpu.mem_total_mb);
    out += ",\"temp_c\":";
    write_optional(out, gpu.temp_c);
    out += ",\"power_w\":";
    write_optional(out, gpu.power_w);
    out += '}';
}

}  // namespace

// NVIDIA entries come first, and the AMD entries are moved onto the end of that vector, which
// gives the order the header promises.
HardwareSample collect_with(const CpuMemory& cpu_memory, const GpuSources& sources) {
    HardwareSample sample;
    sample.timestamp = try_now_ts().value_or(0.0);
    sample.cpu_memory = cpu_memory;
    sample.gpus = sample_nvidia_gpus(sources.nvml_library);
    auto amd = sample_amd_gpus(sources.drm_root);
    sample.gpus.insert(sample.gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
    return sample;
}

HardwareSample HardwareSample::collect() {
    // The clock is read before sample_cpu_memory, because the first call of the process waits 200
    // ms; the stamp therefore marks when sampling began, not when the wait ended.
    const double timestamp = try_now_ts().value_or(0.0);
    HardwareSample sample = collect_with(sample_cpu_memory(), GpuSources{});
    sample.timestamp = timestamp;  // the moment the sample began, before the CPU wait
    return sample;
}

std::string to_json(const HardwareSample& sample) {
    std::string out;
    // The reservation is a guess of 256 bytes for the fixed members and 160 per GPU object; a
    // wrong guess only costs a reallocation.
    out.reserve(256 + 160 * sample.gpus.size());
    out += "{\"timestamp\":";
    write_json_float(out, sample.timestamp);
    out += ",\"cpu_usage\":";
    write_json_float(out, sample.cpu_memory.cpu_usage);
    out += ",\"cpu_temp_c\":null,\"cpu_power_w\":null,\"memory_used_mb\":";
    write_json_float(out, sample.cpu_memory.memory_used_mb);
    out += ",\"memory_total_mb\":";
    write_json_float(out, sample.cpu_memory.memory_total_mb);
    out += ",\"gpus\":[";
    for (std::size_t i = 0; i < sample.gpus.size(); ++i) {
        // The comma goes before every element except the first, so two GPUs give [{...},{...}] and
        // no GPUs give [].
        if (i) out += ',';
        write_gpu(out, sample.gpus[i]);
    }
    out += "]}";
    return out;
}

}  // namespace vondrik::system_monitor
