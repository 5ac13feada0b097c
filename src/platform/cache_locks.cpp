// The file caches' locks, taken by fork's caller for the time of the fork.
#include "platform/cache_locks.h"

#include <pthread.h>

namespace platform_internal {

// Constant-initialised and trivially destroyed: usable from the library's unload as well.
std::mutex profile_cache_lock;
std::mutex search_cache_lock;

namespace {

void take_both() {
    profile_cache_lock.lock();
    search_cache_lock.lock();
}

// In the child, the one thread left is the one that took them.
void release_both() {
    search_cache_lock.unlock();
    profile_cache_lock.unlock();
}

}  // namespace

void guard_cache_locks_across_fork() {
    static const bool registered = pthread_atfork(take_both, release_both, release_both) == 0;
    (void)registered;
}

}  // namespace platform_internal
