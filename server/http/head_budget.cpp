#include "server/http/head_budget.hpp"

#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

#include <vector>

namespace vondrik::http {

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
    found->second.remove(head->first);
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
    shares_.add({c.source, c.source}, c.bytes);
    by_source_[c.source].place(head->first, {c.bytes, c.began, c.active, false}, now);
    c.phase = Phase::Ranked;
}

std::function<void()> HeadBudget::drop_locked(Heads::iterator head) {
    unrank_locked(head);
    auto close = std::move(head->second.close);
    heads_.erase(head);
    return close;
}

HeadBudget::Heads::iterator HeadBudget::next_to_close_locked(TimePoint now, std::uint64_t reading) {
    // Past the bound, the address of the head being read gives its own unless it holds less than
    // its share (the bound over the addresses holding heads); then the address holding the most
    // beyond its share, when it holds more than the reader's. So no address holding no more than
    // its share is closed for others, and a flood spread thin over many addresses closes its own
    // newcomers.
    const ClientKey own = heads_.at(reading).source;
    const auto gives =
        shares_.who_gives_way({own, own}, limit_, 0, [](const AddressShares::Giver&) { return true; });
    if (!gives) return heads_.end();
    const auto found = by_source_.find(gives->holder.address);
    if (found == by_source_.end()) return heads_.end();  // the reader holds nothing: nothing to close
    const auto next = found->second.first(now, reading);
    return heads_.find(next ? *next : reading);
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
