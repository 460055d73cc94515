/*
 * Does the blocking file work of media: replacing a file through a hidden temporary sibling
 * renamed over it, writing one tentatively with the old file kept under a second link until keep()
 * or destruction, and reading regular files at offsets. twin_of names both the temporary and the
 * kept-aside link, so a tentative write makes two siblings of the target. Failures come back as
 * error codes taken from errno, formatted for logs by io_error_diagnostic.
 */
#include "server/media/media_files.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vondrik {

namespace {

// Must run right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string io_error_diagnostic(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<void, std::error_code> create_media_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

namespace {

// A hidden sibling named from the file, the kind and a random 64-bit hex value: "x.png" with "tmp"
// gives ".x.png.tmp-" plus the digits.
std::filesystem::path twin_of(const std::filesystem::path& path, std::string_view kind) {
    auto twin = path;
    twin.replace_filename("." + path.filename().string() + "." + std::string(kind) + "-" + to_hex(secure_random_u64()));
    return twin;
}

}  // namespace

std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes) {
    const auto tmp = twin_of(path, "tmp");
    // O_EXCL makes an existing file of that name fail the open instead of being overwritten.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code failure;
    std::size_t done = 0;
    // write may take fewer bytes than asked; the loop resumes from `done`, retrying calls a signal
    // interrupted.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = last_error();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed even after a failed write; its error counts only when the writes succeeded, keeping
    // the first failure.
    if (::close(fd) != 0 && !failure) failure = last_error();
    // Skipped after any failure, so a partial file never takes the target's name.
    if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) failure = last_error();
    if (failure) {
        ::unlink(tmp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

TentativeFile::TentativeFile(std::filesystem::path path, std::filesystem::path replaced)
    : path_(std::move(path)), replaced_(std::move(replaced)) {}

// The source is left with empty paths, so its destructor undoes nothing.
TentativeFile::TentativeFile(TentativeFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), replaced_(std::exchange(other.replaced_, {})) {}

std::expected<TentativeFile, std::error_code> TentativeFile::write(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> bytes) {
    // The same kind of twin name as the temporary file's, so it fits wherever that one does.
    auto replaced = twin_of(path, "old");
    bool undoable = true;
    // `undoable` turns false only when linking fails for a reason other than a missing file; path_
    // then stays empty and destruction leaves the new file.
    if (::link(path.c_str(), replaced.c_str()) != 0) {
        // No old file: undone by removing the new one. One that cannot be linked (a file system
        // without hard links) is replaced for good, as a plain write would.
        undoable = errno == ENOENT;
        replaced.clear();
    }
    if (auto written = write_file_replacing(path, bytes); !written) {
        // No rename happened, so the old file still has its own name; only the second link goes.
        if (!replaced.empty()) ::unlink(replaced.c_str());
        return std::unexpected(written.error());
    }
    // With no old file, destruction unlinks the new one; with one, it renames the kept link back
    // over it.
    return TentativeFile(undoable ? path : std::filesystem::path(), std::move(replaced));
}

// Emptied paths make the destructor do nothing.
void TentativeFile::keep() {
    if (!replaced_.empty()) ::unlink(replaced_.c_str());
    path_.clear();
    replaced_.clear();
}

TentativeFile::~TentativeFile() {
    if (path_.empty()) return;
    // Failures here are ignored: a destructor cannot report them.
    if (replaced_.empty()) {
        ::unlink(path_.c_str());
    } else {
        ::rename(replaced_.c_str(), path_.c_str());
    }
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Self-assignment is skipped, since closing fd_ first would close the descriptor being kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a named pipe from stalling the open; it changes nothing for regular files.
    ReadOnlyFile file;
    file.fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd_ < 0) return std::unexpected(last_error());
    struct stat st {};
    // Early returns leave `file` to its destructor, which closes the descriptor.
    if (::fstat(file.fd_, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The size as of the open; later growth or truncation is not seen.
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::expected<std::string, std::error_code> ReadOnlyFile::read_at(std::uint64_t offset, std::size_t max) const {
    std::string out(max, '\0');
    for (;;) {
        // One pread per call, which may return fewer than `max` bytes before the end; only an
        // interrupted call is retried. pread leaves the descriptor's offset alone, so reads at
        // different offsets do not disturb one another.
        const ssize_t n = ::pread(fd_, out.data(), max, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

}  // namespace vondrik
