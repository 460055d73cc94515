#pragma once

// The process-wide structured logger. Until `init_logging` (or `install`) runs, every call is a
// no-op costing one relaxed atomic load, which is all the Python module ever pays.
//
//   log::info("vondrik_server", "Vondrik Server starting", {{"addr", log::display(addr)}});
//   log::error("vondrik_core::ingest", "insert_metrics failed",
//              {{"run_id", run_id}, {"count", rows.size()}, {"e", log::display(err.diagnostic())}});
//
// Text fields are written quoted with escapes, `log::display` values as given, numbers plainly;
// texts and lines are cut at the bounds in format.hpp, so a caller may log what a client sent.
// Build costly values only under `if (log::enabled(level, target))`.

#include "core/log/field.hpp"
#include "core/log/file_writer.hpp"
#include "core/log/filter.hpp"
#include "core/log/format.hpp"
#include "core/log/level.hpp"

#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vondrik::log {

inline constexpr std::string_view kFilterVariable = "VONDRIK_LOG";
inline constexpr std::string_view kFileBaseName = "vondrik-server.log";

struct LoggerOptions {
    LevelFilter filter;
    std::FILE* console = nullptr;  // no console output when null
    bool console_colour = false;
    std::shared_ptr<DailyFileWriter> file;  // no file output when null
    WallClock clock = &std::chrono::system_clock::now;
};

// Filter plus outputs; the console line hides the target, the file line shows it, uncoloured.
class Logger {
public:
    explicit Logger(LoggerOptions options) : options_(std::move(options)) {}

    bool enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }
    const LevelFilter& filter() const { return options_.filter; }

    // Writes the event to both outputs if the filter lets it through.
    void log(Level level, std::string_view target, std::string_view message, Fields fields,
             const Span* span = nullptr) const;

private:
    LoggerOptions options_;
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;  // 0 while nothing is installed
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields, const Span* span);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
           detail::enabled_slow(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message, Fields fields = {},
                  const Span* span = nullptr) {
    if (enabled(level, target)) detail::emit(level, target, message, fields, span);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Trace, target, message, fields);
}

// Makes `logger` the process's logger for good; false if one is installed already.
bool install(std::unique_ptr<Logger> logger);

// Keeps the log file's writer alive; destroying it writes what is queued (waiting about a
// second at most) and stops the writer, after which lines reach the console only.
class LogGuard {
public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

private:
    std::shared_ptr<DailyFileWriter> writer_;
};

// The server's logging set-up: the filter from VONDRIK_LOG (default "info"), the log directory
// created with its parents, today's "vondrik-server.log.<date>" opened for appending, the console
// coloured unless NO_COLOR is non-empty. The error is the text start-up reports before exiting.
std::expected<LogGuard, std::string> init_logging(const std::filesystem::path& log_dir);

// Swaps the process logger (null: none) and returns the previous one; for tests only.
Logger* replace_global_for_testing(Logger* logger);

}  // namespace vondrik::log
