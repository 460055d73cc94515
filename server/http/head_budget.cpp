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

// A head in its first moments goes after every head of its address holding as much.
constexpr Steady::duration kHeadGrace = std::chrono::seconds(2);
// A head (or a connection waiting for its next) silent this long goes first, whatever it holds.
constexpr Steady::duration kHeadSilence = std::chrono::seconds(10);

// Whether `a` is to be closed before `b`, two heads of one address: silent ones first, then those
// holding the most, then those past their first moments, then those idle longest, then the older.
bool closes_before(std::uint64_t a_id, const auto& a, std::uint64_t b_id, const auto& b, Steady::time_point now) {
    const auto a_idle = idle(a, now), b_idle = idle(b, now);
    const bool a_silent = a_idle >= kHeadSilence, b_silent = b_idle >= kHeadSilence;
    if (a_silent != b_silent) return a_silent;
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    const bool a_young = now - a.began < kHeadGrace, b_young = now - b.began < kHeadGrace;
    if (a_young != b_young) return b_young;
    if (a_idle != b_idle) return a_idle > b_idle;
    return a_id < b_id;
}

}  // namespace

HeadBudget::Head HeadBudget::start(ClientKey source, std::function<void()> close) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const std::uint64_t id = ++last_id_;
    heads_.emplace(id, Counted{source, 0, 0, now, now, std::move(close)});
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
    for (auto it = heads_.begin(); it != heads_.end(); ++it) {
        if (it->second.source != most || it->second.bytes == 0 || it->first == reading) continue;
        if (next == heads_.end() || closes_before(it->first, it->second, next->first, next->second, now)) next = it;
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
    it->second.last_byte = now;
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
        if (received > mine.received) mine.last_byte = now;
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
        log::warn(kHttpLog, "unfinished request heads over their bound: closing those holding the most",
                  {{"held", static_cast<std::uint64_t>(held)}, {"limit", static_cast<std::uint64_t>(b.limit_)}});
    for (auto& close : to_close) close();
    return !self_closed;
}

}  // namespace vondrik::http
