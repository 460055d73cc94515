#pragma once

// Who is asking, as far as shares of a bounded room go (the ingest lines, the answers not yet
// read): only what the server verified. A user, when a token resolved to one (all tokens of one
// user are one client); else the owner of what a share token opened (all links of one owner are
// one client, since a user may make links without limit), or the token when what it opened has no
// owner; else the network address. IPv6 addresses count by their /64: one subscriber is commonly
// given a whole /64, so an address of its own per connection costs a client nothing.
// Credentials nobody checked never make a client of their own. Only a hash of a token or an
// address is kept, never the text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vondrik {

class ClientKey {
public:
    enum class Kind : std::uint8_t { Nobody, User, Share, Peer, Links };

    // Nobody: a claim that belongs to no client.
    constexpr ClientKey() = default;

    static constexpr ClientKey user(std::int64_t id) { return ClientKey(Kind::User, static_cast<std::uint64_t>(id)); }
    static ClientKey share(std::string_view token) { return ClientKey(Kind::Share, std::hash<std::string_view>{}(token)); }
    // Every share link to what `owner` owns.
    static constexpr ClientKey links_of(std::int64_t owner) { return ClientKey(Kind::Links, static_cast<std::uint64_t>(owner)); }
    // The textual address of a peer; every address of one IPv6 /64 is one client, and an IPv4
    // address mapped into IPv6 is that IPv4 address.
    static ClientKey peer(std::string_view address);

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint64_t value() const { return value_; }

    friend constexpr bool operator==(const ClientKey&, const ClientKey&) = default;

private:
    constexpr ClientKey(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}

    Kind kind_ = Kind::Nobody;
    std::uint64_t value_ = 0;
};

}  // namespace vondrik

template <>
struct std::hash<vondrik::ClientKey> {
    std::size_t operator()(const vondrik::ClientKey& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.value() * 8 + static_cast<std::uint64_t>(key.kind()));
    }
};
