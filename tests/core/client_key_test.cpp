// Addresses as clients: every address of one IPv6 /64 is one client, since one subscriber is
// commonly given the whole /64; an IPv4 address mapped into IPv6 is that IPv4 address.

#include "core/util/client_key.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vondrik {
namespace {

TEST(ClientKeyPeer, IPv6AddressesOfOneSlash64AreOneClient) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:0db8:0001:0002:0000:0000:0000:0001", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"fe80::1", "fe80::2", true},
        {"fe80::1%eth0", "fe80::2", true},
        {"::ffff:127.0.0.2", "127.0.0.2", true},
        {"::ffff:127.0.0.2", "::ffff:127.0.0.3", false},
        {"127.0.0.2", "127.0.0.3", false},
        {"::1", "::2", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientKey::peer(c.a) == ClientKey::peer(c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(ClientKey::peer(c.a).kind(), ClientKey::Kind::Peer);
    }
}

}  // namespace
}  // namespace vondrik
