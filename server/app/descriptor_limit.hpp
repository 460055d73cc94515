#pragma once

// Every connection holds a descriptor, and the usual soft limit of 1,024 lets a few idle clients
// lock everyone else out long before the hard limit the system grants is reached.

#include <cstdint>

namespace vondrik {

// Raises the soft limit on open descriptors to the hard limit; the soft limit in force after it.
std::uint64_t raise_descriptor_limit();

}  // namespace vondrik
