#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vondrik::log {

// Ordered so that a larger value is more verbose; Off lets nothing through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// A level word of the filter syntax: error, warn, info, debug, trace or off in any ASCII case,
// or a digit 0 (off) to 5 (trace).
std::optional<Level> parse_level(std::string_view text);

}  // namespace vondrik::log
