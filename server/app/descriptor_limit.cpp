#include "server/app/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vondrik {

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is refused by Linux (the ceiling is fs.nr_open); keep the soft one then.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

constexpr std::uint64_t kLeastReserve = 64;
// One address's share of the connections: small enough that fifteen addresses leave room for
// others without any connection being closed, and that no handful of them holds more than a third.
constexpr std::uint64_t kAddressShare = 16;
// What a browser opens to one host and then some, where the cap leaves room for it.
constexpr std::uint64_t kLeastPerAddress = 8;

}  // namespace

ConnectionCaps connection_caps(std::uint64_t descriptors) {
    const std::uint64_t reserve = std::max(kLeastReserve, descriptors / 8);
    const std::uint64_t total = descriptors > reserve + 4 ? descriptors - reserve : 4;
    const std::uint64_t per_address = std::max(std::min(total, kLeastPerAddress), total / kAddressShare);
    return ConnectionCaps{static_cast<std::size_t>(total), static_cast<std::size_t>(per_address),
                          static_cast<std::size_t>(std::max<std::uint64_t>(1, total / 4))};
}

}  // namespace vondrik
