#pragma once

// Room under a bound of bytes and places, shared between clients: what is held, by whom, and the
// line of those waiting for more, let in by turns weighed by the bytes each asks (FairLine). One
// client holds at most a share, unless it holds nothing else; a waiter that does not fit keeps
// those after it waiting, unless it asks for more than a share (it would keep them waiting long)
// or its client holds its share. Large asks may leave the last slice of the bytes to small ones,
// so that a small request is let in at once beside any number of large ones waiting.
// Not thread-safe: its owner holds its own lock around every call.

#include "core/util/fair_line.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik {

// What a holder adds to the room: `bytes` and `places` of the bound, and `share` bytes to its
// client's share (what it will hold at most, when that is known before it holds it); `small`:
// for a small request, which may take the slice large ones leave.
struct RoomAsk {
    std::size_t bytes = 0;
    std::size_t places = 0;
    std::size_t share = 0;
    bool small = false;
};

template <class Waiter>
class FairRoom {
public:
    using Verdict = LineVerdict;
    // Room held for nobody: counted in the bound, in no share.
    static constexpr ClientKey kNoClient{};

    // Asks not small leave the last `small_slice` bytes of the bound to small ones.
    FairRoom(std::size_t max_bytes, std::size_t max_places, std::size_t share_bytes, std::size_t share_places,
             std::size_t small_slice = 0)
        : max_bytes_(max_bytes), max_places_(max_places), share_bytes_(share_bytes), share_places_(share_places),
          small_slice_(std::min(small_slice, max_bytes)) {}

    // Whether `bytes` and `places` more fit now; anything fits into a room that holds nothing.
    bool fits(std::size_t bytes, std::size_t places, bool small = false) const {
        if (bytes_ == 0 && places_ == 0) return true;
        const std::size_t bound = small ? max_bytes_ : max_bytes_ - small_slice_;
        return places_ + places <= max_places_ && bytes <= bound - std::min(bytes_, bound);
    }

    void hold(ClientKey client, const RoomAsk& ask) {
        bytes_ += ask.bytes;
        places_ += ask.places;
        if (client == kNoClient) return;
        Held& held = held_[client];
        held.share += ask.share;
        held.places += ask.places;
    }
    void unhold(ClientKey client, const RoomAsk& ask) {
        bytes_ -= std::min(ask.bytes, bytes_);
        places_ -= std::min(ask.places, places_);
        if (client == kNoClient) return;
        const auto found = held_.find(client);
        if (found == held_.end()) return;
        found->second.share -= std::min(ask.share, found->second.share);
        found->second.places -= std::min(ask.places, found->second.places);
        if (found->second.share == 0 && found->second.places == 0) held_.erase(found);
        // A client set aside for its share may fit it again.
        line_.wake(client);
    }

    // Whether `client` would pass its share with `ask`; one holding nothing never does.
    bool over_share(ClientKey client, const RoomAsk& ask) const {
        const auto found = held_.find(client);
        if (found == held_.end()) return false;
        const Held& held = found->second;
        return held.share + ask.share > share_bytes_ || held.places + ask.places > share_places_;
    }
    Verdict judge(ClientKey client, const RoomAsk& ask) const {
        if (over_share(client, ask)) return Verdict::Skip;
        if (fits(ask.bytes, ask.places, ask.small)) return Verdict::Admit;
        return ask.share > share_bytes_ ? Verdict::Aside : Verdict::Stop;
    }

    // The line. A ticket, never 0, to take the waiter out again.
    std::uint64_t wait(ClientKey client, const RoomAsk& ask, Waiter waiter) {
        return line_.push(client, ask.bytes, Entry{ask, std::move(waiter)});
    }
    std::optional<std::pair<RoomAsk, Waiter>> cancel(std::uint64_t ticket) {
        auto entry = line_.remove(ticket);
        if (!entry) return std::nullopt;
        return std::pair<RoomAsk, Waiter>{entry->ask, std::move(entry->waiter)};
    }
    // Lets in, by turns, the waiters judged admissible, holds their room and hands each to
    // `admitted(client, ask, waiter)`, until one must wait for all after it or none fits.
    // Whether some are left waiting for room, rather than only for their clients' shares.
    template <class Admitted>
    bool admit(Admitted&& admitted) {
        bool short_of_room = false;
        line_.admit(
            [&](ClientKey client, const Entry& next) {
                const Verdict verdict = judge(client, next.ask);
                if (verdict != Verdict::Admit && !over_share(client, next.ask)) short_of_room = true;
                return verdict;
            },
            [&](ClientKey client, Entry next) {
                hold(client, next.ask);
                admitted(client, next.ask, std::move(next.waiter));
            });
        return short_of_room;
    }
    // Empties the line.
    std::vector<Waiter> take_all() {
        std::vector<Waiter> all;
        for (auto& entry : line_.take_all()) all.push_back(std::move(entry.waiter));
        return all;
    }

    std::size_t waiting() const { return line_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t places() const { return places_; }
    std::size_t max_bytes() const { return max_bytes_; }
    std::size_t max_places() const { return max_places_; }

private:
    struct Entry {
        RoomAsk ask;
        Waiter waiter;
    };
    // What one client holds against its share.
    struct Held {
        std::size_t share = 0;
        std::size_t places = 0;
    };

    const std::size_t max_bytes_;
    const std::size_t max_places_;
    const std::size_t share_bytes_;
    const std::size_t share_places_;
    const std::size_t small_slice_;
    std::size_t bytes_ = 0;
    std::size_t places_ = 0;
    std::unordered_map<ClientKey, Held> held_;
    FairLine<Entry> line_;
};

}  // namespace vondrik
