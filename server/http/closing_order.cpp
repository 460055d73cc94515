/*
 * Keeps each placed connection in exactly one phase set. A waiting connection goes in waiting_, by
 * when it went idle. A head goes in silent_, young_ or settled_, ranked by ClosesFirst. by_began_
 * and by_active_ index the young and settled heads so that age() can move them on by time. place()
 * picks a phase once, put() and remove() touch the same sets for each phase, and first() ages the
 * order before reading the phases in closing priority.
 */
#include "server/http/closing_order.hpp"

#include <algorithm>

namespace vondrik::http {

namespace {

// A head in its first moments goes after every head of its address holding as much.
constexpr std::chrono::steady_clock::duration kHeadGrace = std::chrono::seconds(2);
// A head silent this long goes first, whatever it holds.
constexpr std::chrono::steady_clock::duration kHeadSilence = std::chrono::seconds(10);

// The first of `order` other than `but`, if any: the first or the second.
template <class Order, class IdOf>
std::optional<std::uint64_t> first_but(const Order& order, std::uint64_t but, IdOf id_of) {
    for (const auto& entry : order) {
        if (id_of(entry) != but) return id_of(entry);
    }
    return std::nullopt;
}

}  // namespace

void ClosingOrder::place(std::uint64_t id, const Standing& standing, TimePoint now) {
    Phase phase = Phase::Waiting;
    if (!standing.waiting) {
        // Worked example: last byte 12 s ago gives Silent. Last byte 3 s ago and begun 1 s ago
        // gives Young. Last byte 3 s ago and begun 5 s ago gives Settled.
        phase = now - standing.active >= kHeadSilence ? Phase::Silent
                : now - standing.began < kHeadGrace   ? Phase::Young
                                                      : Phase::Settled;
    }
    // emplace leaves an existing entry as it was, so an id placed twice is filed once, under its
    // earlier standing.
    auto [it, added] = placed_.emplace(id, Placed{standing, phase});
    if (added) put(id, it->second);
}

void ClosingOrder::put(std::uint64_t id, Placed& placed) {
    const Standing& s = placed.standing;
    const Ranked ranked{s.bytes, s.active, id};
    switch (placed.phase) {
        case Phase::Waiting:
            waiting_.insert({s.active, id});
            break;
        // A silent head has no time index entry: it never moves again, and age() never sees it.
        case Phase::Silent:
            silent_.insert(ranked);
            break;
        case Phase::Young:
            young_.insert(ranked);
            by_began_.insert({s.began, id});
            by_active_.insert({s.active, id});
            break;
        case Phase::Settled:
            settled_.insert(ranked);
            by_active_.insert({s.active, id});
            break;
    }
}

void ClosingOrder::remove(std::uint64_t id) {
    const auto it = placed_.find(id);
    if (it == placed_.end()) return;
    const Standing& s = it->second.standing;
    // The keys are rebuilt from the standing stored at placement, so they match exactly what put()
    // inserted.
    const Ranked ranked{s.bytes, s.active, id};
    switch (it->second.phase) {
        case Phase::Waiting:
            waiting_.erase({s.active, id});
            break;
        case Phase::Silent:
            silent_.erase(ranked);
            break;
        case Phase::Young:
            young_.erase(ranked);
            by_began_.erase({s.began, id});
            by_active_.erase({s.active, id});
            break;
        case Phase::Settled:
            settled_.erase(ranked);
            by_active_.erase({s.active, id});
            break;
    }
    placed_.erase(it);
}

void ClosingOrder::age(TimePoint now) {
    // Silence is checked first. A young head that has also gone silent is taken out of by_began_
    // here, so the loop below never settles it. Example: begun at t, last byte at t+1, asked at
    // t+11: it goes straight to silent_.
    while (!by_active_.empty() && now - by_active_.begin()->first >= kHeadSilence) {
        const std::uint64_t id = by_active_.begin()->second;
        Placed& placed = placed_.at(id);
        const Standing& s = placed.standing;
        const Ranked ranked{s.bytes, s.active, id};
        by_active_.erase(by_active_.begin());
        if (placed.phase == Phase::Young) {
            young_.erase(ranked);
            by_began_.erase({s.began, id});
        } else {
            settled_.erase(ranked);
        }
        placed.phase = Phase::Silent;
        silent_.insert(ranked);
    }
    // by_began_ holds only young heads, so each entry here settles one. The head keeps its
    // by_active_ entry so that it can still go silent later.
    while (!by_began_.empty() && now - by_began_.begin()->first >= kHeadGrace) {
        const std::uint64_t id = by_began_.begin()->second;
        Placed& placed = placed_.at(id);
        const Standing& s = placed.standing;
        by_began_.erase(by_began_.begin());
        young_.erase(Ranked{s.bytes, s.active, id});
        placed.phase = Phase::Settled;
        settled_.insert(Ranked{s.bytes, s.active, id});
    }
}

std::optional<std::uint64_t> ClosingOrder::first(TimePoint now, std::uint64_t but) {
    age(now);
    const auto ranked_id = [](const Ranked& r) { return std::get<2>(r); };
    // The phases are read in closing order: silent heads, then idle kept-alive connections, then
    // the rest by bytes.
    if (auto silent = first_but(silent_, but, ranked_id)) return silent;
    if (auto idle = first_but(waiting_, but, [](const Timed& t) { return t.second; })) return idle;
    // The most bytes; a head in its first moments after a settled one holding as much.
    const auto settled = std::find_if(settled_.begin(), settled_.end(), [&](const Ranked& r) { return ranked_id(r) != but; });
    const auto young = std::find_if(young_.begin(), young_.end(), [&](const Ranked& r) { return ranked_id(r) != but; });
    // Nothing to close when both sets are empty or hold only `but`.
    if (settled == settled_.end() && young == young_.end()) return std::nullopt;
    // The >= makes a settled head win a tie. A settled 4 KiB head closes before a young 4 KiB one,
    // but a young 8 KiB head closes before a settled 4 KiB one.
    if (young == young_.end() || (settled != settled_.end() && std::get<0>(*settled) >= std::get<0>(*young)))
        return ranked_id(*settled);
    return ranked_id(*young);
}

}  // namespace vondrik::http
