#pragma once

// The process's log events read line by line as they are written, through a pipe: a test waits
// for the line that says another thread got somewhere (a writer waiting for a lock), with no
// other way to see it.

#include "core/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vondrik::testing {

class LogPipe {
public:
    LogPipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe(fds), 0);
        read_ = ::fdopen(fds[0], "r");
        write_ = ::fdopen(fds[1], "w");
        logger_ = std::make_unique<log::Logger>(
            log::LoggerOptions{.filter = *log::LevelFilter::parse("info"), .console = write_});
        previous_ = log::replace_global_for_testing(logger_.get());
    }
    ~LogPipe() {
        stop();
        std::fclose(read_);
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    // Reads lines until one holds one of `texts`, and answers that text; empty when the log
    // ends first (stop()). A test names what it waits for and what would come instead.
    std::string_view wait_for(std::initializer_list<std::string_view> texts) {
        for (std::string line; next_line(line);) {
            for (std::string_view text : texts) {
                if (line.find(text) != std::string::npos) return text;
            }
        }
        return {};
    }

    // Ends logging here; the lines not read yet. Every thread that logs must have ended.
    std::vector<std::string> rest() {
        stop();
        std::vector<std::string> lines;
        for (std::string line; next_line(line);) lines.push_back(line);
        return lines;
    }

private:
    void stop() {
        if (write_ == nullptr) return;
        log::replace_global_for_testing(previous_);
        std::fclose(write_);
        write_ = nullptr;
    }
    bool next_line(std::string& line) {
        line.clear();
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, read_) != nullptr) {
            line += buffer;
            if (line.ends_with('\n')) return true;
        }
        return !line.empty();
    }

    std::FILE* read_ = nullptr;
    std::FILE* write_ = nullptr;
    std::unique_ptr<log::Logger> logger_;
    log::Logger* previous_ = nullptr;
};

}  // namespace vondrik::testing
