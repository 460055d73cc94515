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
        // The draw that seeds the random generator takes the main mutex inside the random-number
        // mutex, the reverse of the order above; open_database makes it right after each
        // process's first open, which resets the generator, while no fork can begin.
        (void)pthread_atfork(enter_all, leave_all, leave_all);
    });
}

}  // namespace vondrik::sqlite
