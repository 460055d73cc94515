#include "server/http/head_budget.hpp"

#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

#include <algorithm>
#include <vector>

namespace vondrik::http {

namespace {

using Steady = std::chrono::steady_clock;

// How long a head has had nothing new: since its last byte, or since it began when none came.
Steady::duration idle(const auto& head, Steady::time_point now) {
    return now - (head.received > 0 ? head.last_byte : head.began);
}

// A head still arriving: its bytes came over some time, and it has not been idle for twice that
// time (a late piece is not a stop). A burst that came at once and then nothing has stopped.
bool arriving(const auto& head, Steady::time_point now) {
    const auto span = head.last_byte - head.first_byte;
    return head.received > 0 && span > Steady::duration::zero() && idle(head, now) <= 2 * span;
}

}  // namespace

HeadBudget::Head HeadBudget::start(ClientKey source, std::function<void()> close) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const std::uint64_t id = ++last_id_;
    heads_.emplace(id, Counted{source, 0, 0, now, now, now, std::move(close)});
    return Head(this, id);
}

std::size_t HeadBudget::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

std::function<void()> HeadBudget::drop_locked(std::unordered_map<std::uint64_t, Counted>::iterator head) {
    held_ -= head->second.bytes;
    if (head->second.bytes > 0) {
        const auto source = by_source_.find(head->second.source);
        if ((source->second -= head->second.bytes) == 0) by_source_.erase(source);
    }
    auto close = std::move(head->second.close);
    heads_.erase(head);
    return close;
}

std::unordered_map<std::uint64_t, HeadBudget::Counted>::iterator HeadBudget::next_to_close_locked(
    TimePoint now, std::uint64_t reading) {
    ClientKey most;
    std::size_t most_bytes = 0;
    for (const auto& [source, bytes] : by_source_) {
        if (bytes > most_bytes) {
            most = source;
            most_bytes = bytes;
        }
    }
    auto next = heads_.end();
    bool next_arriving = false;
    Steady::duration next_idle{};
    for (auto it = heads_.begin(); it != heads_.end(); ++it) {
        if (it->second.source != most || it->second.bytes == 0 || it->first == reading) continue;
        const bool a = arriving(it->second, now);
        const auto i = idle(it->second, now);
        // Of equally idle heads, the one that came first.
        if (next == heads_.end() || (!a && next_arriving) ||
            (a == next_arriving && (i > next_idle || (i == next_idle && it->first < next->first)))) {
            next = it;
            next_arriving = a;
            next_idle = i;
        }
    }
    if (next == heads_.end()) next = heads_.find(reading);
    return next;
}

HeadBudget::Head::~Head() {
    if (!budget_) return;
    std::lock_guard guard(budget_->mutex_);
    auto it = budget_->heads_.find(id_);
    if (it == budget_->heads_.end()) return;  // closed for the bound, already uncounted
    budget_->drop_locked(it);
}

void HeadBudget::Head::restart() {
    const auto now = budget_->clock_();
    std::lock_guard guard(budget_->mutex_);
    auto it = budget_->heads_.find(id_);
    if (it == budget_->heads_.end()) return;
    it->second.began = now;
    it->second.received = 0;
    it->second.first_byte = it->second.last_byte = now;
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
        b.held_ = b.held_ - mine.bytes + bytes;
        if (mine.bytes > 0 && (b.by_source_[mine.source] -= mine.bytes) == 0) b.by_source_.erase(mine.source);
        if (bytes > 0) b.by_source_[mine.source] += bytes;
        mine.bytes = bytes;
        if (received > mine.received) {
            if (mine.received == 0) mine.first_byte = now;
            mine.last_byte = now;
        }
        mine.received = received;
        // A closed head is uncounted at once: its buffer goes as soon as its reader wakes.
        std::size_t closed = 0;
        while (b.held_ > b.limit_) {
            // The head being read now just made progress or is new: it gives only when its
            // address has nothing else to give.
            auto least = b.next_to_close_locked(now, id_);
            if (least == b.heads_.end()) break;  // not reached: what is held is some head's
            if (least->first == id_) {
                self_closed = true;
                b.drop_locked(least);
            } else {
                to_close.push_back(b.drop_locked(least));
            }
            ++closed;
        }
        if (closed > 0 && !b.closing_) {
            b.closing_ = say = true;
        } else if (b.held_ < b.limit_ / 2) {
            b.closing_ = false;
        }
        held = b.held_;
    }
    if (say)
        log::warn(kHttpLog, "unfinished request heads over their bound: closing those idle longest",
                  {{"held", static_cast<std::uint64_t>(held)}, {"limit", static_cast<std::uint64_t>(b.limit_)}});
    for (auto& close : to_close) close();
    return !self_closed;
}

}  // namespace vondrik::http
