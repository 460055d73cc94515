#pragma once

// Clients ranked by what they hold, the most first: the order in which bounds that are shared out
// among clients look for one to give way.
//
// AddressShares is the one rule those bounds use to choose who gives way when full: address
// first, then client within the address. Accounts cost nothing, so a rule that counts clients
// alone is beaten by making clients; addresses cost more (every address of one IPv6 /64 is one,
// see ClientKey::peer), so a full room is shared out among the addresses that ask, and within an
// address among its clients. A bound that knows no client beyond the address counts every holding
// with the address as its client too.

#include "core/util/client_key.hpp"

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
    // One client behind one address.
    struct Holder {
        ClientKey address;
        ClientKey client;
        friend bool operator==(const Holder&, const Holder&) = default;
    };

    // `amount` more, or less, held by `client` behind `address`; what is taken away was added.
    void add(const Holder& holder, std::size_t amount);
    void take_away(const Holder& holder, std::size_t amount);

    std::size_t held(ClientKey address) const;
    std::size_t held(const Holder& holder) const;
    // Addresses holding something.
    std::size_t addresses() const { return by_address_.size(); }
    // The addresses, the most first; and the clients of one address, the most first (none when
    // it holds nothing).
    const RankedClients& ranked() const { return ranked_; }
    const RankedClients* ranked(ClientKey address) const;

    // Who gives way, once the room of `room` is full, to a newcomer `asking`. Only a holder for
    // which `can_give(holder)` is true is ever chosen (one with something it may give up). In turn:
    //  1. When the newcomer's address holds less than its fair share (`room` over the addresses
    //     holding something, its own counted): the addresses holding more than `margin` above
    //     it, the most first, its own aside; of the first with a client that can give, its
    //     client holding the most that can.
    //  2. When the newcomer holds less than its share of its address (what the address holds over
    //     its clients, itself counted): its address's clients holding more than `margin` above it,
    //     the most first, itself aside.
    //  3. The newcomer itself.
    // None when none of these can give: it is to be refused. `margin` keeps two holders from
    // merely trading places (one unit of what is counted, for things counted one by one).
    template <class CanGive>
    std::optional<Holder> who_gives_way(const Holder& asking, std::size_t room, std::size_t margin,
                                        CanGive&& can_give) const;

private:
    struct Address {
        std::size_t held = 0;
        std::unordered_map<ClientKey, std::size_t> clients;
        RankedClients ranked;
    };

    std::unordered_map<ClientKey, Address> by_address_;
    RankedClients ranked_;
};

template <class CanGive>
std::optional<AddressShares::Holder> AddressShares::who_gives_way(const Holder& asking, std::size_t room,
                                                                  std::size_t margin, CanGive&& can_give) const {
    const auto mine = by_address_.find(asking.address);
    const std::size_t address_held = mine == by_address_.end() ? 0 : mine->second.held;
    const std::size_t addresses = by_address_.size() + (address_held == 0 ? 1 : 0);
    if (address_held < room / addresses) {
        for (const auto& [held, address] : ranked_) {
            if (held <= address_held + margin) break;
            if (address == asking.address) continue;
            for (const auto& [client_held, client] : by_address_.at(address).ranked) {
                const Holder other{address, client};
                if (can_give(other)) return other;
            }
        }
    }
    if (mine != by_address_.end()) {
        const auto own = mine->second.clients.find(asking.client);
        const std::size_t client_held = own == mine->second.clients.end() ? 0 : own->second;
        const std::size_t clients = mine->second.clients.size() + (client_held == 0 ? 1 : 0);
        if (client_held < address_held / clients) {
            for (const auto& [held, client] : mine->second.ranked) {
                if (held <= client_held + margin) break;
                if (client == asking.client) continue;
                const Holder other{asking.address, client};
                if (can_give(other)) return other;
            }
        }
    }
    if (can_give(asking)) return asking;
    return std::nullopt;
}

}  // namespace vondrik
