#pragma once

// The targets of the server's log lines, one for each part of the server.

#include <string_view>

namespace vondrik {

inline constexpr std::string_view kServerLog = "vondrik_server";
inline constexpr std::string_view kHttpLog = "vondrik_server::http";
inline constexpr std::string_view kRoutesLog = "vondrik_server::routes";
inline constexpr std::string_view kErrorLog = "vondrik_server::error";

}  // namespace vondrik
