/*
 * Tests the daily log file writer and the global logger. File names carry the UTC date of the
 * clock the writer is given; a writer appends to that day's file, moves to the next file after
 * midnight and writes lines while it runs. The GlobalLogger fixture sends the console to an
 * in-memory stream and the file to a temporary directory. It swaps its logger in as the global one
 * and restores the previous logger in TearDown. The init_logging tests check that a log directory
 * path that is a regular file is fatal, and that a second install is refused.
 */
#include "core/log/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vondrik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// If the file cannot be opened, nothing is copied and the result is an empty string; the polling
// in WritesLinesWithoutShutdownAfterIdleSpells relies on that while the file does not exist yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// mkdtemp replaces the XXXXXX in the template and creates the directory; the destructor removes
// the directory and everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vondrik-log-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A clock the test moves by hand.
struct FakeClock {
    // The ticks sit behind a shared_ptr so that every callable made by fn() reads the same
    // counter, and a later set() is seen by a writer that already holds a copy.
    std::shared_ptr<std::atomic<system_clock::rep>> ticks = std::make_shared<std::atomic<system_clock::rep>>();
    void set(system_clock::time_point t) { ticks->store(t.time_since_epoch().count()); }
    WallClock fn() const {
        return [t = ticks] { return system_clock::time_point(system_clock::duration(t->load())); };
    }
};

// One second before midnight UTC, so adding one second lands on February 1.
const system_clock::time_point kLateJan31 = sys_days{year{2025} / 1 / 31} + hours(23) + minutes(59) + seconds(59);

TEST(LogFile, NameCarriesUtcDate) {
    EXPECT_EQ(daily_file_name("vondrik-server.log", kLateJan31), "vondrik-server.log.2025-01-31");
    EXPECT_EQ(daily_file_name("vondrik-server.log", kLateJan31 + seconds(1)), "vondrik-server.log.2025-02-01");
    EXPECT_EQ(daily_file_name("x", sys_days{year{2024} / 12 / 9}), "x.2024-12-09");
}

// A second writer reopens the same day's file, then a third, started after its directory was
// deleted, must recreate the directory and switch files when the clock passes midnight.
TEST(LogFile, AppendsAndMovesToTheNextFileAfterMidnight) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "b";
    fs::create_directories(dir);
    // The file already holds a line for that day, so the expected "earlier\none\n" shows that the
    // writer appends rather than truncates.
    std::ofstream(dir / "vondrik-server.log.2025-01-31") << "earlier\n";

    FakeClock clock;
    clock.set(kLateJan31);
    auto writer = DailyFileWriter::start(dir, "vondrik-server.log", 1000, clock.fn());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_TRUE((*writer)->push("one\n"));
    (*writer)->shutdown();
    // After shutdown, push returns false and the line never reaches the file.
    EXPECT_FALSE((*writer)->push("after shutdown\n"));
    EXPECT_EQ(read_file(dir / "vondrik-server.log.2025-01-31"), "earlier\none\n");

    // A new writer across midnight, with its directory removed meanwhile.
    auto writer2 = DailyFileWriter::start(dir, "vondrik-server.log", 1000, clock.fn());
    ASSERT_TRUE(writer2.has_value());
    EXPECT_TRUE((*writer2)->push("two\n"));
    (*writer2)->shutdown();
    // Removing the directory also deletes January 31's file with "two" in it, so writer3 has to
    // create both again at start.
    fs::remove_all(dir);
    auto writer3 = DailyFileWriter::start(dir, "vondrik-server.log", 1000, clock.fn());
    ASSERT_TRUE(writer3.has_value());
    // Two seconds later the clock reads 00:00:01 on February 1, so both following lines go to the
    // new day's file.
    clock.set(kLateJan31 + seconds(2));
    EXPECT_TRUE((*writer3)->push("three\n"));
    EXPECT_TRUE((*writer3)->push("four\n"));
    (*writer3)->shutdown();
    EXPECT_EQ(read_file(dir / "vondrik-server.log.2025-02-01"), "three\nfour\n");
    EXPECT_EQ(read_file(dir / "vondrik-server.log.2025-01-31"), "");  // opened at start, nothing written
}

// Lines reach the file while the writer runs, not only at shutdown: the first line after the
// writer fell asleep wakes it, and lines that come while it writes or waits for more join them.
TEST(LogFile, WritesLinesWithoutShutdownAfterIdleSpells) {
    TempDir tmp;
    auto writer = DailyFileWriter::start(tmp.path(), "vondrik-server.log");
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const fs::path file = tmp.path() / daily_file_name("vondrik-server.log", system_clock::now());
    // Polls the file: the writer owns no event a test could wait on.
    const auto file_holds = [&](const std::string& expected) {
        // Polling ends after ten seconds, so lines that never arrive fail the test instead of
        // hanging it.
        const auto give_up = steady_clock::now() + seconds(10);
        while (read_file(file) != expected && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
        return read_file(file) == expected;
    };
    std::string expected;
    for (int spell = 0; spell < 3; ++spell) {
        for (int i = 0; i < 100; ++i) {
            const std::string line = std::to_string(spell) + "." + std::to_string(i) + "\n";
            EXPECT_TRUE((*writer)->push(line));
            expected += line;
        }
        ASSERT_TRUE(file_holds(expected)) << "spell " << spell;
        // The pause lets the writer go idle, so the next spell checks that the first new line
        // wakes it.
        std::this_thread::sleep_for(milliseconds(20));  // long enough for the writer to fall asleep
    }
    (*writer)->shutdown();
    EXPECT_EQ(read_file(file), expected);
}

TEST(LogFile, StartFailsWhenTodaysFileCannotBeOpened) {
    TempDir tmp;
    // A directory with today's file name makes the file impossible to open, so start must return
    // an error and no writer.
    fs::create_directories(tmp.path() / daily_file_name("vondrik-server.log", system_clock::now()));
    auto writer = DailyFileWriter::start(tmp.path(), "vondrik-server.log");
    EXPECT_FALSE(writer.has_value());
}

// Installs a logger writing the console to memory and the file to a temp dir; restores the old one.
class GlobalLogger : public ::testing::Test {
protected:
    // The writer is started before the Logger that holds it is built, and the global is swapped
    // only once the Logger has both outputs.
    void install(const char* filter, bool colour) {
        console_ = open_memstream(&console_buf_, &console_len_);
        auto writer = DailyFileWriter::start(tmp_.path(), "vondrik-server.log");
        ASSERT_TRUE(writer.has_value());
        writer_ = *writer;
        // parse's result is dereferenced unchecked, so every filter passed to install must parse.
        logger_ = std::make_unique<Logger>(LoggerOptions{.filter = *LevelFilter::parse(filter),
                                                         .console = console_,
                                                         .console_colour = colour,
                                                         .file = writer_});
        previous_ = replace_global_for_testing(logger_.get());
    }
    void TearDown() override {
        // The global is put back before the console stream is closed; the buffer is freed only
        // after fclose, which finalizes it.
        replace_global_for_testing(previous_);
        if (console_ != nullptr) std::fclose(console_);
        std::free(console_buf_);
    }
    std::string console() {
        // open_memstream updates the buffer pointer and length only on fflush or fclose, so a
        // flush must come before the read.
        std::fflush(console_);
        return std::string(console_buf_, console_len_);
    }
    std::string file() {
        // Shutting the writer down first gets every pushed line into the file; after this, the
        // installed logger's pushes are refused.
        writer_->shutdown();
        return read_file(tmp_.path() / daily_file_name("vondrik-server.log", system_clock::now()));
    }

    TempDir tmp_;
    std::FILE* console_ = nullptr;
    char* console_buf_ = nullptr;
    std::size_t console_len_ = 0;
    std::shared_ptr<DailyFileWriter> writer_;
    std::unique_ptr<Logger> logger_;
    Logger* previous_ = nullptr;
};

// Drops the "<timestamp> " that starts every line.
std::string without_times(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    // Drops everything up to and including the first blank; a line with no blank gives npos, and
    // npos + 1 wraps to 0, which keeps the whole line.
    for (std::string line; std::getline(in, line);) out += line.substr(line.find(' ') + 1) + "\n";
    return out;
}

TEST_F(GlobalLogger, NothingHappensBeforeInstall) {
    // install is never called here, so this test clears the global itself and puts the old logger
    // back afterwards.
    const Logger* prev = replace_global_for_testing(nullptr);
    EXPECT_FALSE(enabled(Level::Error, "vondrik_core::ingest"));
    info("vondrik_core::ingest", "dropped");  // must not crash
    replace_global_for_testing(const_cast<Logger*>(prev));
}

TEST_F(GlobalLogger, EventsReachBothOutputsThroughTheFilter) {
    // Info by default and debug for vondrik_core::run_manager only, so the routes debug event is
    // dropped and the run_manager one is kept.
    install("info,vondrik_core::run_manager=debug", false);
    const std::string user = "bob\x1b[2J";
    info("vondrik_server", "Vondrik Server starting", {{"addr", display("127.0.0.1:5120")}});
    debug("vondrik_server::routes", "started processing request");  // filtered out
    debug("vondrik_core::run_manager", "transition", {{"run_id", "run_1"}});
    warn("vondrik_server::routes", "login failed", {{"username", user}});
    const Span span("request", {{"method", display("GET")}});
    event(Level::Error, "vondrik_server::error", "internal error", {{"context", "x"}}, &span);

    // The console leaves the target out, and the file line shows it after any span; escaping is
    // the same in both.
    EXPECT_EQ(without_times(console()),
              " INFO Vondrik Server starting addr=127.0.0.1:5120\n"
              "DEBUG transition run_id=\"run_1\"\n"
              " WARN login failed username=\"bob\\u{1b}[2J\"\n"
              "ERROR request{method=GET}: internal error context=\"x\"\n");
    EXPECT_EQ(without_times(file()),
              " INFO vondrik_server: Vondrik Server starting addr=127.0.0.1:5120\n"
              "DEBUG vondrik_core::run_manager: transition run_id=\"run_1\"\n"
              " WARN vondrik_server::routes: login failed username=\"bob\\u{1b}[2J\"\n"
              "ERROR request{method=GET}: vondrik_server::error: internal error context=\"x\"\n");
}

TEST_F(GlobalLogger, ConsoleColourIsAnOption) {
    install("info", true);
    info("t", "hello");
    EXPECT_NE(console().find("\x1b["), std::string::npos);
    // Colour applies to the console alone, so the file holds no escape byte even when colour is
    // on.
    EXPECT_EQ(file().find('\x1b'), std::string::npos);
}

TEST(LogInit, LogDirectoryThatIsAFileIsFatal) {
    char tmpl[] = "/tmp/vondrik-logfile-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // A regular file where the directory should be must make init_logging fail with an error about
    // creating the directory.
    auto guard = init_logging(tmpl);
    ASSERT_FALSE(guard.has_value());
    EXPECT_TRUE(guard.error().starts_with("failed to create log directory")) << guard.error();
    fs::remove(tmpl);
}

TEST(LogInit, InstallsOnceWithFilterFromEnvironmentAndNoColor) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "x" / "y" / "logs";
    // Even with a filter that cannot be parsed, init succeeds; the expected output keeps info and
    // hides debug. NO_COLOR keeps escape codes out of stdout.
    setenv("VONDRIK_LOG", "not a filter!", 1);
    setenv("NO_COLOR", "1", 1);
    // The global is cleared first, because the second init below shows that init_logging refuses
    // to install over an existing logger.
    Logger* previous = replace_global_for_testing(nullptr);
    ::testing::internal::CaptureStdout();
    {
        auto guard = init_logging(dir);
        ASSERT_TRUE(guard.has_value()) << guard.error();
        info("vondrik_server", "Press Ctrl+C to stop");
        debug("vondrik_server", "hidden");
        // While a logger is installed, a second init fails with this message.
        auto again = init_logging(dir);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "failed to set global default subscriber");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // What comes back is the logger init_logging installed, and the test deletes it here.
    delete replace_global_for_testing(previous);
    unsetenv("VONDRIK_LOG");
    unsetenv("NO_COLOR");
    EXPECT_EQ(without_times(out), " INFO Press Ctrl+C to stop\n");
    EXPECT_EQ(without_times(read_file(dir / daily_file_name("vondrik-server.log", system_clock::now()))),
              " INFO vondrik_server: Press Ctrl+C to stop\n");
}

}  // namespace
}  // namespace vondrik::log
