#include "core/storage/sqlite/fork_guard.hpp"

#include <array>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>

namespace vondrik::sqlite {
namespace {

// The library's own mutexes that it takes for short moments outside any connection, outermost
// first: it allocates while holding the main or the file-system mutex, never the reverse, and
// holds nothing else while it holds the random-number, page-memory or allocation mutex.
constexpr std::array kStaticMutexes = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG,
    SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};

void enter_all() {
    for (int id : kStaticMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void leave_all() {
    for (auto it = kStaticMutexes.rbegin(); it != kStaticMutexes.rend(); ++it)
        sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
}

}  // namespace

void install_fork_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The static mutexes exist only once the library is initialised.
        if (sqlite3_initialize() != SQLITE_OK) return;
        // The first random draw looks up the default file system under the random-number mutex,
        // taking the main mutex inside it: the reverse of the order above. Drawing once here
        // leaves that path behind before any fork can meet it.
        unsigned char seed = 0;
        sqlite3_randomness(1, &seed);
        (void)pthread_atfork(enter_all, leave_all, leave_all);
    });
}

}  // namespace vondrik::sqlite
