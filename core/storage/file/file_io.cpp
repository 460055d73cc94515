/*
 * POSIX file access for the file store, turning errno into StorageError through io_error, which
 * marks running out of space and lost write access apart from other I/O failures. Reads, listings
 * and stamps treat a missing path as an empty result rather than an error. Files are replaced in
 * two steps: prepare_atomic writes, fsyncs and stamps a sibling ending in ".tmp", then
 * publish_atomic renames it over the target or discard_prepared removes it, and write_atomic runs
 * both. An OpenFile keeps a descriptor and the stamp taken at open, and later reads stop at that
 * stamped size.
 */
#include "core/storage/file/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace vondrik::file_store {

namespace {

// ENOTDIR counts as absent too: when a component of the path is a plain file, nothing can exist
// below it.
bool means_absent(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is reported.
    bool close() {
        // The member is cleared before ::close, so the destructor never closes the same number a
        // second time, even when close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes can be partial, so the loop drops what was written and sends the rest. An interrupted
// write is retried without loss.
std::optional<StorageError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<StorageError> sync_directory(const fs::path& dir) {
    // An empty path, which is what parent_path gives for a bare file name, means the current
    // directory. Syncing the directory makes a rename inside it durable, not just the file's data.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return io_error(errno);
    if (::fsync(fd.get()) != 0) return io_error(errno);
    return std::nullopt;
}

FileStamp stamp_of(const struct stat& info) {
    // Device and inode tell a replaced file from the old one even at equal size. mtime is folded
    // into nanoseconds, so 3 s and 25 ns become 3000000025.
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Calls visit(name, d_type) for every entry but "." and "..", in listing order.
template <typename Visit>
StorageResult<bool> for_each_entry(const fs::path& dir, Visit&& visit) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (means_absent(errno)) return false;
        return storage_failure(io_error(errno));
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            const int failure = errno;
            ::closedir(d);
            if (failure != 0) return storage_failure(io_error(failure));
            return true;
        }
        if (is_dot(entry->d_name)) continue;
        if (auto failed = visit(entry->d_name, entry->d_type)) {
            ::closedir(d);
            return storage_failure(std::move(*failed));
        }
    }
}

}  // namespace

namespace {

// The disk or the rights on it, not what was asked: the same call may pass once space or rights
// return.
bool means_unwritable(int error_number) {
    // EIO and exhaustion of memory or descriptors are included alongside the space and permission
    // codes. Any code not listed leaves the error unmarked.
    switch (error_number) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EIO:
        case EROFS:
        case EACCES:
        case EPERM:
        case ENOMEM:
        case EMFILE:
        case ENFILE: return true;
        default: return false;
    }
}

bool means_no_space(int error_number) { return error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG; }

StorageError marked(StorageError error, int error_number) {
    // Checked first because these codes are also in means_unwritable: here ENOSPC gets only the
    // no-space mark, and EACCES only the unwritable one.
    if (means_no_space(error_number)) return std::move(error).no_space();
    if (means_unwritable(error_number)) return std::move(error).unwritable();
    return error;
}

}  // namespace

StorageError io_error(int error_number) { return marked(StorageError::io(std::strerror(error_number)), error_number); }

StorageResult<std::optional<std::string>> read_file(const fs::path& path, FileStamp* stamp) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (means_absent(errno)) return std::nullopt;
        return storage_failure(io_error(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return storage_failure(io_error(errno));
    if (S_ISDIR(info.st_mode)) return storage_failure(io_error(EISDIR));
    // The stamp comes from fstat on the descriptor being read, so it describes the file actually
    // read even if the path is replaced meanwhile. Its size is from before the read.
    if (stamp) *stamp = stamp_of(info);
    // One spare byte lets the read that meets the end run without growing the buffer.
    std::string bytes;
    // A 10-byte file gets capacity 11. The read stops at 10 on end of file, and filled below
    // capacity ends the loop with a 10-byte string. A negative size counts as 0.
    std::size_t capacity = (info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0) + 1;
    std::size_t filled = 0;
    std::optional<StorageError> failed;
    for (;;) {
        // resize_and_overwrite keeps the bytes already filled when the buffer grows, so each pass
        // continues at filled. Its own size argument is unused; capacity is used instead.
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
            while (filled < capacity) {
                const ssize_t n = ::read(fd.get(), data + filled, capacity - filled);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed = io_error(errno);
                    break;
                }
                if (n == 0) break;
                filled += static_cast<std::size_t>(n);
            }
            return filled;
        });
        if (failed) return storage_failure(std::move(*failed));
        if (filled < capacity) break;
        // A file that grew from 10 to 15 bytes fills all 11 first. Capacity 22 then takes the
        // other 4, and filled at 15 ends the loop.
        capacity *= 2;  // the file grew meanwhile
    }
    return bytes;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken, and the source is
        // left at -1 so its destructor closes nothing. Moving onto itself changes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        stamp_ = other.stamp_;
        other.fd_ = -1;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

StorageResult<std::optional<OpenFile>> open_file(const fs::path& path) {
    // The descriptor stays raw until OpenFile owns it, so the fstat failure path closes it by
    // hand, saving errno first because close may change it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (means_absent(errno)) return std::nullopt;
        return storage_failure(io_error(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int failure = errno;
        ::close(fd);
        return storage_failure(io_error(failure));
    }
    OpenFile file(fd, stamp_of(info));
    if (S_ISDIR(info.st_mode)) return storage_failure(io_error(EISDIR));
    return std::optional<OpenFile>(std::move(file));
}

StorageResult<std::string> read_open(const OpenFile& file, std::size_t offset) {
    // Reads from offset to the size stamped at open: bytes appended later are not read, and an
    // offset at or past that size gives an empty string.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(file.stamp().size, 0));
    std::string bytes;
    if (offset >= size) return bytes;
    std::optional<StorageError> failed;
    bytes.resize_and_overwrite(size - offset, [&](char* data, std::size_t n) -> std::size_t {
        auto filled = read_open_into(file, offset, data, n);
        if (filled) return *filled;
        failed = std::move(filled.error());
        return 0;
    });
    if (failed) return storage_failure(std::move(*failed));
    return bytes;
}

StorageResult<std::size_t> read_open_into(const OpenFile& file, std::size_t offset, char* out, std::size_t length) {
    // A request past the stamped size is cut to it: with size 100, offset 90 and length 50, at
    // most 10 bytes are read. pread leaves the descriptor's position alone, so a read does not
    // depend on the reads before it.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(file.stamp().size, 0));
    if (offset >= size) return 0;
    const std::size_t n = std::min(length, size - offset);
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::pread(file.fd(), out + filled, n - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return storage_failure(io_error(errno));
        }
        // End of file before n means the file shrank after it was stamped. The shorter count is
        // returned, not an error.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

namespace {

// The first bytes of one file into another, inside the kernel where it can.
std::optional<StorageError> copy_prefix(int from, int to, std::size_t bytes) {
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < bytes) {
        // copy_file_range advances offset itself and writes at the destination's own position,
        // which moves on past the copied bytes.
        const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, bytes - static_cast<std::size_t>(offset), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // Any other error is final. The four listed codes, and a return of 0, fall through to the
        // buffered copy.
        if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return io_error(errno);
        // No kernel copy here (or the file ended early): through a buffer.
        std::string buffer(std::size_t{1} << 16, '\0');
        while (static_cast<std::size_t>(offset) < bytes) {
            const std::size_t want = std::min(buffer.size(), bytes - static_cast<std::size_t>(offset));
            const ssize_t got = ::pread(from, buffer.data(), want, offset);
            if (got < 0) {
                if (errno == EINTR) continue;
                return io_error(errno);
            }
            // The buffered copy resumes at offset, past whatever the kernel already copied.
            // Reaching end of file before the whole prefix is copied is an error.
            if (got == 0) return StorageError::io("file shrank while it was copied");
            if (auto failed = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return failed;
            offset += got;
        }
    }
    return std::nullopt;
}

}  // namespace

StorageResult<PreparedFile> prepare_atomic(const fs::path& path, std::string_view bytes, FileMode mode,
                                           const OpenFile* prefix_from, std::size_t prefix) {
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto made = make_directories(dir); !made) return storage_failure(made.error());
    }
    PreparedFile prepared{path, path, {}};
    // The temporary is the full file name plus ".tmp" in the same directory, so "d/runs.json"
    // becomes "d/runs.json.tmp".
    prepared.temporary += ".tmp";
    // 0666 is narrowed by the process umask at creation. Secret files get owner-only access.
    const mode_t bits = mode == FileMode::Secret ? 0600 : 0666;
    Fd fd(::open(prepared.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
    if (fd.get() < 0) return storage_failure(io_error(errno));
    // A temporary file that could not be written whole goes at once: on a full disk it holds
    // what space was left.
    auto failed = [&](StorageError error) -> StorageResult<PreparedFile> {
        ::unlink(prepared.temporary.c_str());
        return storage_failure(std::move(error));
    };
    // A leftover temporary file keeps its old bits through O_TRUNC.
    if (mode == FileMode::Secret && ::fchmod(fd.get(), bits) != 0) return failed(io_error(errno));
    // The result is the first prefix bytes of prefix_from followed by bytes: the copy leaves the
    // file position at prefix, where write_all continues.
    if (prefix_from && prefix > 0) {
        if (auto copy_failed = copy_prefix(prefix_from->fd(), fd.get(), prefix)) return failed(std::move(*copy_failed));
    }
    if (auto write_failed = write_all(fd.get(), bytes)) return failed(std::move(*write_failed));
    // The data reaches the disk before the stamp is taken and before any rename can expose the
    // file.
    if (::fsync(fd.get()) != 0) return failed(io_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed(io_error(errno));
    // The stamp describes the temporary's inode, which the rename keeps, so it stays valid for the
    // published path.
    prepared.stamp = stamp_of(info);
    if (!fd.close()) return failed(io_error(errno));
    return prepared;
}

StorageResult<void> publish_atomic(const PreparedFile& prepared, bool sync_directory) {
    // rename replaces path in one step, so readers see either the old file or the whole new one.
    if (::rename(prepared.temporary.c_str(), prepared.path.c_str()) != 0) return storage_failure(io_error(errno));
    if (sync_directory) return sync_dir(prepared.path.parent_path());
    return {};
}

StorageResult<void> sync_dir(const fs::path& dir) {
    if (auto failed = sync_directory(dir)) return storage_failure(std::move(*failed));
    return {};
}

// A failed unlink is ignored. It leaves a stray temporary, which the next prepare for the same
// path truncates.
void discard_prepared(const PreparedFile& prepared) { ::unlink(prepared.temporary.c_str()); }

StorageResult<void> write_atomic(const fs::path& path, std::string_view bytes, FileMode mode, FileStamp* stamp) {
    auto prepared = prepare_atomic(path, bytes, mode);
    if (!prepared) return storage_failure(prepared.error());
    if (auto published = publish_atomic(*prepared); !published) {
        // Not renamed: the temporary file goes too. Renamed but not synced: the new content stands.
        if (::access(prepared->temporary.c_str(), F_OK) == 0) discard_prepared(*prepared);
        return published;
    }
    if (stamp) *stamp = prepared->stamp;
    return {};
}

StorageResult<std::optional<std::vector<std::string>>> list_json_files(const fs::path& dir) {
    std::vector<std::string> names;
    // Returns names only, in listing order and unsorted. Only the suffix is checked, so an entry
    // of any type ending in ".json" is listed.
    auto listed = for_each_entry(dir, [&](const char* name, unsigned char) -> std::optional<StorageError> {
        std::string_view text(name);
        if (text.ends_with(".json")) names.emplace_back(text);
        return std::nullopt;
    });
    if (!listed) return storage_failure(listed.error());
    if (!*listed) return std::nullopt;
    return names;
}

StorageResult<std::optional<std::vector<std::string>>> list_directories(const fs::path& dir) {
    std::vector<std::string> names;
    auto listed = for_each_entry(dir, [&](const char* name, unsigned char type) -> std::optional<StorageError> {
        // d_type is trusted when it says directory. Links, and entries of unknown type, are
        // resolved with stat, which follows links, so a link to a directory is listed and an entry
        // whose stat fails is skipped.
        if (type == DT_DIR) {
            names.emplace_back(name);
        } else if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat info {};
            if (::stat((dir / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.emplace_back(name);
        }
        return std::nullopt;
    });
    if (!listed) return storage_failure(listed.error());
    if (!*listed) return std::nullopt;
    return names;
}

StorageResult<std::optional<DirStamp>> stamp_directory(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        if (means_absent(errno)) return std::nullopt;
        return storage_failure(io_error(errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    return DirStamp{stamp_of(info), static_cast<std::uint64_t>(info.st_nlink)};
}

StorageResult<bool> path_exists(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    if (means_absent(errno)) return false;
    return storage_failure(io_error(errno));
}

StorageResult<void> remove_below(const fs::path& root, const fs::path& relative) {
    bool below = false;
    // Every component must be a plain name: "runs/a1" passes, while "/runs", "../x", "a/./b" and
    // "a/" are refused before anything is removed.
    for (const auto& part : relative) {
        const auto text = part.native();
        if (text.empty() || text == "." || text == ".." || relative.is_absolute()) {
            return storage_failure(StorageError::invalid_operation("refusing to remove a path outside the data directory"));
        }
        below = true;
    }
    // An empty relative path has no components and would name the root itself.
    if (!below) return storage_failure(StorageError::invalid_operation("refusing to remove the data directory"));
    std::error_code error;
    fs::remove_all(root / relative, error);
    if (error && !means_absent(error.value())) return storage_failure(marked(StorageError::io(error.message()), error.value()));
    return {};
}

StorageResult<bool> remove_tree(const fs::path& dir, std::stop_token stop, std::string_view last) {
    // The listing is finished and closed before anything is removed, so no removal happens while
    // the directory stream is open.
    std::vector<std::pair<std::string, unsigned char>> entries;
    auto listed = for_each_entry(dir, [&](const char* name, unsigned char type) -> std::optional<StorageError> {
        entries.emplace_back(name, type);
        return std::nullopt;
    });
    if (!listed) return storage_failure(listed.error());
    if (!*listed) return true;  // gone already
    // The entry kept for last goes at the end of the list.
    std::stable_partition(entries.begin(), entries.end(), [&](const auto& e) { return last.empty() || e.first != last; });
    for (const auto& [name, type] : entries) {
        // A stop request returns false with the tree partly removed.
        if (stop.stop_requested()) return false;
        const fs::path path = dir / name;
        if (type != DT_DIR) {
            if (::unlink(path.c_str()) == 0 || means_absent(errno)) continue;
            // unlink on a directory fails with EISDIR or EPERM depending on the system, and only
            // then is lstat asked. lstat does not follow links, so only a real directory goes on
            // to the recursive removal below.
            if (errno != EISDIR && errno != EPERM) return storage_failure(io_error(errno));
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) {
                if (means_absent(errno)) continue;
                return storage_failure(io_error(errno));
            }
            if (!S_ISDIR(info.st_mode)) return storage_failure(io_error(EPERM));
        }
        // Subdirectories are emptied recursively without a last entry. A failure or stop inside
        // one ends this level with the same result.
        auto removed = remove_tree(path, stop);
        if (!removed || !*removed) return removed;
    }
    if (::rmdir(dir.c_str()) != 0 && !means_absent(errno)) return storage_failure(io_error(errno));
    return true;
}

StorageResult<void> make_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return storage_failure(marked(StorageError::io(error.message()), error.value()));
    return {};
}

}  // namespace vondrik::file_store
