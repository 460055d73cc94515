#pragma once

// Room for request bodies that are being read or wait to be decoded, over every request: a body
// holds room for the bytes that have arrived, taken in steps before they are read, not for the
// length it declares, so that a client that declares much and sends nothing holds next to nothing.
// A body keeps its room only while it makes progress: one that fills its steps too slowly gives
// it back while others wait. Every step costs O(log N) in the bodies held or waiting: they are
// kept ordered by what they still need, never walked.

#include "core/util/fair_room.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace vondrik {

class BodyLine {
public:
    // The room of one body: nothing until its first step is taken; given back whole when
    // released or dropped. Must not outlive its line.
    class Room {
    public:
        Room() = default;
        Room(Room&& other) noexcept;
        Room& operator=(Room&& other) noexcept;
        ~Room() { release(); }

        explicit operator bool() const { return line_ != nullptr; }
        ClientKey client() const { return client_; }
        void release();

    private:
        friend BodyLine;
        Room(BodyLine* line, std::uint64_t id, ClientKey client, std::size_t length)
            : line_(line), id_(id), client_(client), length_(length) {}
        BodyLine* line_ = nullptr;
        std::uint64_t id_ = 0;
        ClientKey client_;
        std::size_t length_ = 0;
    };
    // What a waiting step was told, once.
    enum class StepOutcome {
        Taken,
        // A first step whose client holds its share already (what its bodies hold or wait for):
        // told at once rather than after a wait for room its client may not take anyway.
        Refused,
        Closed,  // the line was closed first
    };
    using StepCallback = std::function<void(StepOutcome)>;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most `max_bytes` held over every body; a body is at most `largest_body` bytes and takes
    // room in steps of `step` bytes. One client holds at most a share (kClientShare) of the bound,
    // counted by what its bodies hold or wait for, each at least one step, so that many bodies
    // declaring little cannot fill the line. `clock` times the steps.
    explicit BodyLine(std::size_t max_bytes, std::size_t largest_body, std::size_t step = kStep,
                      Clock clock = &std::chrono::steady_clock::now);
    // Waiting steps are refused.
    ~BodyLine();
    BodyLine(const BodyLine&) = delete;
    BodyLine& operator=(const BodyLine&) = delete;

    // A body of at most `length` bytes for `client`, holding nothing yet.
    Room open(ClientKey client, std::size_t length);

    // Steps take `bytes` more of room for `room`'s body. Every step waits in one line, let in by
    // turns between clients, a body's later steps in turn with other bodies' first steps, so that
    // bodies under way never keep a new body out for long; each step, held or waited for, counts
    // in its client's share. The body closest to done (the least still to take) of those still
    // being read may always take what it still needs, ahead of its turn: the others take steps
    // only while the room left is more than the largest body, so that one can always be read to
    // its end, then the next.
    //
    // Takes the step at once when it fits within its client's share and nobody waits (or it is
    // that closest body's); false otherwise, and after close() for a body that holds nothing yet.
    bool try_step(Room& room, std::size_t bytes);
    // Holds the step as soon as it fits, then calls `done(Taken)`: on the calling thread when at
    // once, else on the thread that frees room (outside the line's lock: it should only hand the
    // result over). `done(Closed)` once the line is closed. A first step past its client's share
    // is not put in line: `done(Refused)` at once, on the calling thread, and the ticket is 0
    // (so that a client holding its share cannot keep bodies waiting for the whole wait of a
    // first step). The ticket cancels the wait; one step at a time for a body.
    std::uint64_t async_step(Room& room, std::size_t bytes, StepCallback done);
    // Takes a waiting step out of the line: its `done` is never called. False when it is no
    // longer waiting.
    bool cancel_step(std::uint64_t ticket);
    // The body is read: it takes no more steps, and holds its room until released.
    void finish(Room& room);

    // Waiting steps are refused, and no body takes a first step or waits from now on; bodies
    // under way still take steps that fit at once.
    void close();

    // Whether `room`'s body, `filled` bytes into the step it took last, fills that step too
    // slowly while others wait for room: at the pace it kept since it asked for the step (a wait
    // for a later step counts: a body's clock never stops) it would need more than `limit` for
    // the whole step. Judged once a quarter of `limit` has passed since the step was held; never
    // while its own step waits (that wait is bounded by kLaterStepWait instead).
    bool stalled(const Room& room, std::size_t filled, std::chrono::steady_clock::duration limit) const;
    // Whether `room`'s body holds room already: its next step is a later one.
    bool begun(const Room& room) const;

    // Whether steps wait for room now (not only for their clients' shares).
    bool contended() const;
    std::size_t bytes() const;
    std::size_t max_bytes() const { return max_bytes_; }
    std::size_t waiting() const;
    bool is_closed() const;

    static constexpr std::size_t kClientShare = 4;
    static constexpr std::size_t kStep = 64 * 1024;
    // Bodies longer than one step leave the last part of the room, this fraction of the bound, to
    // those of one step at most: a few points logged are read at once beside a flood of large
    // bodies waiting for room.
    static constexpr std::size_t kSmallSlice = 64;
    // The longest a body holding room waits for a later step: past it the body gives its room
    // back (its reader answers 408), so that bodies under way cannot hold the line for long.
    static constexpr std::chrono::milliseconds kLaterStepWait{3000};

private:
    struct Step {
        std::uint64_t body = 0;
        StepCallback done;
    };
    struct Body {
        std::uint64_t id = 0;
        ClientKey client;
        std::size_t length = 0;
        std::size_t held = 0;
        std::size_t share = 0;        // counted in its client's share: what it holds or waits for, at least a step
        std::size_t last_step = 0;    // bytes of the step taken last
        std::chrono::steady_clock::time_point since;    // that step was asked for
        std::chrono::steady_clock::time_point granted;  // that step was held
        bool begun = false;           // its first step was taken
        bool reading = true;
        std::uint64_t ticket = 0;     // of its step waiting in room_'s line
        std::size_t waiting_for = 0;  // that step's bytes
        std::size_t waiting_share = 0;  // what that step added to the share
        bool ordered = false;         // in reading_, under its `length - held` of then
        std::size_t ordered_need = 0;
    };

    // The body being read that is closest to done and still needs room, if any: the oldest of
    // those with least still to take.
    Body* first_reading_locked();
    // Puts `body` in reading_ by what it still needs, when it is begun, being read and not full;
    // takes it out otherwise. Called whenever one of those changes, and before it is erased.
    void reorder_locked(Body& body);
    void unorder_locked(Body& body);
    // Whether `bytes` more for `body` fit now, its privilege as the `first` body included.
    bool fits_locked(const Body& body, std::size_t bytes, const Body* first);
    void take_locked(Body& body, std::size_t bytes);
    // A step of `bytes` is held for `body` (taken at once, or let in from the line).
    void stepped_locked(Body& body, std::size_t bytes);
    // Takes `body`'s waiting step out of the line, its share no longer counted.
    void unwait_locked(Body& body);
    void admit_locked(std::vector<StepCallback>& admitted);
    void release(Room& room);
    bool small(const Body& body) const { return body.length <= step_; }
    RoomAsk ask(const Body& body, std::size_t bytes) const {
        // What it holds counts in its share, a body at least one step.
        const std::size_t share = std::max(body.held + bytes, std::min(step_, body.length));
        return RoomAsk{bytes, 0, share - std::min(body.share, share), small(body)};
    }

    const std::size_t max_bytes_;
    const std::size_t step_;
    const Clock clock_;
    mutable std::mutex mutex_;
    // Bodies but the one closest to done take steps within the bound less the largest body.
    FairRoom<Step> room_;
    std::map<std::uint64_t, Body> bodies_;  // by age: those with room held or a step waiting
    // Bodies begun, being read and still needing room: by what they still need, then by age.
    std::set<std::pair<std::size_t, std::uint64_t>> reading_;
    std::uint64_t last_id_ = 0;
    bool closed_ = false;
    bool short_of_room_ = false;  // a step waits for room, not only for its client's share
};

}  // namespace vondrik
