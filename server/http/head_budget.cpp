#include "server/http/head_budget.hpp"

#include "core/log/logger.hpp"

#include <vector>

namespace vondrik::http {

namespace {
constexpr std::string_view kTarget = "vondrik_server::http";
}

HeadBudget::Head HeadBudget::start(std::uint64_t age, std::function<void()> close) {
    std::lock_guard guard(mutex_);
    heads_.emplace(age, Counted{0, std::move(close)});
    return Head(this, age);
}

std::size_t HeadBudget::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

HeadBudget::Head::~Head() {
    if (!budget_) return;
    std::lock_guard guard(budget_->mutex_);
    auto it = budget_->heads_.find(age_);
    if (it == budget_->heads_.end()) return;  // closed for the bound, already uncounted
    budget_->held_ -= it->second.bytes;
    budget_->heads_.erase(it);
}

bool HeadBudget::Head::hold(std::size_t bytes) {
    HeadBudget& b = *budget_;
    std::vector<std::function<void()>> to_close;
    bool self_closed = false;
    std::size_t closed = 0;
    bool say = false;
    std::size_t held = 0;
    {
        std::lock_guard guard(b.mutex_);
        auto self = b.heads_.find(age_);
        if (self == b.heads_.end()) return false;
        b.held_ = b.held_ - self->second.bytes + bytes;
        self->second.bytes = bytes;
        // A closed head is uncounted at once: its buffer goes as soon as its reader wakes.
        while (b.held_ > b.limit_) {
            auto oldest = b.heads_.begin();
            b.held_ -= oldest->second.bytes;
            if (oldest->first == age_) {
                self_closed = true;
            } else {
                to_close.push_back(std::move(oldest->second.close));
            }
            b.heads_.erase(oldest);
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
        log::warn(kTarget, "unfinished request heads over their bound: closing the oldest",
                  {{"held", static_cast<std::uint64_t>(held)}, {"limit", static_cast<std::uint64_t>(b.limit_)}});
    for (auto& close : to_close) close();
    return !self_closed;
}

}  // namespace vondrik::http
