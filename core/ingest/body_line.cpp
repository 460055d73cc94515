#include "core/ingest/body_line.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace vondrik {

BodyLine::Room::Room(Room&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), id_(other.id_), client_(other.client_), length_(other.length_) {}

BodyLine::Room& BodyLine::Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        release();
        line_ = std::exchange(other.line_, nullptr);
        id_ = other.id_;
        client_ = other.client_;
        length_ = other.length_;
    }
    return *this;
}

void BodyLine::Room::release() {
    if (line_) line_->release(*this);
    line_ = nullptr;
}

BodyLine::BodyLine(std::size_t max_bytes, std::size_t largest_body)
    : max_bytes_(max_bytes),
      room_(max_bytes - std::min(largest_body, max_bytes), std::numeric_limits<std::size_t>::max(),
            max_bytes / kClientShare, std::numeric_limits<std::size_t>::max()) {}

BodyLine::~BodyLine() { close(); }

BodyLine::Room BodyLine::open(ClientKey client, std::size_t length) {
    std::lock_guard lock(mutex_);
    return Room{this, ++last_id_, client, length};
}

BodyLine::Body* BodyLine::first_reading_locked() {
    for (auto& [id, body] : bodies_) {
        if (body.begun && body.reading) return &body;
    }
    return nullptr;
}

bool BodyLine::fits_locked(const Body& body, std::size_t bytes) {
    // The first body may use the room kept for it, up to the bound.
    return room_.fits(bytes, 0) ||
           (first_reading_locked() == &body && bytes <= max_bytes_ - std::min(room_.bytes(), max_bytes_));
}

void BodyLine::take_locked(Body& body, std::size_t bytes) {
    room_.hold(body.client, ask(body, bytes));
    body.begun = true;
    body.held += bytes;
}

bool BodyLine::try_step(Room& room, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = bodies_.try_emplace(room.id_, Body{room.client_, room.length_});
    Body& body = it->second;
    const bool allowed = body.begun ? body.reading : !closed_;
    const bool fits = body.begun ? fits_locked(body, bytes)
                                 : room_.judge(body.client, ask(body, bytes)) == FairRoom<Step>::Verdict::Admit;
    // The first body goes ahead of any waiting step, as in admit_locked().
    const bool ahead = room_.waiting() == 0 || (body.begun && first_reading_locked() == &body);
    if (allowed && body.ticket == 0 && ahead && fits) {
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
        done(false);
        return 0;
    }
    Body& body = bodies_.try_emplace(room.id_, Body{room.client_, room.length_}).first->second;
    // In line first, so that it takes its turn after those already waiting.
    body.ticket = room_.wait(body.client, ask(body, bytes), Step{room.id_, std::move(done)});
    body.waiting_for = bytes;
    const std::uint64_t ticket = body.ticket;
    std::vector<StepCallback> admitted;
    admit_locked(admitted);
    lock.unlock();
    for (auto& told : admitted) told(true);
    return ticket;
}

void BodyLine::admit_locked(std::vector<StepCallback>& admitted) {
    if (closed_) return;
    // The first body's step, from the room kept for it, whatever waits ahead of it.
    if (Body* first = first_reading_locked(); first && first->ticket != 0 && fits_locked(*first, first->waiting_for)) {
        auto step = room_.cancel(first->ticket);
        first->ticket = 0;
        take_locked(*first, step->first.bytes);
        admitted.push_back(std::move(step->second.done));
    }
    room_.admit([&](ClientKey, const RoomAsk& held, Step step) {
        Body& body = bodies_.at(step.body);
        body.begun = true;
        body.held += held.bytes;
        body.ticket = 0;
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
            it->second.ticket = 0;
            if (!it->second.begun) bodies_.erase(it);
            // A step that stopped the line may have kept smaller ones behind it.
            admit_locked(admitted);
        }
    }
    for (auto& told : admitted) told(true);
    return cancelled;
}

void BodyLine::finish(Room& room) {
    std::vector<StepCallback> admitted;
    {
        std::lock_guard lock(mutex_);
        const auto it = bodies_.find(room.id_);
        if (it == bodies_.end()) return;
        it->second.reading = false;
        // The next body may now use the room kept for the first.
        admit_locked(admitted);
    }
    for (auto& told : admitted) told(true);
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
        if (body.begun) room_.unhold(body.client, RoomAsk{body.held, 0, body.length});
        bodies_.erase(it);
        admit_locked(admitted);
    }
    for (auto& told : admitted) told(true);
}

void BodyLine::close() {
    std::vector<Step> refused;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        refused = room_.take_all();
        for (const Step& step : refused) {
            const auto it = bodies_.find(step.body);
            it->second.ticket = 0;
            if (!it->second.begun) bodies_.erase(it);
        }
    }
    for (auto& step : refused) step.done(false);
}

bool BodyLine::contended() const {
    std::lock_guard lock(mutex_);
    return room_.waiting() > 0;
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
