#include "core/util/clock.hpp"

#include <ctime>

namespace vondrik {

double now_ts() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vondrik
