#pragma once

#include <string>

namespace vondrik {

// A session or API token: "vk_" followed by two secure random 64-bit numbers, each in
// lower-case hexadecimal without leading zeros (5 to 35 characters in all).
std::string generate_token();

}  // namespace vondrik
