#pragma once

// The blocking file work of media uploads and downloads. Every function here may block on the
// disk: call it through the blocking pool, never on an I/O thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace vondrik {

// An I/O error as it is logged: "No such file or directory (os error 2)".
std::string io_error_diagnostic(const std::error_code& ec);

// The directory and every missing ancestor; an existing directory is fine.
std::expected<void, std::error_code> create_media_dir(const std::filesystem::path& dir);

// The longest file name (bytes of the last component) write_file_replacing can write: its
// temporary twin, "." + name + ".tmp-" + up to 16 hex digits, must fit the 255 bytes a file
// system allows.
inline constexpr std::size_t kMaxReplacedFileNameBytes = 255 - 22;

// Writes `bytes` to a temporary file next to `path`, then renames it over `path`: readers see
// the old file or the new one, never a half-written one.
std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes);

// A file written in place as write_file_replacing does, with what it replaced kept aside (a
// second link to the old file) until keep(): destroyed without it, the old file is put back, or
// the new one removed when there was none. Move-only.
class TentativeFile {
public:
    static std::expected<TentativeFile, std::error_code> write(const std::filesystem::path& path,
                                                               std::span<const std::uint8_t> bytes);
    TentativeFile(TentativeFile&& other) noexcept;
    TentativeFile& operator=(TentativeFile&&) = delete;
    TentativeFile(const TentativeFile&) = delete;
    TentativeFile& operator=(const TentativeFile&) = delete;
    ~TentativeFile();

    void keep();

private:
    TentativeFile(std::filesystem::path path, std::filesystem::path replaced);

    std::filesystem::path path_;      // empty once kept or moved from, or when it cannot be undone
    std::filesystem::path replaced_;  // the old file's second link; empty when there was none
};

// A regular file open for reading, closed on destruction. Move-only.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // Opens `path` if it names a regular file (symbolic links followed); anything else
    // (directory, device, pipe) fails without blocking.
    static std::expected<ReadOnlyFile, std::error_code> open(const std::filesystem::path& path);

    std::uint64_t size() const { return size_; }

    // Up to `max` bytes from `offset`; empty at the end of the file.
    std::expected<std::string, std::error_code> read_at(std::uint64_t offset, std::size_t max) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace vondrik
