#include "core/log/file_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vondrik::log {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// After writing, the thread waits this long for more lines before it sleeps until woken. Under
// steady load (a line per request) producers then never wake it, and one write takes the lines
// of this whole span instead of one; a line reaches the file at most this much later.
constexpr auto kLinger = std::chrono::milliseconds(2);

TimePoint next_utc_midnight(TimePoint time) {
    using namespace std::chrono;
    return floor<days>(time) + days(1);
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string daily_file_name(std::string_view base, TimePoint time) {
    using namespace std::chrono;
    const year_month_day ymd{floor<days>(time)};
    return fmt::format("{}.{:04}-{:02}-{:02}", base, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

struct DailyFileWriter::State {
    std::filesystem::path dir;
    std::string base;
    std::size_t capacity;
    WallClock clock;

    std::mutex mutex;
    std::condition_variable wake;      // lines queued or stop requested
    std::condition_variable finished;  // thread has drained and ended
    std::deque<std::string> queue;
    bool accepting = true;
    bool stop = false;
    bool done = false;
    bool asleep = false;  // waiting until woken: a producer must wake it

    // Touched by the writer thread only (and by start() before the thread exists).
    FilePtr file;
    TimePoint rollover{};

    std::expected<void, std::string> open_for(TimePoint now) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);  // the directory may have been removed
        const auto path = dir / daily_file_name(base, now);
        std::FILE* f = std::fopen(path.c_str(), "a");
        if (f == nullptr) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        file.reset(f);
        rollover = next_utc_midnight(now);
        return {};
    }

    void write(const std::string& line) {
        const TimePoint now = clock();
        if (!file || now >= rollover) {
            if (!open_for(now)) {
                file.reset();
                return;  // the line is lost; the next one tries again
            }
        }
        std::fwrite(line.data(), 1, line.size(), file.get());
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            if (!stop && queue.empty()) {
                lock.unlock();
                std::this_thread::sleep_for(kLinger);
                lock.lock();
            }
            if (!stop && queue.empty()) {
                asleep = true;
                wake.wait(lock, [&] { return stop || !queue.empty(); });
                asleep = false;
            }
            std::deque<std::string> batch;
            batch.swap(queue);
            const bool stopping = stop;
            lock.unlock();
            for (const auto& line : batch) write(line);
            if (file) std::fflush(file.get());
            lock.lock();
            if (stopping && queue.empty()) break;
        }
        done = true;
        finished.notify_all();
    }
};

std::expected<std::shared_ptr<DailyFileWriter>, std::string> DailyFileWriter::start(std::filesystem::path dir,
                                                                                     std::string base,
                                                                                     std::size_t capacity,
                                                                                     WallClock clock) {
    auto state = std::make_shared<State>();
    state->dir = std::move(dir);
    state->base = std::move(base);
    state->capacity = capacity;
    state->clock = std::move(clock);
    if (auto opened = state->open_for(state->clock()); !opened) return std::unexpected(opened.error());
    // The thread keeps its own reference so a shutdown that times out can leave it behind safely.
    std::thread([state] { state->run(); }).detach();
    return std::shared_ptr<DailyFileWriter>(new DailyFileWriter(std::move(state)));
}

DailyFileWriter::~DailyFileWriter() { shutdown(); }

bool DailyFileWriter::push(std::string line) {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->accepting || state_->queue.size() >= state_->capacity) return false;
        state_->queue.push_back(std::move(line));
        // Only the first line since it fell asleep wakes it; a thread that is writing or lingering
        // finds the line by itself.
        wake = std::exchange(state_->asleep, false);
    }
    if (wake) state_->wake.notify_one();
    return true;
}

void DailyFileWriter::shutdown(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    if (!state_->accepting) return;
    state_->accepting = false;
    state_->stop = true;
    state_->wake.notify_one();
    state_->finished.wait_for(lock, wait, [&] { return state_->done; });
}

}  // namespace vondrik::log
