#pragma once

// Every connection holds a descriptor, and the usual soft limit of 1,024 lets a few idle clients
// lock everyone else out long before the hard limit the system grants is reached. Connections
// are capped below the limit, so that storage, the logs and the blocking pool always find
// descriptors, and no few addresses can hold all the connections there are.

#include <cstddef>
#include <cstdint>

namespace vondrik {

// Raises the soft limit on open descriptors to the hard limit; the soft limit in force after it.
std::uint64_t raise_descriptor_limit();

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_address = 0;
    // Live streams, which the cap never closes: a quarter of the connections, so that most of the
    // cap is always connections that can give way.
    std::size_t streams = 0;
};

// The caps under a limit of `descriptors`: an eighth of them, at least 64, is kept for storage,
// logs and the blocking pool; the rest may be connections, a sixteenth of those from one address
// (at least 8, where there are as many).
ConnectionCaps connection_caps(std::uint64_t descriptors);

}  // namespace vondrik
