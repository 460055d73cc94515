#include "core/storage/file/writer_lock.hpp"

#include "core/storage/file/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vondrik::file_store {

StorageResult<WriterLock> WriterLock::acquire(const std::filesystem::path& root) {
    const auto path = root / "_write.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return storage_failure(io_error(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int failure = errno;
        ::close(fd);
        return storage_failure(io_error(failure));
    }
    return WriterLock(fd);
}

WriterLock::~WriterLock() {
    if (fd_ < 0) return;
    // Unlocked explicitly: a child forked while the lock was held shares its descriptor, and
    // closing ours alone would leave the lock held until that child exits.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace vondrik::file_store
