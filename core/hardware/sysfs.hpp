#pragma once

// Whole-file reads of the small text files under /proc and /sys.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vondrik::system_monitor {

// The file's bytes. Kernel files report a size of 0 or 4096, so this reads until the end
// instead of trusting the size.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The file's text without leading and trailing white space; bytes that are not UTF-8 count as
// an I/O error, as a text reader would report them.
std::expected<std::string, std::error_code> read_sysfs(const std::filesystem::path& path);

}  // namespace vondrik::system_monitor
