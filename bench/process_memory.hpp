#pragma once

// The memory of the benchmark process, or of a server process it runs, from /proc.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vondrik::bench {

// The status file of process `pid`, or of this process.
inline std::string status_path(std::optional<pid_t> pid = std::nullopt) {
    return pid ? "/proc/" + std::to_string(*pid) + "/status" : "/proc/self/status";
}

// A line of the status file `path` in bytes; 0 when it has none.
inline std::uint64_t status_file_bytes(const std::string& path, std::string_view name) {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

// A line of /proc/self/status in bytes: "VmHWM" (the peak resident size so far, which
// reset_peak() starts afresh), "RssAnon" (the heap and stacks now), "RssFile" (mapped files now).
inline std::uint64_t status_bytes(std::string_view name) { return status_file_bytes(status_path(), name); }

// The same of process `pid`.
inline std::uint64_t status_bytes(pid_t pid, std::string_view name) {
    return status_file_bytes(status_path(pid), name);
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest heap and stacks (RssAnon) of this process, or of process `pid`, seen while it
// lives, sampled every `every`; stop() gives it in MiB.
class AnonPeak {
public:
    explicit AnonPeak(std::chrono::milliseconds every, std::optional<pid_t> pid = std::nullopt)
        : thread_([this, every, path = status_path(pid)] {
              while (!stop_) {
                  peak_ = std::max<std::uint64_t>(peak_, status_file_bytes(path, "RssAnon"));
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~AnonPeak() { stop(); }
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return static_cast<double>(peak_) / (1 << 20);
    }

private:
    std::atomic<bool> stop_{false};
    std::uint64_t peak_ = 0;
    std::thread thread_;
};

}  // namespace vondrik::bench
