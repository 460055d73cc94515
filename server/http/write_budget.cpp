#include "server/http/write_budget.hpp"

#include "core/log/logger.hpp"
#include "server/http/request.hpp"
#include "server/log_targets.hpp"

#include <algorithm>
#include <tuple>

namespace vondrik::http {

std::pair<WriteBudget::Chosen, std::size_t> WriteBudget::choose_locked(ClientKey asking, std::size_t floor,
                                                                       std::size_t needed, TimePoint now) const {
    struct Candidate {
        ClientKey client;
        std::size_t held;
        std::vector<std::map<std::uint64_t, Unread>::const_iterator> stalled;  // oldest first
        std::size_t next = 0;
    };
    std::vector<Candidate> candidates;
    for (const auto& [client, holder] : held_) {
        if (client == asking || holder.bytes <= floor) continue;
        Candidate c{client, holder.bytes, {}};
        for (auto it = holder.unread.begin(); it != holder.unread.end(); ++it)
            if (stalled_at(it->second, now)) c.stalled.push_back(it);
        if (!c.stalled.empty()) candidates.push_back(std::move(c));
    }
    Chosen chosen;
    std::size_t freed = 0;
    while (freed < needed) {
        // The client holding the most; of equal holders, the one with the oldest stalled answer.
        Candidate* most = nullptr;
        for (auto& c : candidates) {
            if (c.next == c.stalled.size() || c.held <= floor) continue;
            if (!most || c.held > most->held ||
                (c.held == most->held && c.stalled[c.next]->first < most->stalled[most->next]->first))
                most = &c;
        }
        if (!most) break;
        const auto answer = most->stalled[most->next++];
        chosen.emplace_back(most->client, answer->first);
        most->held -= answer->second.bytes;
        freed += answer->second.bytes;
    }
    return {std::move(chosen), freed};
}

void WriteBudget::end_locked(const Chosen& chosen, std::chrono::steady_clock::time_point until,
                             std::vector<std::function<void()>>& ends) {
    for (const auto& [client, answer] : chosen) {
        const auto holder = held_.find(client);
        const auto it = holder->second.unread.find(answer);
        // An answer its reader had been reading is not held against him: he paused, he did not
        // leave it unread.
        if (!it->second.read) {
            Ended& ended = ended_[client];
            ended.bytes += it->second.bytes;
            ended.until = until;
        }
        unsent_ -= it->second.bytes;
        holder->second.bytes -= it->second.bytes;
        holder->second.answers -= it->second.bytes;
        ends.push_back(std::move(it->second.end));
        holder->second.unread.erase(it);
        if (holder->second.bytes == 0) held_.erase(holder);
    }
}

WriteBudget::Hold WriteBudget::take(std::size_t bytes, ClientKey client, std::function<void()> end) {
    std::vector<std::function<void()>> ends;
    bool say = false;
    Hold hold;
    TimePoint now;
    {
        std::lock_guard lock(mutex_);
        now = clock_();
        const auto mine = held_.find(client);
        const std::size_t real = mine == held_.end() ? 0 : mine->second.bytes;
        // However much room is left, a client holding answers not yet written takes no more than
        // its most: room for another's downloads stays while a steady reader, never ended, keeps
        // what he has. A client only building answers gives its room back soon.
        const bool writing = mine != held_.end() && mine->second.answers > 0;
        if (bytes > kAlwaysWritten && writing && real + bytes > limit_ / kClientShareOfAnswers) return Hold{};
        if (unsent_ > 0 && unsent_ + bytes > limit_) {
            std::erase_if(ended_, [&](const auto& e) { return e.second.until <= now; });
            // What weighs against the client: all it holds, answers being read included (a steady
            // reader keeps them, but grows no further past its share while the bound is full), and
            // what was ended of it lately. One that leaves an answer unread itself makes no room.
            std::size_t held = real;
            const bool leaves_unread =
                mine != held_.end() && std::ranges::any_of(mine->second.unread, [&](const auto& answer) {
                    return stalled_at(answer.second, now);
                });
            if (const auto it = ended_.find(client); it != ended_.end()) held += it->second.bytes;
            Chosen chosen;
            std::size_t freed = 0;
            if (!leaves_unread) std::tie(chosen, freed) = choose_locked(client, held, unsent_ + bytes - limit_, now);
            const bool room_made = unsent_ - freed + bytes <= limit_;
            if (room_made || bytes <= kAlwaysWritten) {
                end_locked(chosen, now + remembered_, ends);
            } else {
                // Nothing this client may end makes room: answers being built or being read, or
                // clients holding no more than it. Within its share it is still served, never past
                // twice the bound.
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
                holder.unread.emplace(claim.answer, Unread{bytes, std::move(end), now, now});
                holder.answers += bytes;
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
        holder->second.answers -= bytes;
    }
    unsent_ -= bytes;
    if ((holder->second.bytes -= bytes) == 0) held_.erase(holder);
}

void WriteBudget::progressed(AnswerClaim claim) {
    if (claim.answer == 0) return;
    std::lock_guard lock(mutex_);
    const auto holder = held_.find(claim.client);
    if (holder == held_.end()) return;  // ended for the bound
    const auto it = holder->second.unread.find(claim.answer);
    if (it == holder->second.unread.end()) return;
    const auto now = clock_();
    // Bytes that leave well after the answer began were taken by its reader, not only by the
    // buffers between.
    if (now - it->second.taken >= stalled_ / 5) it->second.read = true;
    it->second.moved = now;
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
