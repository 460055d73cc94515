#pragma once

#include <string_view>

namespace vondrik {

// The release of the server and the Python module.
inline constexpr std::string_view kVersion = "0.1.10";

}  // namespace vondrik
