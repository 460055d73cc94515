#include "core/util/client_key.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace vondrik {

ClientKey ClientKey::peer(std::string_view address) {
    const std::hash<std::string_view> hash;
    if (address.find(':') == std::string_view::npos) return ClientKey(Kind::Peer, hash(address));
    // A link-local address's zone ("%eth0") is not part of the address.
    const std::string text(address.substr(0, address.find('%')));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return ClientKey(Kind::Peer, hash(address));
    static constexpr std::array<unsigned char, 12> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMappedV4.data(), kMappedV4.size()) == 0) {
        char v4[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4)) return ClientKey(Kind::Peer, hash(v4));
    }
    // The /64 alone, marked so that it never meets the text of an address.
    std::string prefix = "/64:";
    prefix.append(reinterpret_cast<const char*>(bytes.data()), 8);
    return ClientKey(Kind::Peer, hash(prefix));
}

}  // namespace vondrik
