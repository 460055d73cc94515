#pragma once

#include <cstdint>

namespace vondrik {

// A uniformly random 64-bit number from the operating system's secure generator.
// Ids and tokens are built from it; it aborts rather than hand out a predictable value.
std::uint64_t secure_random_u64();

}  // namespace vondrik
