// The locks of the platform's file caches, kept safe across fork.
#pragma once

#include <mutex>

namespace platform_internal {

// Taken in this order when both are held: a profile file's open may search its directory.
extern std::mutex profile_cache_lock;  // profile files kept in memory
extern std::mutex search_cache_lock;   // what the searches without regard to case found

// Call before taking either lock. A fork then waits until no other thread holds one, so that
// the child (nlterm forks) never inherits a lock that nobody will ever release.
void guard_cache_locks_across_fork();

}  // namespace platform_internal
