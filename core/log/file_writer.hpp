#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vondrik::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "<base>.<year>-<month>-<day>" for the UTC date of `time`.
std::string daily_file_name(std::string_view base, std::chrono::system_clock::time_point time);

// Appends lines to "<dir>/<base>.<UTC date>" on a thread of its own, opening the next day's file
// at the first line after midnight UTC. Producers never wait: when the queue is full, or after
// shutdown, a line is dropped. Lines are written in batches, a few milliseconds after they come,
// so that a line per request does not cost a thread wake-up and a write per request.
class DailyFileWriter {
public:
    static constexpr std::size_t kDefaultCapacity = 128'000;

    // Opens (creating) today's file and starts the thread; the error text says why opening failed.
    static std::expected<std::shared_ptr<DailyFileWriter>, std::string> start(
        std::filesystem::path dir, std::string base, std::size_t capacity = kDefaultCapacity,
        WallClock clock = &std::chrono::system_clock::now);

    ~DailyFileWriter();
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // Queues one line (with its newline); false when it was dropped.
    bool push(std::string line);

    // Stops taking lines, writes what is queued (waiting at most `wait`) and ends the thread.
    void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(1));

    struct State;

private:
    explicit DailyFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vondrik::log
