/*
 * Reads whole files with raw open and read, retrying any read that a signal interrupts, and
 * returns errno values in the generic category. read_sysfs builds on read_file: it refuses content
 * that is not UTF-8 and trims white space.
 */
#include "core/hardware/sysfs.hpp"

#include "core/text/unicode.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vondrik::system_monitor {
namespace {

bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = text::decode_utf8(text, pos);
        // A replacement character one byte long marks a byte that could not be decoded. A real
        // U+FFFD in the text is three bytes long and passes.
        if (c.cp == text::kReplacementChar && c.len == 1) return false;
        pos += c.len;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from passing into processes the program starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is captured before close, which may overwrite it.
            const std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::expected<std::string, std::error_code> read_sysfs(const std::filesystem::path& path) {
    auto content = read_file(path);
    // A read failure is passed on unchanged, so the caller sees the original errno.
    if (!content) return content;
    if (!is_utf8(*content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return std::string(text::trim_white_space(*content));
}

}  // namespace vondrik::system_monitor
