#include "core/util/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace vondrik {

std::uint64_t secure_random_u64() {
    unsigned char bytes[sizeof(std::uint64_t)];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::abort();  // no entropy: better to stop than to issue guessable tokens
    }
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace vondrik
