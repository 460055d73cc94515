#pragma once

// A line of waiters let in by a rank its owner gives each client's first waiter (least first, the
// oldest waiter among equals), where a plain line's turns would not do: the rank may follow what
// the client holds. A client given no rank is set aside until the owner ranks it again. Each
// client's waiters keep their order; every call costs O(log n) in the clients and waiters in line.
// Not thread-safe: its owner holds its own lock around every call.

#include "core/util/client_key.hpp"
#include "core/util/line_book.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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
        const std::uint64_t ticket = book_.add(key, std::move(waiter));
        Client& client = book_.clients().at(key);
        if (client.waiters.size() == 1) place(key, client);
        return ticket;
    }

    // The waiter of `ticket`, if it is still in line.
    std::optional<Waiter> remove(std::uint64_t ticket) {
        const auto found = book_.find(ticket);
        if (!found) return std::nullopt;
        Client& client = found->client;
        if (found->first) unplace(client);
        Waiter waiter = book_.take(client, found->at);
        if (client.waiters.empty()) book_.clients().erase(found->key);
        else if (found->first) place(found->key, client);
        return waiter;
    }

    // What the rank of `key` depends on changed.
    void rerank(ClientKey key) {
        const auto found = book_.clients().find(key);
        if (found == book_.clients().end()) return;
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
        return Front{first.client, book_.clients().at(first.client).waiters.begin()->second};
    }
    // Takes out the waiter front() shows; its client is ranked anew by its next one.
    Waiter pop_front() {
        const Key first = *order_.begin();
        return *remove(first.ticket);
    }

    // Empties the line, waiters by client in their order.
    std::vector<Waiter> take_all() {
        order_.clear();
        return book_.take_all();
    }

    bool empty() const { return book_.empty(); }
    bool contains(std::uint64_t ticket) const { return book_.contains(ticket); }
    std::size_t size() const { return book_.size(); }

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
    struct Placed {
        std::optional<Key> key;  // in order_, unless set aside
    };
    using Book = LineBook<Waiter, Placed>;
    using Client = typename Book::Client;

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
    Book book_;
    std::set<Key, Before> order_;
};

}  // namespace vondrik
