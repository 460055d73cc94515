#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vondrik {

// A session or API token: "vk_" followed by two secure random 64-bit numbers, each in
// lower-case hexadecimal without leading zeros (5 to 35 characters in all). Nothing when the
// secure generator fails; never a token from a weaker one.
std::optional<std::string> try_generate_token();

// The same for sessions, whose callers have no failure to report: aborts instead.
std::string generate_token();

// A share token: one 128-bit number in lower-case hexadecimal without leading zeros or prefix,
// `low` its low 64 bits and `high` its high ones.
std::string share_token_text(std::uint64_t low, std::uint64_t high);

// A share token from two secure draws, the first giving the low half; nothing when the secure
// generator fails.
std::optional<std::string> try_new_share_token();

}  // namespace vondrik
