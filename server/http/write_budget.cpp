#include "server/http/write_budget.hpp"

#include "server/http/request.hpp"

#include <algorithm>

namespace vondrik::http {

WriteBudget::Hold& WriteBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void WriteBudget::Hold::release() {
    if (auto* budget = std::exchange(budget_, nullptr)) budget->unsent_ -= std::exchange(bytes_, 0);
}

WriteBudget::Hold WriteBudget::take(std::size_t bytes) {
    std::size_t now = unsent_.load();
    do {
        // Like the ingest queue, an answer larger than the whole bound is taken when it is alone.
        if (bytes > kAlwaysWritten && now > 0 && now + bytes > limit_) return Hold{};
    } while (!unsent_.compare_exchange_weak(now, now + bytes));
    return Hold{this, bytes};
}

std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes) {
    if (req.answers == nullptr) return WriteBudget::Hold{};
    // More than the whole bound is taken when alone, like an answer; capped so the sum cannot wrap.
    auto hold = req.answers->take(std::min(bytes, req.answers->limit()));
    if (!hold) return std::nullopt;
    return hold;
}

}  // namespace vondrik::http
