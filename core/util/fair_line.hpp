#pragma once

// A line of waiters for some shared room, served by turns between clients: each client's
// waiters keep their order, and a client that was just served goes to the back of the turns, so
// one client with many waiters lets another's single waiter in after at most one of its own.
// Not thread-safe: its owner holds its own lock around every call.

#include "core/util/client_key.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik {

// What the owner says of the first waiter of the client whose turn it is.
enum class LineVerdict {
    Admit,  // taken out of the line and handed to the owner
    Skip,   // not now (its client holds its share): the next client's turn
    Stop,   // not now, and nobody behind it either: it goes first once room frees
};

template <class Waiter>
class FairLine {
public:
    using Verdict = LineVerdict;

    // A ticket, never 0, to take the waiter out again.
    std::uint64_t push(ClientKey client, Waiter waiter) {
        const std::uint64_t ticket = ++last_ticket_;
        auto found = clients_.find(client);
        if (found == clients_.end()) {
            turns_.push_back(Client{client, {}, 0});
            found = clients_.emplace(client, std::prev(turns_.end())).first;
        }
        found->second->waiters.push_back(Entry{ticket, std::move(waiter)});
        tickets_.emplace(ticket, client);
        ++size_;
        return ticket;
    }

    // The waiter of `ticket`, if it is still in line.
    std::optional<Waiter> remove(std::uint64_t ticket) {
        const auto owner = tickets_.find(ticket);
        if (owner == tickets_.end()) return std::nullopt;
        const auto client = clients_.at(owner->second);
        tickets_.erase(owner);
        auto& waiters = client->waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->ticket != ticket) continue;
            Waiter waiter = std::move(it->waiter);
            waiters.erase(it);
            if (waiters.empty()) drop(client);
            --size_;
            return waiter;
        }
        return std::nullopt;  // not reached: every ticket is in its client's waiters
    }

    // Asks `judge(client, waiter)` of the first waiter of each client in turn, and hands those
    // it admits to `admit(client, waiter)`, until it stops or nobody can be admitted.
    template <class Judge, class Admit>
    void admit(Judge&& judge, Admit&& admit) {
        for (auto it = turns_.begin(); it != turns_.end();) {
            Entry& first = it->waiters.front();
            switch (judge(it->key, static_cast<const Waiter&>(first.waiter))) {
                case Verdict::Stop: return;
                case Verdict::Skip: ++it; continue;
                case Verdict::Admit: break;
            }
            const ClientKey key = it->key;
            Entry taken = std::move(first);
            it->waiters.pop_front();
            tickets_.erase(taken.ticket);
            --size_;
            if (it->waiters.empty()) {
                drop(it);
            } else {
                turns_.splice(turns_.end(), turns_, it);
            }
            admit(key, std::move(taken.waiter));
            it = turns_.begin();  // the turns changed: whoever is first now
        }
    }

    // The same, but the client whose `rank(client)` is least goes first rather than the one whose
    // turn it is, the one whose first waiter came first among equals. A client skipped is not
    // asked again in this call.
    template <class Rank, class Judge, class Admit>
    void admit_ranked(Rank&& rank, Judge&& judge, Admit&& admit) {
        const std::uint64_t pass = ++last_pass_;
        for (;;) {
            Turn best = turns_.end();
            std::size_t best_rank = 0;
            for (auto it = turns_.begin(); it != turns_.end(); ++it) {
                if (it->skipped_in == pass) continue;
                const std::size_t r = rank(it->key);
                if (best == turns_.end() || r < best_rank ||
                    (r == best_rank && it->waiters.front().ticket < best->waiters.front().ticket)) {
                    best = it;
                    best_rank = r;
                }
            }
            if (best == turns_.end()) return;
            Entry& first = best->waiters.front();
            switch (judge(best->key, static_cast<const Waiter&>(first.waiter))) {
                case Verdict::Stop: return;
                case Verdict::Skip: best->skipped_in = pass; continue;
                case Verdict::Admit: break;
            }
            const ClientKey key = best->key;
            Entry taken = std::move(first);
            best->waiters.pop_front();
            tickets_.erase(taken.ticket);
            --size_;
            if (best->waiters.empty()) drop(best);
            admit(key, std::move(taken.waiter));
        }
    }

    // Empties the line, waiters in the order they would have been admitted by client.
    std::vector<Waiter> take_all() {
        std::vector<Waiter> all;
        for (auto& client : turns_)
            for (auto& entry : client.waiters) all.push_back(std::move(entry.waiter));
        turns_.clear();
        clients_.clear();
        tickets_.clear();
        size_ = 0;
        return all;
    }

    bool empty() const { return size_ == 0; }
    bool contains(std::uint64_t ticket) const { return tickets_.contains(ticket); }
    std::size_t size() const { return size_; }

private:
    struct Entry {
        std::uint64_t ticket = 0;
        Waiter waiter;
    };
    struct Client {
        ClientKey key = 0;
        std::deque<Entry> waiters;
        std::uint64_t skipped_in = 0;  // the admit_ranked() call that skipped it last
    };
    using Turn = typename std::list<Client>::iterator;

    void drop(Turn client) {
        clients_.erase(client->key);
        turns_.erase(client);
    }

    std::list<Client> turns_;  // clients with waiters; the first one's turn is next
    std::unordered_map<ClientKey, Turn> clients_;
    std::unordered_map<std::uint64_t, ClientKey> tickets_;
    std::uint64_t last_ticket_ = 0;
    std::uint64_t last_pass_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vondrik
