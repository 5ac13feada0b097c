// The real stack's descriptor table: small stack descriptors, lowest free first, over Linux fds.
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

// Small numbers matter: the select words have one bit per descriptor below 16. Each entry holds
// the Linux descriptor plus one, so the zero of constant initialisation means free and the table
// is ready before any constructor of the library runs.
constinit std::array<std::atomic<int>, STACK_MAX_DESCRIPTORS> table{};
// Test servers on other threads may use the stack while the library does. Handing out and
// freeing take the lock; a lookup, made on every call, is one atomic load.
constinit std::mutex table_lock;

bool in_range(int16_t s) {
    return s >= 0 && s < STACK_MAX_DESCRIPTORS;
}

int entry_fd(const std::atomic<int> &entry) {
    return entry.load(std::memory_order_acquire) - 1;
}

}  // namespace

int linux_fd(int16_t s) {
    if (!in_range(s)) return -1;
    return entry_fd(table[s]);
}

bool descriptor_free() {
    std::lock_guard guard(table_lock);
    for (const auto &entry : table) {
        if (entry_fd(entry) < 0) return true;
    }
    return false;
}

int16_t adopt(int fd) {
    {
        std::lock_guard guard(table_lock);
        for (int16_t s = 0; s < STACK_MAX_DESCRIPTORS; ++s) {
            if (entry_fd(table[s]) < 0) {
                table[s].store(fd + 1, std::memory_order_release);
                return s;
            }
        }
    }
    ::close(fd);
    return fail(NL_EMFILE);
}

int release(int16_t s) {
    if (!in_range(s)) return -1;
    std::lock_guard guard(table_lock);
    return table[s].exchange(0, std::memory_order_acq_rel) - 1;
}

int16_t open_count() {
    std::lock_guard guard(table_lock);
    int16_t n = 0;
    for (const auto &entry : table) {
        if (entry_fd(entry) >= 0) ++n;
    }
    return n;
}

}  // namespace real_stack_detail
