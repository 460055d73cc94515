#include "server/http/write_budget.hpp"

#include "core/log/logger.hpp"
#include "server/http/request.hpp"
#include "server/log_targets.hpp"

#include <algorithm>

namespace vondrik::http {

std::pair<WriteBudget::Chosen, std::size_t> WriteBudget::choose_locked(ClientKey asking, std::size_t floor,
                                                                       std::size_t needed) const {
    struct Candidate {
        ClientKey client;
        std::size_t held;
        std::map<std::uint64_t, Unread>::const_iterator next, end;
    };
    std::vector<Candidate> candidates;
    for (const auto& [client, holder] : held_) {
        if (client != asking && holder.bytes > floor && !holder.unread.empty())
            candidates.push_back({client, holder.bytes, holder.unread.begin(), holder.unread.end()});
    }
    Chosen chosen;
    std::size_t freed = 0;
    while (freed < needed) {
        // The client holding the most; of equal holders, the one with the oldest answer.
        Candidate* most = nullptr;
        for (auto& c : candidates) {
            if (c.next == c.end || c.held <= floor) continue;
            if (!most || c.held > most->held || (c.held == most->held && c.next->first < most->next->first)) most = &c;
        }
        if (!most) break;
        chosen.emplace_back(most->client, most->next->first);
        most->held -= most->next->second.bytes;
        freed += most->next->second.bytes;
        ++most->next;
    }
    return {std::move(chosen), freed};
}

void WriteBudget::end_locked(const Chosen& chosen, std::chrono::steady_clock::time_point until,
                             std::vector<std::function<void()>>& ends) {
    for (const auto& [client, answer] : chosen) {
        const auto holder = held_.find(client);
        const auto it = holder->second.unread.find(answer);
        Ended& ended = ended_[client];
        ended.bytes += it->second.bytes;
        ended.until = until;
        unsent_ -= it->second.bytes;
        holder->second.bytes -= it->second.bytes;
        ends.push_back(std::move(it->second.end));
        holder->second.unread.erase(it);
        if (holder->second.bytes == 0) held_.erase(holder);
    }
}

WriteBudget::Hold WriteBudget::take(std::size_t bytes, ClientKey client, std::function<void()> end) {
    std::vector<std::function<void()>> ends;
    bool say = false;
    Hold hold;
    {
        std::lock_guard lock(mutex_);
        const auto mine = held_.find(client);
        const std::size_t real = mine == held_.end() ? 0 : mine->second.bytes;
        std::size_t held = real;
        if (unsent_ > 0 && unsent_ + bytes > limit_) {
            const auto now = clock_();
            std::erase_if(ended_, [&](const auto& e) { return e.second.until <= now; });
            if (const auto it = ended_.find(client); it != ended_.end()) held += it->second.bytes;
            auto [chosen, freed] = choose_locked(client, held, unsent_ + bytes - limit_);
            const bool room_made = unsent_ - freed + bytes <= limit_;
            if (room_made || bytes <= kAlwaysWritten) {
                end_locked(chosen, now + remembered_, ends);
            } else {
                // Nothing this client may end makes room: answers being built, or clients holding
                // no more than it. Within its share it is still served, never past twice the bound.
                const std::size_t holders = held_.size() + (real == 0 ? 1 : 0);
                if (unsent_ + bytes > 2 * limit_ || held + bytes > limit_ / holders) return Hold{};
            }
        }
        AnswerClaim claim{client, 0};
        if (bytes > 0) {
            Holder& holder = held_[client];
            holder.bytes += bytes;
            if (end) {
                claim.answer = ++last_answer_;
                holder.unread.emplace(claim.answer, Unread{bytes, std::move(end)});
            }
        }
        unsent_ += bytes;
        hold = Hold{this, bytes, claim};
        if (!ends.empty() && !ending_) {
            ending_ = say = true;
        } else if (unsent_ < limit_ / 2) {
            ending_ = false;
        }
    }
    if (say)
        log::warn(kHttpLog, "unread answers ended to make room: those of the clients holding the most of the bound",
                  {{"limit", static_cast<std::uint64_t>(limit_)}});
    for (auto& e : ends) e();
    return hold;
}

void WriteBudget::give_back(std::size_t bytes, AnswerClaim claim) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    const auto holder = held_.find(claim.client);
    if (holder == held_.end()) return;  // an answer ended for the bound, already uncounted
    if (claim.answer != 0) {
        const auto it = holder->second.unread.find(claim.answer);
        if (it == holder->second.unread.end()) return;
        holder->second.unread.erase(it);
    }
    unsent_ -= bytes;
    if ((holder->second.bytes -= bytes) == 0) held_.erase(holder);
}

std::size_t WriteBudget::unsent() const {
    std::lock_guard lock(mutex_);
    return unsent_;
}

std::size_t WriteBudget::held_by(ClientKey client) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second.bytes;
}

std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes) {
    if (req.answers == nullptr) return WriteBudget::Hold{};
    // More than the whole bound is taken when alone, like an answer; capped so the sum cannot wrap.
    auto hold = req.answers->take(std::min(bytes, req.answers->limit()), req.client);
    if (!hold) return std::nullopt;
    return hold;
}

}  // namespace vondrik::http
