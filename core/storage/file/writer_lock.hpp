#pragma once

// The one writer lock of a data directory: an exclusive flock on "_write.lock" in the root. The
// lock file is opened afresh for every acquisition, so it excludes other threads of this process
// as well as other processes (a server and training scripts sharing one directory), and it is
// released explicitly, so a child forked while it was held does not keep it.

#include "core/storage/storage_error.hpp"

#include <filesystem>

namespace vondrik::file_store {

class WriterLock {
public:
    // Blocks until the lock is held.
    static StorageResult<WriterLock> acquire(const std::filesystem::path& root);
    // Stands for a lock this thread already holds (its open write group): releases nothing.
    static WriterLock held_by_thread() { return WriterLock(-1); }

    WriterLock(WriterLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WriterLock& operator=(WriterLock&&) = delete;
    WriterLock(const WriterLock&) = delete;
    ~WriterLock();

private:
    explicit WriterLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vondrik::file_store
