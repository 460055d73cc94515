#pragma once

// A full disk for the test process: no file may grow past the limit while it stands (writes
// fail with EFBIG, SIGXFSZ being ignored meanwhile), until lift(), as when space returns. Pipes
// and sockets are not files: logs read through a pipe still flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sys/resource.h>

namespace vondrik::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        lift();
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    void lift() {
        if (lifted_) return;
        lifted_ = true;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before_), 0);
    }

    // A limit `room` bytes above the largest file below `dir`: what is there now may still be
    // rewritten, nothing may grow much.
    static rlim_t above_files_in(const std::filesystem::path& dir, rlim_t room) {
        std::uintmax_t largest = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
        }
        return static_cast<rlim_t>(largest) + room;
    }

private:
    rlimit before_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool lifted_ = false;
};

}  // namespace vondrik::testing
