#pragma once

// The benchmark process's own memory, from /proc.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace vondrik::bench {

// A line of /proc/self/status in bytes: "VmHWM" (the peak resident size so far, which
// reset_peak() starts afresh), "RssAnon" (the heap and stacks now), "RssFile" (mapped files now).
inline std::uint64_t status_bytes(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vondrik::bench
