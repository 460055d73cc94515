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

std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes) {
    auto tmp = path;
    tmp.replace_filename("." + path.filename().string() + ".tmp-" + to_hex(secure_random_u64()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code failure;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = last_error();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !failure) failure = last_error();
    if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) failure = last_error();
    if (failure) {
        ::unlink(tmp.c_str());
        return std::unexpected(failure);
    }
    return {};
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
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
    if (::fstat(file.fd_, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::expected<std::string, std::error_code> ReadOnlyFile::read_at(std::uint64_t offset, std::size_t max) const {
    std::string out(max, '\0');
    for (;;) {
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
