#pragma once

// SQLite's process-wide mutexes across fork(). A child has only the forking thread, so a mutex
// that another thread held at that moment stays locked in the child for ever, and the child's
// first SQLite call that needs it hangs (allocation statistics, turned on when another user in
// the process initialised the library first, take one on every allocation; the page cache
// takes another on every page). The guard holds them all while the process forks.

namespace vondrik::sqlite {

// Registers the fork handlers once per process; later calls do nothing.
void install_fork_guard();

}  // namespace vondrik::sqlite
