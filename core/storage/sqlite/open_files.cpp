#include "core/storage/sqlite/open_files.hpp"

#include "core/storage/sqlite/fork_guard.hpp"
#include "core/storage/sqlite/statement.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vondrik::sqlite {
namespace {

struct Opener {
    pid_t pid;
    std::size_t connections;
};

struct Registry {
    std::mutex mutex;
    std::map<FileClaim::FileId, Opener> files;
    pid_t seeded = 0;  // the process whose random generator was seeded after its first open
};

// Never destroyed: connections may still close while the process exits.
Registry& registry() {
    static auto* registry = new Registry;
    return *registry;
}

void lock_registry() { registry().mutex.lock(); }
void unlock_registry() { registry().mutex.unlock(); }

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_fork_guard();
        // Registered after the guard, so taken before the library's mutexes at a fork: an open
        // holds this lock while SQLite takes its own.
        (void)pthread_atfork(lock_registry, unlock_registry, unlock_registry);
    });
}

std::optional<FileClaim::FileId> file_id(const std::optional<std::string>& path) {
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
    return FileClaim::FileId{st.st_dev, st.st_ino};
}

StorageError open_in_parent(const std::string& path) {
    return StorageError::database(fmt::format(
        "the database {} was open in the parent process when this process forked, and a forked child cannot "
        "use it: start the child with the \"spawn\" method, use another database file, or send to the server",
        path));
}

}  // namespace

FileClaim::~FileClaim() {
    if (!id_) return;
    auto& files = registry();
    std::lock_guard lock(files.mutex);
    auto it = files.files.find(*id_);
    // The parent's count, carried into a forked child, is the parent's to lower.
    if (it == files.files.end() || it->second.pid != ::getpid()) return;
    if (--it->second.connections == 0) files.files.erase(it);
}

StorageResult<OpenedDatabase> open_database(const ConnectionSettings& settings) {
    install_once();
    auto& files = registry();
    std::lock_guard lock(files.mutex);
    const pid_t self = ::getpid();
    auto id = file_id(settings.file);
    if (id) {
        auto it = files.files.find(*id);
        if (it != files.files.end() && it->second.pid != self) return storage_failure(open_in_parent(*settings.file));
    }

    sqlite3* db = nullptr;
    const int flags = settings.flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(settings.uri.c_str(), &db, flags, settings.vfs ? settings.vfs->c_str() : nullptr);
    if (rc != SQLITE_OK) {
        auto error = db ? database_error(db)
                        : StorageError::database(std::string(sqlite3_errstr(rc)) + " (code " + std::to_string(rc) + ")");
        sqlite3_close_v2(db);
        return storage_failure(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    if (files.seeded != self) {
        unsigned char seed = 0;
        sqlite3_randomness(1, &seed);
        files.seeded = self;
    }
    if (!id) id = file_id(settings.file);  // created by this open
    if (!id) return OpenedDatabase{db, FileClaim()};
    ++files.files.try_emplace(*id, Opener{self, 0}).first->second.connections;
    return OpenedDatabase{db, FileClaim(*id)};
}

}  // namespace vondrik::sqlite
