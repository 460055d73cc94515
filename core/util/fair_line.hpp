#pragma once

// A line of waiters for some shared room, served by turns between clients by the room each asks
// for (fair queuing): each client's waiters keep their order, its next one starts where its last
// one finished, and a client that comes with a waiter starts now, as if it had been served up to
// here. Of the waiters whose start has come, the one that would finish first goes. So a newcomer
// is served within one turn however many clients wait: it goes ahead of every client whose
// waiter would finish after its own (one asking less than the others goes next), and one client
// with many waiters lets another's single one in after about one of its own.
// Every call costs O(log n) in the clients and waiters in line.
// Not thread-safe: its owner holds its own lock around every call.

#include "core/util/client_key.hpp"
#include "core/util/line_book.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vondrik {

// What the owner says of the first waiter of the client whose turn it is.
enum class LineVerdict {
    Admit,  // taken out of the line and handed to the owner
    Skip,   // not now (its client holds its share): its client is set aside until wake(client)
    Stop,   // not now, and nobody after it either: it goes first once room frees
    // Not now, and it asks so much that waiting for it would keep the others out long: its client
    // is set aside, and asked again, first of those set aside so, after the others each time.
    Aside,
};

template <class Waiter>
class FairLine {
public:
    using Verdict = LineVerdict;

    // A ticket, never 0, to take the waiter out again. `size`: the room it asks for, what its
    // turn counts for.
    std::uint64_t push(ClientKey key, std::size_t size, Waiter waiter) {
        const std::uint64_t ticket = book_.add(key, Entry{std::max<std::size_t>(size, 1), std::move(waiter)});
        Client& client = book_.clients().at(key);
        if (client.place == Place::Idle) tag(key, client, std::max(now_, client.finish));
        return ticket;
    }

    // The waiter of `ticket`, if it is still in line.
    std::optional<Waiter> remove(std::uint64_t ticket) {
        const auto found = book_.find(ticket);
        if (!found) return std::nullopt;
        Client& client = found->client;
        Waiter waiter = book_.take(client, found->at).waiter;
        if (client.waiters.empty()) {
            untag(client);
        } else if (found->first && (client.place == Place::Pending || client.place == Place::Due)) {
            // Its client's turn is the next waiter's, from the same start.
            const double start = client.turn.start;
            untag(client);
            tag(found->key, client, start);
        }
        return waiter;
    }

    // Asks `judge(client, waiter)` of the first waiter of the client whose turn it is, and hands
    // those it admits to `admit(client, waiter)`, until it stops or nobody can be admitted; then
    // the clients set aside for their size, in the order they were, while they are admitted.
    template <class Judge, class Admit>
    void admit(Judge&& judge, Admit&& admit) {
        for (;;) {
            // Nobody's start has come: the room would idle, so the turns move on to the next start.
            if (due_.empty() && !pending_.empty()) now_ = std::max(now_, pending_.begin()->start);
            while (!pending_.empty() && pending_.begin()->start <= now_) {
                const Turn next = *pending_.begin();
                pending_.erase(pending_.begin());
                due_.insert(next);
                book_.clients().at(next.client).place = Place::Due;
            }
            if (due_.empty()) break;
            const Turn turn = *due_.begin();
            Client& client = book_.clients().at(turn.client);
            const Verdict verdict = judge(turn.client, static_cast<const Waiter&>(client.waiters.begin()->second.waiter));
            if (verdict == Verdict::Stop) return;
            if (verdict != Verdict::Admit) {
                untag(client);
                set_aside(turn.client, client, verdict == Verdict::Skip ? Place::Parked : Place::Aside);
                continue;
            }
            // Shared evenly, each client with a turn would have had this much of the room.
            now_ += (turn.finish - turn.start) / static_cast<double>(due_.size() + pending_.size());
            client.finish = turn.finish;
            untag(client);
            hand_over(turn.client, client, admit);
            if (!client.waiters.empty()) tag(turn.client, client, client.finish);
            else sweep();
        }
        while (!aside_.empty()) {
            const ClientKey key = aside_.begin()->second;
            Client& client = book_.clients().at(key);
            const Verdict verdict = judge(key, static_cast<const Waiter&>(client.waiters.begin()->second.waiter));
            if (verdict == Verdict::Stop || verdict == Verdict::Aside) return;
            untag(client);
            if (verdict == Verdict::Skip) {
                set_aside(key, client, Place::Parked);
                continue;
            }
            // Served out of turn: its next waiter starts after this one.
            client.finish = std::max(now_, client.finish) + static_cast<double>(client.waiters.begin()->second.size);
            hand_over(key, client, admit);
            if (!client.waiters.empty()) tag(key, client, client.finish);
        }
    }

    // A client set aside for its share may be asked again: its turn starts now, or where its
    // last one finished when that is further on.
    void wake(ClientKey key) {
        const auto found = book_.clients().find(key);
        if (found == book_.clients().end() || found->second.place != Place::Parked) return;
        found->second.place = Place::Idle;
        tag(key, found->second, std::max(now_, found->second.finish));
    }

    // Empties the line, waiters by client in their order.
    std::vector<Waiter> take_all() {
        std::vector<Waiter> all;
        for (auto& entry : book_.take_all()) all.push_back(std::move(entry.waiter));
        pending_.clear();
        due_.clear();
        aside_.clear();
        return all;
    }

    bool empty() const { return book_.empty(); }
    bool contains(std::uint64_t ticket) const { return book_.contains(ticket); }
    std::size_t size() const { return book_.size(); }

private:
    struct Entry {
        std::size_t size = 1;
        Waiter waiter;
    };
    // A client's first waiter, tagged with when it may start and when it would finish were the
    // room shared evenly between the clients with turns, in the units of the sizes.
    struct Turn {
        double start = 0;
        double finish = 0;
        double served = 0;  // where its client's earlier waiters finished
        std::uint64_t order = 0;
        ClientKey client{};
    };
    struct ByStart {
        bool operator()(const Turn& a, const Turn& b) const {
            return a.start != b.start ? a.start < b.start : a.order < b.order;
        }
    };
    struct ByFinish {
        bool operator()(const Turn& a, const Turn& b) const {
            if (a.finish != b.finish) return a.finish < b.finish;
            if (a.served != b.served) return a.served < b.served;
            return a.order < b.order;
        }
    };
    enum class Place { Idle, Pending, Due, Parked, Aside };
    struct Turns {
        double finish = 0;  // where its last waiter admitted finished
        Place place = Place::Idle;
        Turn turn;  // while Pending or Due; while Aside, its order there
    };
    using Book = LineBook<Entry, Turns>;
    using Client = typename Book::Client;

    void tag(ClientKey key, Client& client, double start) {
        client.turn = Turn{start, start + static_cast<double>(client.waiters.begin()->second.size), client.finish,
                           ++last_order_, key};
        client.place = Place::Pending;
        pending_.insert(client.turn);
    }
    void untag(Client& client) {
        if (client.place == Place::Pending) pending_.erase(client.turn);
        if (client.place == Place::Due) due_.erase(client.turn);
        if (client.place == Place::Aside) aside_.erase(client.turn.order);
        client.place = Place::Idle;
    }
    void set_aside(ClientKey key, Client& client, Place place) {
        client.place = place;
        if (place != Place::Aside) return;
        client.turn.order = ++last_order_;
        aside_.emplace(client.turn.order, key);
    }
    template <class Admit>
    void hand_over(ClientKey key, Client& client, Admit& admit) {
        admit(key, book_.take(client, client.waiters.begin()).waiter);
    }
    // Clients without waiters whose last finish the turns have passed tell nothing any more:
    // swept once they doubled.
    void sweep() {
        auto& clients = book_.clients();
        if (clients.size() <= 2 * clients_kept_ + 64) return;
        std::erase_if(clients, [&](const auto& entry) {
            return entry.second.waiters.empty() && entry.second.place == Place::Idle && entry.second.finish <= now_;
        });
        clients_kept_ = clients.size();
    }

    Book book_;
    std::set<Turn, ByStart> pending_;  // turns whose start has not come
    std::set<Turn, ByFinish> due_;     // turns whose start has come
    std::map<std::uint64_t, ClientKey> aside_;  // clients set aside for their size, in order
    double now_ = 0;  // the room shared out so far, per client with a turn
    std::uint64_t last_order_ = 0;
    std::size_t clients_kept_ = 0;
};

}  // namespace vondrik
