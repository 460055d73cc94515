/*
 * Rations the bytes that request bodies may hold in memory. open hands each body a Room token.
 * Each step then takes its bytes either at once (try_step) or by waiting in room_'s line
 * (async_step), whose callback later hears Taken, Refused or Closed. Bodies that have begun and
 * are still reading are kept in reading_, ordered by the bytes they still need. The one nearest to
 * done may use room kept outside room_'s bound. Every change happens under mutex_, and the
 * callbacks run only after the lock is released, so they may call back into the line.
 */
#include "core/ingest/body_line.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace vondrik {

// The moved-from Room loses its line pointer, so only one token ever releases the body.
BodyLine::Room::Room(Room&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), id_(other.id_), client_(other.client_), length_(other.length_) {}

BodyLine::Room& BodyLine::Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        // The body this Room held is given up before it takes over the other's.
        release();
        line_ = std::exchange(other.line_, nullptr);
        id_ = other.id_;
        client_ = other.client_;
        length_ = other.length_;
    }
    return *this;
}

void BodyLine::Room::release() {
    // Nulling the pointer makes a second release, such as the one the destructor may make, do
    // nothing.
    if (line_) line_->release(*this);
    line_ = nullptr;
}

// room_'s first argument is max_bytes less the largest body, clamped at 0 when the body is larger.
// fits_locked lets the first reading body use what lies between room_'s bytes and max_bytes.
BodyLine::BodyLine(std::size_t max_bytes, std::size_t largest_body, std::size_t step, Clock clock)
    : max_bytes_(max_bytes),
      step_(step),
      clock_(std::move(clock)),
      room_(max_bytes - std::min(largest_body, max_bytes), std::numeric_limits<std::size_t>::max(),
            max_bytes / kClientShare, std::numeric_limits<std::size_t>::max(), max_bytes / kSmallSlice) {}

BodyLine::~BodyLine() { close(); }

BodyLine::Room BodyLine::open(ClientKey client, std::size_t length) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and grow. The body is entered in bodies_ only at its first step.
    return Room{this, ++last_id_, client, length};
}

BodyLine::Body* BodyLine::first_reading_locked() {
    // reading_ sorts by (bytes still needed, id), so the smallest need comes first and ties go to
    // the lower id.
    return reading_.empty() ? nullptr : &bodies_.at(reading_.begin()->second);
}

void BodyLine::unorder_locked(Body& body) {
    if (!body.ordered) return;
    // The erase uses the stored need rather than one recomputed from held, because held may have
    // changed since the body was ordered.
    reading_.erase({body.ordered_need, body.id});
    body.ordered = false;
}

void BodyLine::reorder_locked(Body& body) {
    unorder_locked(body);
    // Only a body that has begun, is still reading and still lacks bytes is ordered. A finished or
    // complete body drops out.
    if (!body.begun || !body.reading || body.held >= body.length) return;
    body.ordered_need = body.length - body.held;
    body.ordered = true;
    reading_.emplace(body.ordered_need, body.id);
}

bool BodyLine::fits_locked(const Body& body, std::size_t bytes, const Body* first) {
    // The first body may use the room kept for it, up to the bound.
    return room_.fits(bytes, 0, small(body)) || (first == &body && bytes <= max_bytes_ - std::min(room_.bytes(), max_bytes_));
}

void BodyLine::take_locked(Body& body, std::size_t bytes) {
    const RoomAsk held = ask(body, bytes);
    room_.hold(body.client, held);
    body.share += held.share;
    // since restarts here; stalled measures a step's pace from this time.
    body.since = clock_();
    stepped_locked(body, bytes);
}

void BodyLine::stepped_locked(Body& body, std::size_t bytes) {
    body.begun = true;
    body.held += bytes;
    body.last_step = bytes;
    body.granted = clock_();
    body.ticket = 0;
    body.waiting_for = 0;
    body.waiting_share = 0;
    reorder_locked(body);
}

void BodyLine::unwait_locked(Body& body) {
    // A waiting step has held only its share, never its bytes, so only the share is handed back.
    room_.unhold(body.client, RoomAsk{0, 0, body.waiting_share});
    body.share -= body.waiting_share;
    body.ticket = 0;
    body.waiting_for = 0;
    body.waiting_share = 0;
}

bool BodyLine::try_step(Room& room, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // The body is created on its first step. fresh tells the failure path to erase it again, so a
    // refused first step leaves no trace.
    auto [it, fresh] = bodies_.try_emplace(room.id_, Body{room.id_, room.client_, room.length_});
    Body& body = it->second;
    if (body.begun) {
        // A body that has finished reading, or already has a step waiting, cannot step at once.
        if (!body.reading || body.ticket != 0) return false;
        // In its turn when nobody waits and it fits within its client's share; ahead of those
        // waiting only as the body closest to done, from the room kept for it.
        const bool in_turn = room_.waiting() == 0 && room_.judge(body.client, ask(body, bytes)) == LineVerdict::Admit;
        if (!in_turn && !(&body == first_reading_locked() && fits_locked(body, bytes, &body))) return false;
        take_locked(body, bytes);
        return true;
    }
    // A body's first step never goes ahead of those waiting and never uses the kept room, and no
    // body starts after close.
    if (!closed_ && body.ticket == 0 && room_.waiting() == 0 &&
        room_.judge(body.client, ask(body, bytes)) == LineVerdict::Admit) {
        take_locked(body, bytes);
        return true;
    }
    if (fresh) bodies_.erase(it);
    return false;
}

std::uint64_t BodyLine::async_step(Room& room, std::size_t bytes, StepCallback done) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        done(StepOutcome::Closed);
        return 0;
    }
    auto [it, fresh] = bodies_.try_emplace(room.id_, Body{room.id_, room.client_, room.length_});
    Body& body = it->second;
    const RoomAsk asked = ask(body, bytes);
    // A new body whose share would overflow its client's share is refused outright. A body that
    // has begun always queues, so it can still finish.
    if (!body.begun && room_.over_share(body.client, RoomAsk{0, 0, asked.share})) {
        if (fresh) bodies_.erase(it);
        lock.unlock();
        done(StepOutcome::Refused);
        return 0;
    }
    // The step counts in its client's share from now, and a later one's time runs from now.
    room_.hold(body.client, RoomAsk{0, 0, asked.share});
    body.share += asked.share;
    body.waiting_share = asked.share;
    body.waiting_for = bytes;
    body.since = clock_();
    // In line, so that it takes its turn after those already waiting.
    body.ticket = room_.wait(body.client, RoomAsk{bytes, 0, 0, small(body)}, Step{room.id_, std::move(done)});
    const std::uint64_t ticket = body.ticket;
    std::vector<StepCallback> admitted;
    // This step itself may be admitted here, in which case its callback runs before async_step
    // returns.
    admit_locked(admitted);
    lock.unlock();
    // The callbacks run outside the lock, so they may call into the line.
    for (auto& told : admitted) told(StepOutcome::Taken);
    return ticket;
}

void BodyLine::admit_locked(std::vector<StepCallback>& admitted) {
    if (closed_) return;
    // The body closest to done takes the room kept for it ahead of its turn.
    if (Body* first = first_reading_locked(); first && first->ticket != 0 && fits_locked(*first, first->waiting_for, first)) {
        // The share was held when the step was asked for, so only the bytes are held now.
        auto step = room_.cancel(first->ticket);
        room_.hold(first->client, RoomAsk{first->waiting_for, 0, 0});
        stepped_locked(*first, step->first.bytes);
        admitted.push_back(std::move(step->second.done));
    }
    // Whatever room_.admit reports is kept; stalled and contended read it.
    short_of_room_ = room_.admit([&](ClientKey, const RoomAsk& held, Step step) {
        Body& body = bodies_.at(step.body);
        // A first step's time runs from when it is held; a later one's from when it was asked for.
        if (!body.begun) body.since = clock_();
        stepped_locked(body, held.bytes);
        admitted.push_back(std::move(step.done));
    });
}

bool BodyLine::cancel_step(std::uint64_t ticket) {
    std::vector<StepCallback> admitted;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (auto step = room_.cancel(ticket)) {
            cancelled = true;
            const auto it = bodies_.find(step->second.body);
            unwait_locked(it->second);
            // A body whose only step was cancelled holds nothing and is dropped. A body that has
            // begun keeps its bytes.
            if (!it->second.begun) {
                unorder_locked(it->second);
                bodies_.erase(it);
            }
            // A step that stopped the line may have kept others behind it.
            admit_locked(admitted);
        }
    }
    for (auto& told : admitted) told(StepOutcome::Taken);
    return cancelled;
}

void BodyLine::finish(Room& room) {
    std::vector<StepCallback> admitted;
    {
        std::lock_guard lock(mutex_);
        const auto it = bodies_.find(room.id_);
        if (it == bodies_.end()) return;
        // Marking the body as no longer reading takes it out of reading_; its bytes stay held
        // until release.
        it->second.reading = false;
        reorder_locked(it->second);
        // The next body may now use the room kept for the first.
        admit_locked(admitted);
    }
    for (auto& told : admitted) told(StepOutcome::Taken);
}

void BodyLine::release(Room& room) {
    std::vector<StepCallback> admitted;
    {
        std::lock_guard lock(mutex_);
        const auto it = bodies_.find(room.id_);
        if (it == bodies_.end()) return;
        Body& body = it->second;
        // A body is released while its step waits only once that wait was given up.
        if (body.ticket != 0) room_.cancel(body.ticket);
        // All the body's bytes and its whole share are handed back in one call.
        room_.unhold(body.client, RoomAsk{body.held, 0, body.share});
        unorder_locked(body);
        bodies_.erase(it);
        admit_locked(admitted);
    }
    for (auto& told : admitted) told(StepOutcome::Taken);
}

void BodyLine::close() {
    std::vector<StepCallback> refused;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // take_all empties the line, and each waiting step hears Closed once the lock is released.
        for (auto& step : room_.take_all()) {
            const auto it = bodies_.find(step.body);
            unwait_locked(it->second);
            if (!it->second.begun) {
                unorder_locked(it->second);
                bodies_.erase(it);
            }
            refused.push_back(std::move(step.done));
        }
        short_of_room_ = false;
    }
    for (auto& done : refused) done(StepOutcome::Closed);
}

bool BodyLine::stalled(const Room& room, std::size_t filled, std::chrono::steady_clock::duration limit) const {
    std::lock_guard lock(mutex_);
    if (!short_of_room_) return false;
    const auto it = bodies_.find(room.id_);
    if (it == bodies_.end()) return false;
    const Body& body = it->second;
    if (!body.begun || !body.reading || body.ticket != 0) return false;
    const auto now = clock_();
    // A step granted less than a quarter of the limit ago is too fresh to judge.
    if (now - body.granted < limit / 4) return false;
    // A step that has been filled completely is not stalled.
    if (filled >= body.last_step) return false;
    // Past the limit, or on course to pass it: spent / filled > limit / step.
    const auto spent = now - body.since;
    using Wide = long double;
    // With a 40 s limit, a 1 MiB step, 12 s spent and 256 KiB filled, 12 × 1 MiB exceeds 40 × 256
    // KiB, so the body counts as stalled. long double keeps the products from overflowing.
    return spent >= limit || Wide(spent.count()) * Wide(body.last_step) > Wide(limit.count()) * Wide(filled);
}

bool BodyLine::begun(const Room& room) const {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(room.id_);
    return it != bodies_.end() && it->second.begun;
}

bool BodyLine::contended() const {
    std::lock_guard lock(mutex_);
    return short_of_room_;
}

std::size_t BodyLine::bytes() const {
    std::lock_guard lock(mutex_);
    return room_.bytes();
}

std::size_t BodyLine::waiting() const {
    std::lock_guard lock(mutex_);
    return room_.waiting();
}

bool BodyLine::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace vondrik
