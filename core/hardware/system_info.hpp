#pragma once

// CPU usage and memory figures of the machine, read from /proc.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vondrik::system_monitor {

class SystemInfo {
public:
    // Reads nothing yet; the root is "/proc" except in tests.
    explicit SystemInfo(std::filesystem::path proc_root = "/proc");

    // Usage is the share of non-idle CPU time between this refresh and the previous one; the
    // first refresh only sets the baseline. An unreadable stat file keeps the last figure.
    void refresh_cpu_usage();
    // Reads MemTotal and MemAvailable; an unreadable file keeps the last figures.
    void refresh_memory();

    // All CPUs together, in percent (0 to 100).
    double global_cpu_usage() const { return cpu_usage_percent_; }
    std::uint64_t total_memory() const { return total_memory_; }
    std::uint64_t available_memory() const { return available_memory_; }

private:
    struct CpuTimes {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };

    std::filesystem::path stat_path_;
    std::filesystem::path meminfo_path_;
    std::optional<CpuTimes> last_times_;
    double cpu_usage_percent_ = 0.0;
    std::uint64_t total_memory_ = 0;
    std::uint64_t available_memory_ = 0;
};

}  // namespace vondrik::system_monitor
