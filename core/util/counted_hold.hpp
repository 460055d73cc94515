#pragma once

// A claim on room that an owner counts per client (bytes of the ingest queue, of unsent
// answers): move-only, and the room goes back to the owner when the claim is released or
// dropped. Only the owner makes claims that hold room; an empty one (false) is a refusal.
//
// The owner befriends CountedHold<Owner, Client> and has
//   void give_back(std::size_t count, Client client);
// and, if claims are resized, void resized(std::size_t from, std::size_t to, Client client).
// A claim must not outlive its owner.

#include <cstddef>
#include <utility>

namespace vondrik {

template <class Owner, class Client>
class CountedHold {
public:
    CountedHold() = default;
    CountedHold(CountedHold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)), client_(other.client_) {}
    CountedHold& operator=(CountedHold&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
            count_ = std::exchange(other.count_, 0);
            client_ = other.client_;
        }
        return *this;
    }
    ~CountedHold() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    std::size_t count() const { return count_; }
    Client client() const { return client_; }

    // Holds `count` from now on; the owner decides what shrinking or growing lets happen.
    void resize(std::size_t count) {
        const std::size_t from = std::exchange(count_, count);
        if (owner_) owner_->resized(from, count, client_);
    }
    void release() {
        if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(std::exchange(count_, 0), client_);
    }

private:
    friend Owner;
    CountedHold(Owner* owner, std::size_t count, Client client) : owner_(owner), count_(count), client_(client) {}
    // The owner counts the room elsewhere from now on (a reservation becoming a queued batch).
    std::size_t hand_over() {
        owner_ = nullptr;
        return std::exchange(count_, 0);
    }

    Owner* owner_ = nullptr;
    std::size_t count_ = 0;
    Client client_{};
};

}  // namespace vondrik
