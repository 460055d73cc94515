#include "core/storage/sqlite/database_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vondrik::sqlite {

void create_private_database_file(const ConnectionSettings& settings) {
    if (!settings.creatable_file) return;
    // O_EXCL: an existing file (or a link in its place) is never touched. The mode is given at
    // creation rather than through the umask, which is process-wide while other threads run.
    const int fd = ::open(settings.creatable_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace vondrik::sqlite
