#pragma once

// What every benchmark that runs a server sets up first: a directory of its own for the
// database and logs, and (with the server's own raise_descriptor_limit) as many open descriptors
// as the machine lets it have.

#include "server/app/descriptor_limit.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vondrik::bench {

// A new, empty directory under the temporary one; the process id and the time keep two runs apart.
inline std::filesystem::path fresh_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace vondrik::bench
