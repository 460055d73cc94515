#pragma once

// The file protocol: whole-file reads where only a missing file means absent, replacement by a
// synced temporary file and a rename, directory listings and removals. Blocking calls.

#include "core/storage/storage_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

namespace vondrik::file_store {

namespace fs = std::filesystem;

// Secret files (users, API tokens, shares) are readable by their owner alone.
enum class FileMode { Shared, Secret };

StorageError io_error(int error_number);

// Keeps the first failure of a sequence of steps that are all tried.
inline void keep_first(std::optional<StorageError>& first, const StorageResult<void>& step) {
    if (!step && !first) first = step.error();
}

// Which version of a file is on disk. Every replacement brings a new inode (the temporary
// file's), so a stamp taken when the file was written still matches only while nobody has
// replaced or changed it since.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Which version of a directory's entries is on disk: adding, removing or renaming an entry
// changes its modification time and, for a subdirectory, its link count (its size on file
// systems that count no links), so a stamp matches only while its entries are as they were.
struct DirStamp {
    FileStamp stamp;
    std::uint64_t links = 0;
    bool operator==(const DirStamp&) const = default;
};

// The directory's stamp (symbolic links followed); absent when it does not exist or is no
// directory.
StorageResult<std::optional<DirStamp>> stamp_directory(const fs::path& dir);

// The whole file, or absent when it (or a directory on its way) does not exist. Every other
// failure is Io, so a transient error never reads as an empty collection. With stamp, also the
// version that was read.
StorageResult<std::optional<std::string>> read_file(const fs::path& path, FileStamp* stamp = nullptr);

// A file held open for reading, with the version it had when it was opened.
class OpenFile {
public:
    OpenFile(int fd, const FileStamp& stamp) : fd_(fd), stamp_(stamp) {}
    OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), stamp_(other.stamp_) { other.fd_ = -1; }
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    const FileStamp& stamp() const { return stamp_; }

private:
    int fd_;
    FileStamp stamp_;
};

// Absent when the file (or a directory on its way) does not exist; a directory is Io.
StorageResult<std::optional<OpenFile>> open_file(const fs::path& path);
// The bytes of the open file from offset to its end as it was stamped.
StorageResult<std::string> read_open(const OpenFile& file, std::size_t offset = 0);
// Up to `length` bytes of the open file from offset, no further than its end as it was stamped,
// into `out`; how many were read (fewer only at that end, or where the file ends sooner).
StorageResult<std::size_t> read_open_into(const OpenFile& file, std::size_t offset, char* out, std::size_t length);

// A file replacement in two halves, so that a group of files can be written first and then
// all put in place: prepare_atomic creates the parent directories and writes and syncs
// <path>.tmp; publish_atomic renames it over the target and syncs the directory.
struct PreparedFile {
    fs::path path;
    fs::path temporary;
    FileStamp stamp;  // of the file as it will stand once published
};
// With prefix_from, the new file begins with the first prefix bytes of that file (copied inside
// the kernel), followed by bytes.
StorageResult<PreparedFile> prepare_atomic(const fs::path& path, std::string_view bytes, FileMode mode = FileMode::Shared,
                                           const OpenFile* prefix_from = nullptr, std::size_t prefix = 0);
StorageResult<void> publish_atomic(const PreparedFile& prepared, bool sync_directory = true);
// Syncs a directory, making the renames done in it durable.
StorageResult<void> sync_dir(const fs::path& dir);
// Removes a prepared file that will not be published.
void discard_prepared(const PreparedFile& prepared);

// Replaces the file: parent directories created, bytes written to <path>.tmp and synced, renamed
// over the target, directory synced. A reader sees the old or the new content, never a mix.
StorageResult<void> write_atomic(const fs::path& path, std::string_view bytes, FileMode mode = FileMode::Shared,
                                 FileStamp* stamp = nullptr);

// The entry names of a directory that end in ".json", in listing order; absent when the
// directory does not exist.
StorageResult<std::optional<std::vector<std::string>>> list_json_files(const fs::path& dir);

// The subdirectory names of a directory, in listing order (symbolic links followed); absent
// when the directory does not exist.
StorageResult<std::optional<std::vector<std::string>>> list_directories(const fs::path& dir);

// Whether a file exists; failures other than absence are Io.
StorageResult<bool> path_exists(const fs::path& path);

// Removes the file or tree at root/relative. Refuses (InvalidOperation) anything that is not
// strictly below the root; an absent path is fine.
StorageResult<void> remove_below(const fs::path& root, const fs::path& relative);

// Removes the tree at `dir` entry by entry, depth first, the entry named `last` right below it
// after all others, then `dir` itself; symbolic links are removed, never followed, and an entry
// gone meanwhile is fine. False once `stop` is requested between two entries: the rest stays.
StorageResult<bool> remove_tree(const fs::path& dir, std::stop_token stop = {}, std::string_view last = {});

// Creates the directory and its missing parents.
StorageResult<void> make_directories(const fs::path& dir);

}  // namespace vondrik::file_store
