#include "server/http/write_budget.hpp"

#include "server/http/request.hpp"

#include <algorithm>

namespace vondrik::http {

WriteBudget::Hold WriteBudget::take(std::size_t bytes, ClientKey client) {
    std::lock_guard lock(mutex_);
    const auto mine = held_.find(client);
    const std::size_t held = mine == held_.end() ? 0 : mine->second;
    if (bytes > kAlwaysWritten && unsent_ > 0 && unsent_ + bytes > limit_) {
        // However many clients ask (users, addresses), never past twice the bound.
        if (unsent_ + bytes > 2 * limit_) return Hold{};
        const std::size_t holders = held_.size() + (held == 0 ? 1 : 0);
        if (held + bytes > limit_ / holders) return Hold{};
    }
    unsent_ += bytes;
    if (bytes > 0) held_[client] += bytes;
    return Hold{this, bytes, client};
}

void WriteBudget::give_back(std::size_t bytes, ClientKey client) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    unsent_ -= bytes;
    const auto it = held_.find(client);
    if (it != held_.end() && (it->second -= bytes) == 0) held_.erase(it);
}

std::size_t WriteBudget::unsent() const {
    std::lock_guard lock(mutex_);
    return unsent_;
}

std::size_t WriteBudget::held_by(ClientKey client) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second;
}

std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes) {
    if (req.answers == nullptr) return WriteBudget::Hold{};
    // More than the whole bound is taken when alone, like an answer; capped so the sum cannot wrap.
    auto hold = req.answers->take(std::min(bytes, req.answers->limit()), req.client);
    if (!hold) return std::nullopt;
    return hold;
}

}  // namespace vondrik::http
