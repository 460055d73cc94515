#pragma once

// A line of waiters let in by a rank its owner gives each client's first waiter (least first, the
// oldest waiter among equals), where a plain line's turns would not do: the rank may follow what
// the client holds. A client given no rank is set aside until the owner ranks it again. Each
// client's waiters keep their order; every call costs O(log n) in the clients and waiters in line.
// Not thread-safe: its owner holds its own lock around every call.

#include "core/util/client_key.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik {

template <class Waiter, class Rank>
class RankedLine {
public:
    // The rank of `client` with `first` its first waiter; nullopt sets it aside.
    using Ranker = std::function<std::optional<Rank>(ClientKey client, const Waiter& first)>;

    explicit RankedLine(Ranker rank) : rank_(std::move(rank)) {}

    // A ticket, never 0, to take the waiter out again.
    std::uint64_t push(ClientKey key, Waiter waiter) {
        const std::uint64_t ticket = ++last_ticket_;
        Client& client = clients_[key];
        client.waiters.emplace(ticket, std::move(waiter));
        tickets_.emplace(ticket, key);
        ++size_;
        if (client.waiters.size() == 1) place(key, client);
        return ticket;
    }

    // The waiter of `ticket`, if it is still in line.
    std::optional<Waiter> remove(std::uint64_t ticket) {
        const auto owner = tickets_.find(ticket);
        if (owner == tickets_.end()) return std::nullopt;
        const ClientKey key = owner->second;
        tickets_.erase(owner);
        Client& client = clients_.at(key);
        const auto found = client.waiters.find(ticket);
        const bool first = found == client.waiters.begin();
        Waiter waiter = std::move(found->second);
        if (first) unplace(client);
        client.waiters.erase(found);
        --size_;
        if (client.waiters.empty()) clients_.erase(key);
        else if (first) place(key, client);
        return waiter;
    }

    // What the rank of `key` depends on changed.
    void rerank(ClientKey key) {
        const auto found = clients_.find(key);
        if (found == clients_.end()) return;
        unplace(found->second);
        place(key, found->second);
    }

    // The first waiter of the client ranked least, if any client is ranked.
    struct Front {
        ClientKey client;
        const Waiter& waiter;
    };
    std::optional<Front> front() const {
        if (order_.empty()) return std::nullopt;
        const Key& first = *order_.begin();
        return Front{first.client, clients_.at(first.client).waiters.begin()->second};
    }
    // Takes out the waiter front() shows; its client is ranked anew by its next one.
    Waiter pop_front() {
        const Key first = *order_.begin();
        return *remove(first.ticket);
    }

    // Empties the line, waiters by client in their order.
    std::vector<Waiter> take_all() {
        std::vector<Waiter> all;
        for (auto& [key, client] : clients_)
            for (auto& [ticket, waiter] : client.waiters) all.push_back(std::move(waiter));
        clients_.clear();
        tickets_.clear();
        order_.clear();
        size_ = 0;
        return all;
    }

    bool empty() const { return size_ == 0; }
    bool contains(std::uint64_t ticket) const { return tickets_.contains(ticket); }
    std::size_t size() const { return size_; }

private:
    struct Key {
        Rank rank;
        std::uint64_t ticket = 0;  // of the client's first waiter
        ClientKey client;
    };
    struct Before {
        bool operator()(const Key& a, const Key& b) const {
            if (a.rank < b.rank) return true;
            if (b.rank < a.rank) return false;
            return a.ticket < b.ticket;
        }
    };
    struct Client {
        std::map<std::uint64_t, Waiter> waiters;  // by ticket: in the order they came
        std::optional<Key> key;                   // in order_, unless set aside
    };

    void place(ClientKey key, Client& client) {
        const auto& [ticket, first] = *client.waiters.begin();
        auto rank = rank_(key, first);
        if (!rank) return;
        client.key = Key{std::move(*rank), ticket, key};
        order_.insert(*client.key);
    }
    void unplace(Client& client) {
        if (client.key) order_.erase(*client.key);
        client.key.reset();
    }

    Ranker rank_;
    std::unordered_map<ClientKey, Client> clients_;
    std::unordered_map<std::uint64_t, ClientKey> tickets_;
    std::set<Key, Before> order_;
    std::uint64_t last_ticket_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vondrik
