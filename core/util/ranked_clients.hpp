#pragma once

// Clients ranked by what they hold, the most first: the order in which bounds that are shared out
// among clients look for one to give way.
//
// AddressShares is the one rule those bounds use to choose who gives way when full: address
// first, then client within the address. Accounts cost nothing, so a rule that counts clients
// alone is beaten by making clients; addresses cost more (every address of one IPv6 /64 is one,
// see ClientKey::peer), so a full room is shared out among the addresses that ask, and within an
// address among its clients. Addresses are not free either (an IPv6 /48 holds 65,536 /64s), so a
// bound whose clients are more than their addresses (a user, a link's owner) may also rank each
// client over all its addresses: a client spread over many addresses then gives way like an
// address holding many. A bound that knows no client beyond the address counts every holding with
// the address as its client too.

#include "core/util/client_key.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace vondrik {

struct HoldsMoreFirst {
    bool operator()(const std::pair<std::size_t, ClientKey>& a, const std::pair<std::size_t, ClientKey>& b) const {
        if (a.first != b.first) return a.first > b.first;
        if (a.second.kind() != b.second.kind()) return a.second.kind() < b.second.kind();
        return a.second.value() < b.second.value();
    }
};

// Each client holding something, under what it holds.
using RankedClients = std::set<std::pair<std::size_t, ClientKey>, HoldsMoreFirst>;

// What each address holds of a bounded room and, within it, what each of its clients holds, in
// whatever unit the bound counts (streams, connections, bytes); both ranked the most first, kept
// in O(log n) a change. Not thread-safe: its bound's lock guards it.
class AddressShares {
public:
    // With `across`, each client is also ranked by what it holds over all its addresses.
    explicit AddressShares(bool across = false) : across_(across) {}

    // One client behind one address.
    struct Holder {
        ClientKey address;
        ClientKey client;
        friend bool operator==(const Holder&, const Holder&) = default;
    };
    // Who gives way: a client behind one address, or (`anywhere`) a client over all its addresses.
    struct Giver {
        Holder holder;
        bool anywhere = false;
    };

    // `amount` more, or less, held by `client` behind `address`; what is taken away was added.
    void add(const Holder& holder, std::size_t amount);
    void take_away(const Holder& holder, std::size_t amount);

    std::size_t held(ClientKey address) const;
    std::size_t held(const Holder& holder) const;
    // What `client` holds over all its addresses (counted with `across` only).
    std::size_t held_anywhere(ClientKey client) const;
    // Addresses holding something.
    std::size_t addresses() const { return by_address_.size(); }
    // The addresses, the most first; and the clients of one address, the most first (none when
    // it holds nothing).
    const RankedClients& ranked() const { return ranked_; }
    const RankedClients* ranked(ClientKey address) const;

    // Who gives way, once the room of `room` is full, to a newcomer `asking`. Only a giver for
    // which `can_give(giver)` is true is ever chosen (one with something it may give up), and
    // never one within its fair share. In turn:
    //  1. When the newcomer's address holds less than its fair share (`room` over the addresses
    //     holding something, its own counted): an address beyond that share and more than
    //     `margin` above the newcomer's, its own aside, the most first, then of it its client
    //     holding the most that can give. With `across`, whatever the newcomer's address holds:
    //     a client over all his addresses is weighed like one address, against the same share
    //     (accounts cost nothing: a share among clients could be made as small as one likes),
    //     and the newcomer as his address or himself over all his addresses, whichever holds
    //     more; whoever holds the most beyond the share on either key gives, an address (then its
    //     client holding the most) or a client over all his addresses (himself aside), when it
    //     holds more than `margin` above the newcomer and is further beyond the share than he is.
    //  2. When the newcomer holds less than his share of his address (what the address holds over
    //     its clients, himself counted): his address's clients over that share and more than
    //     `margin` above him, the most first, himself aside.
    //  3. The newcomer himself.
    // None when none of these can give: he is to be refused. `margin` keeps two holders from
    // merely trading places (one unit of what is counted, for things counted one by one).
    template <class CanGive>
    std::optional<Giver> who_gives_way(const Holder& asking, std::size_t room, std::size_t margin,
                                       CanGive&& can_give) const;

private:
    struct Address {
        std::size_t held = 0;
        std::unordered_map<ClientKey, std::size_t> clients;
        RankedClients ranked;
    };

    bool across_;
    std::unordered_map<ClientKey, Address> by_address_;
    RankedClients ranked_;
    std::unordered_map<ClientKey, std::size_t> anywhere_;  // with `across`
    RankedClients ranked_anywhere_;
};

template <class CanGive>
std::optional<AddressShares::Giver> AddressShares::who_gives_way(const Holder& asking, std::size_t room,
                                                                 std::size_t margin, CanGive&& can_give) const {
    const auto mine = by_address_.find(asking.address);
    const std::size_t address_held = mine == by_address_.end() ? 0 : mine->second.held;
    const std::size_t addresses = by_address_.size() + (address_held == 0 ? 1 : 0);
    const std::size_t client_held = across_ ? held_anywhere(asking.client) : 0;
    // An address's share; a client over all his addresses is weighed like one address.
    const double share = static_cast<double>(room) / static_cast<double>(addresses);
    // What the newcomer holds, weighed so: with `across`, his address or he over all his
    // addresses, whichever holds more. A giver must hold more than `margin` above it, and be
    // beyond the share, and with `across` further beyond it than the newcomer.
    const std::size_t newcomer = across_ ? std::max(address_held, client_held) : address_held;
    const double least = across_ ? std::max(0.0, static_cast<double>(newcomer) - share) : 0.0;
    if (across_ || static_cast<double>(address_held) < share) {
        // The two rankings merged, the most first; each ends where its holders are no longer far
        // enough beyond the share, or no more than the margin above the newcomer.
        auto address = ranked_.begin();
        auto client = ranked_anywhere_.begin();
        const auto next_address = [&] {
            while (address != ranked_.end() && address->second == asking.address) ++address;
            if (address != ranked_.end() &&
                (static_cast<double>(address->first) - share <= least || address->first <= newcomer + margin))
                address = ranked_.end();
        };
        const auto next_client = [&] {
            while (client != ranked_anywhere_.end() && client->second == asking.client) ++client;
            if (client != ranked_anywhere_.end() &&
                (static_cast<double>(client->first) - share <= least || client->first <= newcomer + margin))
                client = ranked_anywhere_.end();
        };
        next_address();
        next_client();
        while (address != ranked_.end() || client != ranked_anywhere_.end()) {
            if (client == ranked_anywhere_.end() || (address != ranked_.end() && address->first >= client->first)) {
                for (const auto& [held, behind] : by_address_.at(address->second).ranked) {
                    const Giver other{{address->second, behind}, false};
                    if (can_give(other)) return other;
                }
                ++address;
                next_address();
            } else {
                const Giver other{{ClientKey(), client->second}, true};
                if (can_give(other)) return other;
                ++client;
                next_client();
            }
        }
    }
    if (mine != by_address_.end()) {
        const auto own = mine->second.clients.find(asking.client);
        const std::size_t held_here = own == mine->second.clients.end() ? 0 : own->second;
        const std::size_t clients_here = mine->second.clients.size() + (held_here == 0 ? 1 : 0);
        if (held_here * clients_here < address_held) {
            for (const auto& [held, client] : mine->second.ranked) {
                if (held * clients_here <= address_held || held <= held_here + margin) break;
                if (client == asking.client) continue;
                const Giver other{{asking.address, client}, false};
                if (can_give(other)) return other;
            }
        }
    }
    const Giver self{asking, false};
    if (can_give(self)) return self;
    return std::nullopt;
}

}  // namespace vondrik
