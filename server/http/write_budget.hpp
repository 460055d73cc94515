#pragma once

// The bytes of answers being built and of answers handed to the transport and not yet written,
// over every connection. A client that never reads keeps its answer until its write deadline
// passes, and a large answer takes several times its size while it is built; this bound keeps
// many such clients from growing the server without limit while others are still served.
//
// Accounts cost nothing, so a crowd of clients, each within any share, can be one person: past
// the bound a client is served by ending the unread answers of the clients holding the most
// (their oldest first; their connections close), as long as they hold more than it does. Only an
// answer whose write has made no progress for a while (`stalled`) is ended: an answer being read
// at any steady pace keeps its room until it is written (it counts whole until then: its text is
// held). So no crowd of slow readers keeps a reader holding little out, no crowd ends a steady
// reader's answer, and unread answers stay within the bound. A client that holds a stalled answer
// itself ends nothing, and what weighs against a client asking is all it holds, answers being read
// included: a steady reader keeps what he has, but past the bound he takes no more than his share,
// however many answers he reads at once. Nor does a client holding answers not yet written hold
// more than a third of the bound, even alone: a steady reader is never ended, so what he took
// while alone would otherwise be his for as long as he reads, and every client after him would be
// held to the little left. A third, since building an answer takes about twice its size: another
// client's two large downloads at once still fit. A client whose answer was ended is still counted as
// holding it for a while (as long as the answer could have waited for its reader), so that a crowd
// of slow readers does not serve itself by ending its own answers in turn; an answer its reader
// had been reading is not held against him. Answers being built cannot be ended: when they fill the bound, a client is still
// served within its share (the bound divided by the clients holding room, itself counted), never
// past twice the bound. A client is who the request's checks verified (Request::client):
// credentials nobody checked never make one.

#include "core/util/client_key.hpp"
#include "core/util/counted_hold.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vondrik::http {

// Writes this small are always taken, though counted: media files go out in pieces of this
// size, and small answers (a version, a refusal) must not wait for large ones.
inline constexpr std::size_t kAlwaysWritten = 64 * 1024;
// The most a client holding answers not yet written holds of the bound, whoever else asks: the
// bound over this. A client holding none, only building answers, is not held to it.
inline constexpr std::size_t kClientShareOfAnswers = 3;
// An unread answer whose write made no progress for this long may be ended to make room: a
// reader taking its bytes at any steady pace is never cut.
inline constexpr std::chrono::milliseconds kWriteStall = std::chrono::seconds(5);

// Whose room a hold is, and which of its client's unread answers (0: room that cannot be ended).
struct AnswerClaim {
    ClientKey client;
    std::uint64_t answer = 0;
};

class WriteBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An ended answer counts for its client for `remembered` after. An answer that made no
    // progress for `stalled` may be ended.
    explicit WriteBudget(std::size_t limit, std::chrono::milliseconds remembered = std::chrono::seconds(60),
                         std::chrono::milliseconds stalled = kWriteStall, Clock clock = &std::chrono::steady_clock::now)
        : limit_(limit), remembered_(remembered), stalled_(stalled), clock_(std::move(clock)) {}
    WriteBudget(const WriteBudget&) = delete;
    WriteBudget& operator=(const WriteBudget&) = delete;

    // Counts its bytes until dropped; false when refused. Must not outlive its budget.
    using Hold = CountedHold<WriteBudget, AnswerClaim>;

    // Counts `bytes` for `client` until the hold is dropped. With `end`, the bytes are an unread
    // answer that the budget may end to make room for another client: `end` is then called once,
    // on whatever thread takes that room and with no lock held, and the bytes are uncounted at
    // once (the hold gives nothing back when dropped); it must stop the answer's write.
    //
    // When the total would pass the limit, room is made by ending answers stalled for `stalled` of
    // the clients holding more than `client` does now (its answers ended lately and its answers
    // being read counted): the oldest stalled answer of the client holding the most, again and
    // again. A client holding a stalled answer itself ends nothing. Answers of kAlwaysWritten or
    // less are always taken, making what room they can. A larger one is refused, ending nothing,
    // when `client` holds unread answers and would hold past its most with these bytes
    // (kClientShareOfAnswers); else it is taken when that makes room for it; else when `client` stays within its share (the limit divided by the clients holding
    // room, itself included) and the total within twice the limit, ending nothing; else refused,
    // ending nothing. When nothing is held, an answer larger than the whole bound is taken, like a
    // batch in the ingest queue.
    Hold take(std::size_t bytes, ClientKey client, std::function<void()> end = {});

    // The write of the unread answer `claim` (Hold::client) made progress: it is being read.
    void progressed(AnswerClaim claim);

    std::size_t unsent() const;
    // What `client` holds now, not counting its answers ended lately.
    std::size_t held_by(ClientKey client) const;
    std::size_t limit() const { return limit_; }

private:
    friend Hold;
    void give_back(std::size_t bytes, AnswerClaim claim);

    using TimePoint = std::chrono::steady_clock::time_point;
    struct Unread {
        std::size_t bytes = 0;
        std::function<void()> end;
        TimePoint taken;
        TimePoint moved;    // its last progress, or when it was taken
        bool read = false;  // its reader took bytes of it well after it was taken
    };
    struct Holder {
        std::size_t bytes = 0;
        std::size_t answers = 0;  // of those, its unread answers' bytes
        std::map<std::uint64_t, Unread> unread;  // oldest first
    };
    using Chosen = std::vector<std::pair<ClientKey, std::uint64_t>>;
    bool stalled_at(const Unread& answer, TimePoint now) const { return now - answer.moved >= stalled_; }
    // The answers to end for `needed` bytes, stalled ones of clients holding more than `floor` and
    // other than `asking`; and how many bytes they free. The lock is held.
    std::pair<Chosen, std::size_t> choose_locked(ClientKey asking, std::size_t floor, std::size_t needed,
                                                 TimePoint now) const;
    // Uncounts the chosen answers and hands over their `end`s; their clients are remembered until
    // `until`. The lock is held.
    void end_locked(const Chosen& chosen, std::chrono::steady_clock::time_point until,
                    std::vector<std::function<void()>>& ends);

    struct Ended {
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point until;
    };

    const std::size_t limit_;
    const std::chrono::milliseconds remembered_;
    const std::chrono::milliseconds stalled_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<ClientKey, Ended> ended_;  // clients whose answers were ended lately
    std::size_t unsent_ = 0;
    std::unordered_map<ClientKey, Holder> held_;  // only clients holding more than nothing
    std::uint64_t last_answer_ = 0;
    bool ending_ = false;  // said once until the bound is well clear again
};

struct Request;

// Room for building a large answer to `req`: `bytes`, the most its builder expects to hold at
// once, taken for the request's client from the bound of the server that carries the request
// until the hold is dropped. nullopt when refused: answer Response::retry_later(). Builders
// estimated at kAlwaysWritten or less are never refused; a request no server carries has no bound.
std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes);

}  // namespace vondrik::http
