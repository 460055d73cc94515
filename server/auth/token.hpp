#pragma once

#include <optional>
#include <string>

namespace vondrik {

// A session or API token: "vk_" followed by two secure random 64-bit numbers, each in
// lower-case hexadecimal without leading zeros (5 to 35 characters in all). Nothing when the
// secure generator fails; never a token from a weaker one.
std::optional<std::string> try_generate_token();

// The same for sessions, whose callers have no failure to report: aborts instead.
std::string generate_token();

}  // namespace vondrik
