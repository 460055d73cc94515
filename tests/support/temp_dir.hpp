#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vondrik::testing {

// A new, empty directory below the system's temporary directory, unique per process and call.
inline std::filesystem::path fresh_temp_dir() {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("vondrik-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace vondrik::testing
