#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vondrik {

// A uniformly random 64-bit number from the operating system's secure generator, or nothing
// when it has no entropy to give. Callers that can refuse a request do so instead of falling
// back to a weaker generator.
std::optional<std::uint64_t> try_secure_random_u64();

// The same where there is no way to refuse: aborts rather than hand out a predictable value.
std::uint64_t secure_random_u64();

// A new record id: `prefix` and a secure random 64-bit number in hex ("report_3f2a...").
std::string random_id(std::string_view prefix);

}  // namespace vondrik
