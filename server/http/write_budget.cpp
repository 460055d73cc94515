#include "server/http/write_budget.hpp"

#include "server/auth/bearer.hpp"
#include "server/http/extract.hpp"
#include "server/http/request.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace vondrik::http {

WriteBudget::Hold WriteBudget::take(std::size_t bytes, ClientId client) {
    std::lock_guard lock(mutex_);
    const auto mine = held_.find(client);
    const std::size_t held = mine == held_.end() ? 0 : mine->second;
    if (bytes > kAlwaysWritten && unsent_ > 0 && unsent_ + bytes > limit_) {
        // Credentials are not checked here, so a client can pass for many: never past twice the
        // bound, whoever asks.
        if (unsent_ + bytes > 2 * limit_) return Hold{};
        const std::size_t holders = held_.size() + (held == 0 ? 1 : 0);
        if (held + bytes > limit_ / holders) return Hold{};
    }
    unsent_ += bytes;
    if (bytes > 0) held_[client] += bytes;
    return Hold{this, bytes, client};
}

void WriteBudget::give_back(std::size_t bytes, ClientId client) {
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

std::size_t WriteBudget::held_by(ClientId client) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second;
}

ClientId client_of(const Request& req, std::string_view peer) {
    // Each kind has its own tag, so a token can never pass for an address. Only the hash is kept.
    std::string identity;
    if (const auto bearer = bearer_token(req.headers.get("authorization")); !bearer.empty()) {
        identity = "bearer:";
        identity += bearer;
    } else if (const auto query = req.query()) {
        for (auto& [name, value] : parse_query_pairs(*query)) {
            if (name == "token") {
                identity = "share:" + value;
                break;
            }
        }
    }
    if (identity.empty()) {
        identity = "peer:";
        identity += peer;
    }
    return std::hash<std::string>{}(identity);
}

std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes) {
    if (req.answers == nullptr) return WriteBudget::Hold{};
    // More than the whole bound is taken when alone, like an answer; capped so the sum cannot wrap.
    auto hold = req.answers->take(std::min(bytes, req.answers->limit()), req.client);
    if (!hold) return std::nullopt;
    return hold;
}

}  // namespace vondrik::http
