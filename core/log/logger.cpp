/*
 * Keeps the process logger in an atomic pointer that install sets once, plus g_max_level, which
 * inline enabled checks first. A call goes enabled, then enabled_slow and Logger::enabled, then
 * emit and Logger::log. Logger::log formats the event once per output: coloured without the target
 * for the console, plain with the target for the file. init_logging reads the filter and NO_COLOR,
 * creates the directory, starts the file writer and installs the logger; the LogGuard it returns
 * stops the writer when destroyed.
 */
#include "core/log/logger.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace vondrik::log {

namespace detail {

// Off is 0 and event levels run from 1 to 5, so while this is 0 inline enabled rejects every
// event.
std::atomic<std::uint8_t> g_max_level{0};

namespace {
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

bool enabled_slow(Level level, std::string_view target) {
    // The acquire load pairs with the acq_rel exchange in install, so a logger seen here is fully
    // built.
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields, const Span* span) {
    if (const Logger* logger = g_logger.load(std::memory_order_acquire)) logger->log(level, target, message, fields, span);
}

}  // namespace detail

void Logger::log(Level level, std::string_view target, std::string_view message, Fields fields,
                 const Span* span) const {
    if (!enabled(level, target)) return;
    // The clock is read once, so both outputs carry the same timestamp.
    const Event ev{options_.clock(), level, target, message, fields, span};
    if (options_.console != nullptr) {
        const std::string line = format_line(ev, {.colour = options_.console_colour, .show_target = false});
        // One locked write per line keeps lines of concurrent threads whole.
        flockfile(options_.console);
        std::fwrite(line.data(), 1, line.size(), options_.console);
        std::fflush(options_.console);
        funlockfile(options_.console);
    }
    if (options_.file) options_.file->push(format_line(ev, {.colour = false, .show_target = true}));
}

bool install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    // The exchange succeeds only from null; a second install returns false, and its logger is
    // destroyed when the unique_ptr goes out of scope.
    if (!detail::g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
    // Never deleted afterwards, since other threads may still hold the raw pointer.
    logger.release();  // lives until the process ends
    // Until this store, g_max_level is still 0 and enabled drops events.
    detail::g_max_level.store(static_cast<std::uint8_t>(raw->filter().max_level()), std::memory_order_relaxed);
    return true;
}

Logger* replace_global_for_testing(Logger* logger) {
    Logger* previous = detail::g_logger.exchange(logger, std::memory_order_acq_rel);
    // Setting null resets the level to 0, so nothing passes.
    detail::g_max_level.store(logger ? static_cast<std::uint8_t>(logger->filter().max_level()) : 0,
                              std::memory_order_relaxed);
    return previous;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // The writer being replaced is shut down first, which writes its queue.
        if (writer_) writer_->shutdown();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    if (writer_) writer_->shutdown();
}

std::expected<LogGuard, std::string> init_logging(const std::filesystem::path& log_dir) {
    LevelFilter filter = LevelFilter::from_env_value(std::getenv(std::string(kFilterVariable).c_str()));

    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    // A path that exists but is not a directory is reported as not_a_directory.
    if (!ec && !std::filesystem::is_directory(log_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(fmt::format("failed to create log directory: {}", ec.message()));

    auto writer = DailyFileWriter::start(log_dir, std::string(kFileBaseName));
    if (!writer) return std::unexpected(fmt::format("initializing rolling file appender failed: {}", writer.error()));

    const char* no_color = std::getenv("NO_COLOR");
    LoggerOptions options{
        .filter = std::move(filter),
        .console = stdout,
        .console_colour = no_color == nullptr || *no_color == '\0',
        .file = *writer,
    };
    if (!install(std::make_unique<Logger>(std::move(options)))) {
        (*writer)->shutdown();
        return std::unexpected(std::string("failed to set global default subscriber"));
    }
    return LogGuard(std::move(*writer));
}

}  // namespace vondrik::log
