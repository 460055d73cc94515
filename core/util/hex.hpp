#pragma once

#include <cstdint>
#include <string>

namespace vondrik {

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string to_hex(std::uint64_t value);
std::string to_hex(unsigned __int128 value);

}  // namespace vondrik
