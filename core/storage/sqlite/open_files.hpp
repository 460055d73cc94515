#pragma once

// Every database file this process opens through SQLite, and which process opened it. SQLite
// keeps one record per open file, holding the locks it believes the process has; a forked child
// inherits those records but neither the locks nor the parent's threads. A connection the child
// opened to such a file would read without a real lock, or wait for ever on a lock that nobody in
// the child holds, so the child is refused the file before SQLite looks at it.
//
// The first open in a process also resets SQLite's random generator, and the draw that seeds it
// again takes the library's main mutex inside its random-number mutex: the order the fork guard
// must never meet. Opening here seeds it at once, while no fork can begin.

#include "core/storage/sqlite/database_url.hpp"

#include <optional>
#include <sqlite3.h>
#include <sys/types.h>

namespace vondrik::sqlite {

// Counts one connection to a file on disk for as long as it lives; release it only once the
// connection is closed.
class FileClaim {
public:
    struct FileId {
        dev_t device;
        ino_t inode;
        auto operator<=>(const FileId&) const = default;
    };

    FileClaim() = default;  // no file: an in-memory database
    explicit FileClaim(FileId id) : id_(id) {}
    FileClaim(FileClaim&& other) noexcept : id_(other.id_) { other.id_.reset(); }
    FileClaim& operator=(FileClaim&&) = delete;
    FileClaim(const FileClaim&) = delete;
    ~FileClaim();

private:
    std::optional<FileId> id_;
};

struct OpenedDatabase {
    sqlite3* db;
    FileClaim claim;
};

// sqlite3_open_v2 of the settings, with the handle's extended result codes on. A Database error
// when it fails, or, in a forked child, when the file was open in a parent at the fork.
StorageResult<OpenedDatabase> open_database(const ConnectionSettings& settings);

}  // namespace vondrik::sqlite
