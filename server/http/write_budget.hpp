#pragma once

// The bytes of answers being built and of answers handed to the transport and not yet written,
// over every connection. A client that never reads keeps its answer until its write deadline
// passes, and a large answer takes several times its size while it is built; this bound keeps
// many such clients from growing the server without limit while others are still served.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace vondrik::http {

// Writes this small are always taken, though counted: media files go out in pieces of this
// size, and small answers (a version, a refusal) must not wait for large ones.
inline constexpr std::size_t kAlwaysWritten = 64 * 1024;

class WriteBudget {
public:
    explicit WriteBudget(std::size_t limit) : limit_(limit) {}
    WriteBudget(const WriteBudget&) = delete;
    WriteBudget& operator=(const WriteBudget&) = delete;

    // Counts its bytes until dropped; false when refused. Must not outlive its budget.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { release(); }
        explicit operator bool() const { return budget_ != nullptr; }
        void release();

    private:
        friend class WriteBudget;
        Hold(WriteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        WriteBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Counts `bytes` until the hold is dropped; refused when they are more than kAlwaysWritten
    // and would take a total above zero past the limit.
    Hold take(std::size_t bytes);

    std::size_t unsent() const { return unsent_.load(); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> unsent_{0};
};

struct Request;

// Room for building a large answer to `req`: `bytes`, the most its builder expects to hold at
// once, taken from the bound of the server that carries the request until the hold is dropped.
// nullopt when refused: answer Response::retry_later(). Builders estimated at kAlwaysWritten or
// less are never refused; a request no server carries has no bound.
std::optional<WriteBudget::Hold> room_to_build(const Request& req, std::size_t bytes);

}  // namespace vondrik::http
