#include "core/hardware/cpu_memory.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace vondrik::system_monitor {
namespace {

constexpr auto kPrimingWait = std::chrono::milliseconds(200);

struct SharedReader {
    std::mutex mutex;
    std::optional<SystemInfo> sys;
};

// Created on first use and never destroyed, so a sample running on another thread at process
// exit never meets a destroyed mutex.
SharedReader& shared_reader() {
    static auto* reader = new SharedReader;
    return *reader;
}

std::atomic<bool> g_primed{false};

}  // namespace

CpuMemory read_cpu_memory(const SystemInfo& sys) {
    const std::uint64_t total = sys.total_memory();
    const std::uint64_t available = sys.available_memory();
    const std::uint64_t used = total > available ? total - available : 0;
    return CpuMemory{sys.global_cpu_usage() / 100.0, static_cast<double>(used) / kBytesPerMb,
                     static_cast<double>(total) / kBytesPerMb};
}

CpuMemory sample_cpu_memory() {
    SharedReader& reader = shared_reader();
    std::lock_guard lock(reader.mutex);
    if (!reader.sys) {
        reader.sys.emplace();
        reader.sys->refresh_cpu_usage();  // the baseline
    }
    if (!g_primed.exchange(true)) std::this_thread::sleep_for(kPrimingWait);
    reader.sys->refresh_cpu_usage();
    reader.sys->refresh_memory();
    return read_cpu_memory(*reader.sys);
}

}  // namespace vondrik::system_monitor
