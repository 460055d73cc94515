#pragma once

// What the lines of waiters (FairLine, RankedLine) keep alike: each client's waiters in the order
// they came, with what the line knows of the client (`Extra`), and the tickets that take them out
// again. Every call costs O(log n) in the waiters. Not thread-safe.

#include "core/util/client_key.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik {

template <class Entry, class Extra>
class LineBook {
public:
    using Waiters = std::map<std::uint64_t, Entry>;  // by ticket: in the order they came
    struct Client : Extra {
        Waiters waiters;
    };

    // Files `entry` for `key`: its ticket, never 0.
    std::uint64_t add(ClientKey key, Entry entry) {
        const std::uint64_t ticket = ++last_ticket_;
        clients_[key].waiters.emplace(ticket, std::move(entry));
        tickets_.emplace(ticket, key);
        ++size_;
        return ticket;
    }
    // Where `ticket` stands while it is in line: its client, and whether it is its client's first.
    struct Found {
        ClientKey key;
        Client& client;
        typename Waiters::iterator at;
        bool first = false;
    };
    std::optional<Found> find(std::uint64_t ticket) {
        const auto owner = tickets_.find(ticket);
        if (owner == tickets_.end()) return std::nullopt;
        Client& client = clients_.at(owner->second);
        const auto at = client.waiters.find(ticket);
        return Found{owner->second, client, at, at == client.waiters.begin()};
    }
    // Takes out the entry at `at` of `client`'s waiters.
    Entry take(Client& client, typename Waiters::iterator at) {
        tickets_.erase(at->first);
        Entry entry = std::move(at->second);
        client.waiters.erase(at);
        --size_;
        return entry;
    }
    // Empties the book, entries by client in their order.
    std::vector<Entry> take_all() {
        std::vector<Entry> all;
        for (auto& [key, client] : clients_)
            for (auto& [ticket, entry] : client.waiters) all.push_back(std::move(entry));
        clients_.clear();
        tickets_.clear();
        size_ = 0;
        return all;
    }

    // Clients stay, with what the line knows of them, until the line erases them.
    std::unordered_map<ClientKey, Client>& clients() { return clients_; }
    const std::unordered_map<ClientKey, Client>& clients() const { return clients_; }

    bool empty() const { return size_ == 0; }
    bool contains(std::uint64_t ticket) const { return tickets_.contains(ticket); }
    std::size_t size() const { return size_; }

private:
    std::unordered_map<ClientKey, Client> clients_;
    std::unordered_map<std::uint64_t, ClientKey> tickets_;
    std::uint64_t last_ticket_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vondrik
