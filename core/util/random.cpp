/*
 * Draws random 64-bit numbers from OpenSSL's RAND_bytes, as an optional a caller can refuse a
 * request on or as a value that aborts on failure, and builds prefixed hex record ids from the
 * aborting form.
 */
#include "core/util/random.hpp"

#include "core/util/hex.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace vondrik {

std::optional<std::uint64_t> try_secure_random_u64() {
    unsigned char bytes[sizeof(std::uint64_t)];
    // RAND_bytes returns 1 only on success; any other result leaves the bytes unusable.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint64_t secure_random_u64() {
    const auto value = try_secure_random_u64();
    if (!value) std::abort();  // no entropy: better to stop than to issue guessable tokens
    return *value;
}

std::string random_id(std::string_view prefix) { return std::string(prefix) + to_hex(secure_random_u64()); }

}  // namespace vondrik
