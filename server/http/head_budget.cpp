#include "server/http/head_budget.hpp"

#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

#include <algorithm>
#include <vector>

namespace vondrik::http {

namespace {

using Steady = std::chrono::steady_clock;

// A head in its first moments goes after every head of its address holding as much.
constexpr Steady::duration kHeadGrace = std::chrono::seconds(2);
// A head silent this long goes first, whatever it holds.
constexpr Steady::duration kHeadSilence = std::chrono::seconds(10);

// The first of `order` other than the head `reading`, if any: the first or the second.
template <class Order>
const typename Order::value_type* first_but(const Order& order, std::uint64_t reading) {
    for (const auto& head : order) {
        if (std::get<2>(head) != reading) return &head;
    }
    return nullptr;
}

}  // namespace

HeadBudget::Head HeadBudget::start(ClientKey source, std::function<void()> close) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const std::uint64_t id = ++last_id_;
    heads_.emplace(id, Counted{source, 0, 0, now, now, Phase::None, std::move(close)});
    return Head(this, id);
}

std::size_t HeadBudget::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

void HeadBudget::unrank_locked(Heads::iterator head) {
    Counted& c = head->second;
    if (c.phase == Phase::None) return;
    held_ -= c.bytes;
    if (c.phase == Phase::Unranked) {
        c.phase = Phase::None;
        return;
    }
    auto found = by_source_.find(c.source);
    Source& source = found->second;
    const Ranked ranked{c.bytes, c.active, head->first};
    switch (c.phase) {
        case Phase::Young:
            source.young.erase(ranked);
            source.by_began.erase({c.began, head->first});
            source.by_active.erase({c.active, head->first});
            break;
        case Phase::Settled:
            source.settled.erase(ranked);
            source.by_active.erase({c.active, head->first});
            break;
        case Phase::Silent:
            source.silent.erase(ranked);
            break;
        case Phase::None:
        case Phase::Unranked:
            break;
    }
    c.phase = Phase::None;
    shares_.take_away({c.source, c.source}, c.bytes);
    if (shares_.held(c.source) == 0) by_source_.erase(found);
}

void HeadBudget::rank_locked(Heads::iterator head, TimePoint now) {
    Counted& c = head->second;
    if (c.bytes == 0) return;
    held_ += c.bytes;
    c.phase = Phase::Unranked;
    if (ranking_) place_locked(head, now);
}

void HeadBudget::rerank_locked(TimePoint now) {
    if (!ranking_ && held_ > limit_ / 2) {
        ranking_ = true;
        for (auto it = heads_.begin(); it != heads_.end(); ++it) {
            if (it->second.phase == Phase::Unranked) place_locked(it, now);
        }
    } else if (ranking_ && held_ < limit_ / 8) {
        ranking_ = false;
        by_source_.clear();
        shares_ = AddressShares{};
        for (auto& [id, head] : heads_) {
            if (head.phase != Phase::None) head.phase = Phase::Unranked;
        }
    }
}

void HeadBudget::place_locked(Heads::iterator head, TimePoint now) {
    Counted& c = head->second;
    Source& source = by_source_[c.source];
    shares_.add({c.source, c.source}, c.bytes);
    const Ranked ranked{c.bytes, c.active, head->first};
    if (now - c.active >= kHeadSilence) {
        c.phase = Phase::Silent;
        source.silent.insert(ranked);
    } else if (now - c.began < kHeadGrace) {
        c.phase = Phase::Young;
        source.young.insert(ranked);
        source.by_began.insert({c.began, head->first});
        source.by_active.insert({c.active, head->first});
    } else {
        c.phase = Phase::Settled;
        source.settled.insert(ranked);
        source.by_active.insert({c.active, head->first});
    }
}

std::function<void()> HeadBudget::drop_locked(Heads::iterator head) {
    unrank_locked(head);
    auto close = std::move(head->second.close);
    heads_.erase(head);
    return close;
}

void HeadBudget::age_locked(Source& source, TimePoint now) {
    while (!source.by_active.empty() && now - source.by_active.begin()->first >= kHeadSilence) {
        const auto [active, id] = *source.by_active.begin();
        Counted& c = heads_.at(id);
        const Ranked ranked{c.bytes, c.active, id};
        source.by_active.erase(source.by_active.begin());
        if (c.phase == Phase::Young) {
            source.young.erase(ranked);
            source.by_began.erase({c.began, id});
        } else {
            source.settled.erase(ranked);
        }
        c.phase = Phase::Silent;
        source.silent.insert(ranked);
    }
    while (!source.by_began.empty() && now - source.by_began.begin()->first >= kHeadGrace) {
        const auto [began, id] = *source.by_began.begin();
        Counted& c = heads_.at(id);
        const Ranked ranked{c.bytes, c.active, id};
        source.by_began.erase(source.by_began.begin());
        source.young.erase(ranked);
        c.phase = Phase::Settled;
        source.settled.insert(ranked);
    }
}

HeadBudget::Heads::iterator HeadBudget::next_to_close_locked(TimePoint now, std::uint64_t reading) {
    // Past the bound, the address of the head being read gives its own unless it holds less than
    // its share (the bound over the addresses holding heads); then the address holding the most,
    // when it holds more than the reader's. So no address holding no more than its share is
    // closed for others, and a flood spread thin over many addresses closes its own newcomers.
    const ClientKey own = heads_.at(reading).source;
    const auto gives = shares_.who_gives_way({own, own}, limit_, 0, [](const AddressShares::Holder&) { return true; });
    if (!gives) return heads_.end();
    const auto found = by_source_.find(gives->address);
    if (found == by_source_.end()) return heads_.end();  // the reader holds nothing: nothing to close
    Source& source = found->second;
    age_locked(source, now);
    // Silent heads first; then the most bytes, a head in its first moments after a settled one
    // holding as much.
    const Ranked* next = first_but(source.silent, reading);
    if (!next) {
        const Ranked* settled = first_but(source.settled, reading);
        const Ranked* young = first_but(source.young, reading);
        next = settled && (!young || std::get<0>(*settled) >= std::get<0>(*young)) ? settled : young;
    }
    return heads_.find(next ? std::get<2>(*next) : reading);
}

HeadBudget::Head::~Head() {
    if (!budget_) return;
    std::lock_guard guard(budget_->mutex_);
    auto it = budget_->heads_.find(id_);
    if (it == budget_->heads_.end()) return;  // closed for the bound, already uncounted
    budget_->drop_locked(it);
}

bool HeadBudget::Head::hold(std::size_t bytes, std::size_t received) {
    HeadBudget& b = *budget_;
    const auto now = b.clock_();
    std::vector<std::function<void()>> to_close;
    bool self_closed = false;
    bool say = false;
    std::size_t held = 0;
    {
        std::lock_guard guard(b.mutex_);
        auto self = b.heads_.find(id_);
        if (self == b.heads_.end()) return false;
        Counted& mine = self->second;
        b.unrank_locked(self);
        mine.bytes = bytes;
        if (received > mine.received) mine.active = now;
        mine.received = received;
        b.rank_locked(self, now);
        b.rerank_locked(now);
        // A closed head is uncounted at once: its buffer goes as soon as its reader wakes.
        std::size_t closed = 0;
        while (b.held_ > b.limit_) {
            // The head being read now just made progress or is new: it gives only when its
            // address has nothing else to give.
            auto least = b.next_to_close_locked(now, id_);
            if (least == b.heads_.end()) break;  // not reached: what is held is some head's
            ++closed;
            if (least->first == id_) {
                // What was held before this head grew fit in the bound: the rest fits without it.
                self_closed = true;
                b.drop_locked(least);
                break;
            }
            to_close.push_back(b.drop_locked(least));
        }
        if (closed > 0 && !b.closing_) {
            b.closing_ = say = true;
        } else if (b.held_ < b.limit_ / 2) {
            b.closing_ = false;
        }
        held = b.held_;
    }
    if (say)
        log::warn(kHttpLog, "unfinished request heads over their bound: closing those holding the most",
                  {{"held", static_cast<std::uint64_t>(held)}, {"limit", static_cast<std::uint64_t>(b.limit_)}});
    for (auto& close : to_close) close();
    return !self_closed;
}

}  // namespace vondrik::http
