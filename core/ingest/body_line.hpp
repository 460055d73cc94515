#pragma once

// Room for request bodies that are being read or wait to be decoded, over every request: a body
// holds room for the bytes that have arrived, taken in steps before they are read, not for the
// length it declares, so that a client that declares much and sends nothing holds next to nothing.
// A body keeps its room only while it makes progress: one that fills its steps too slowly gives
// it back while others wait.

#include "core/util/fair_room.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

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
    // Told once whether the step was taken: false when the line was closed first.
    using StepCallback = std::function<void(bool)>;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most `max_bytes` held over every body; a body is at most `largest_body` bytes and takes
    // room in steps of `step` bytes. One client holds at most a share (kClientShare) of the bound
    // for its first steps, counted by what its bodies hold, each at least one step, so that many
    // bodies declaring little cannot fill the line. `clock` times the steps.
    explicit BodyLine(std::size_t max_bytes, std::size_t largest_body, std::size_t step = kStep,
                      Clock clock = &std::chrono::steady_clock::now);
    // Waiting steps are refused.
    ~BodyLine();
    BodyLine(const BodyLine&) = delete;
    BodyLine& operator=(const BodyLine&) = delete;

    // A body of at most `length` bytes for `client`, holding nothing yet.
    Room open(ClientKey client, std::size_t length);

    // Steps take `bytes` more of room for `room`'s body. The first step of a body waits for its
    // client's share and is let in by turns between clients; the later steps of bodies under way
    // go first, oldest body first, and new bodies wait while any of them waits. The body closest
    // to done (the least still to take) of those still being read may always take what it still
    // needs: the others take steps only while the room left is more than the largest body, so
    // that one can always be read to its end, then the next.
    //
    // Takes the step at once when it fits and, for a first step, nobody waits; false otherwise,
    // and after close() for a body that holds nothing yet.
    bool try_step(Room& room, std::size_t bytes);
    // Holds the step as soon as it fits, then calls `done(true)`: on the calling thread when at
    // once, else on the thread that frees room (outside the line's lock: it should only hand the
    // result over). `done(false)` once the line is closed. The ticket cancels the wait; one step
    // at a time for a body.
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
    // slowly while others wait for room: at the pace it kept since the step was taken it would
    // need more than `limit` for the whole step. Judged once a quarter of `limit` has passed since
    // the step (or since the wait for it ended); never while its own step waits.
    bool stalled(const Room& room, std::size_t filled, std::chrono::steady_clock::duration limit) const;

    // Whether steps wait for room now (not only for their clients' shares).
    bool contended() const;
    std::size_t bytes() const;
    std::size_t max_bytes() const { return max_bytes_; }
    std::size_t waiting() const;
    bool is_closed() const;

    static constexpr std::size_t kClientShare = 4;
    static constexpr std::size_t kStep = 64 * 1024;

private:
    struct Step {
        std::uint64_t body = 0;
        StepCallback done;
    };
    struct Body {
        ClientKey client;
        std::size_t length = 0;
        std::size_t held = 0;
        std::size_t share = 0;        // counted in its client's share: what it holds, at least a step
        std::size_t last_step = 0;    // bytes of the step taken last
        std::chrono::steady_clock::time_point since;  // that step was taken
        bool begun = false;           // its first step was taken
        bool reading = true;
        std::uint64_t ticket = 0;     // of its first step, waiting in room_'s line
        StepCallback next;            // of a later step waiting
        std::size_t waiting_for = 0;  // that step's bytes
    };
    // Tickets of later steps: their body's id with this bit.
    static constexpr std::uint64_t kLaterStep = std::uint64_t{1} << 63;

    // The body being read that is closest to done and still needs room, if any: the oldest of
    // those with least still to take.
    Body* first_reading_locked();
    // Whether `bytes` more for `body` fit now, its privilege as the `first` body included.
    bool fits_locked(const Body& body, std::size_t bytes, const Body* first);
    void take_locked(Body& body, std::size_t bytes);
    // A step is held for `body` (taken at once, or let in from the line).
    void stepped_locked(Body& body, const RoomAsk& held);
    void admit_locked(std::vector<StepCallback>& admitted);
    void release(Room& room);
    RoomAsk ask(const Body& body, std::size_t bytes) const {
        // What it holds counts in its share, a body at least one step.
        const std::size_t share = std::max(body.held + bytes, std::min(step_, body.length));
        return RoomAsk{bytes, 0, share - std::min(body.share, share)};
    }

    const std::size_t max_bytes_;
    const std::size_t step_;
    const Clock clock_;
    mutable std::mutex mutex_;
    // Bodies but the one closest to done take steps within the bound less the largest body.
    FairRoom<Step> room_;
    std::map<std::uint64_t, Body> bodies_;  // by age: those with room held or a step waiting
    std::uint64_t last_id_ = 0;
    bool closed_ = false;
    bool later_waiting_ = false;  // a later step waits
    bool short_of_room_ = false;  // a first step waits for room

};

}  // namespace vondrik
