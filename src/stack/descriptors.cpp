// The real stack's descriptor table: small stack descriptors, lowest free first, over Linux fds.
#include <unistd.h>

#include <array>
#include <mutex>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

// Small numbers matter: the select words have one bit per descriptor below 16. Constant
// initialisation, so the table is ready before any constructor of the library runs.
constinit std::array<int, STACK_MAX_DESCRIPTORS> table = [] {
    std::array<int, STACK_MAX_DESCRIPTORS> t{};
    t.fill(-1);
    return t;
}();
// Test servers on other threads may use the stack while the library does.
constinit std::mutex table_lock;

bool in_range(int16_t s) {
    return s >= 0 && s < STACK_MAX_DESCRIPTORS;
}

}  // namespace

int linux_fd(int16_t s) {
    if (!in_range(s)) return -1;
    std::lock_guard guard(table_lock);
    return table[s];
}

bool descriptor_free() {
    std::lock_guard guard(table_lock);
    for (int fd : table) {
        if (fd < 0) return true;
    }
    return false;
}

int16_t adopt(int fd) {
    {
        std::lock_guard guard(table_lock);
        for (int16_t s = 0; s < STACK_MAX_DESCRIPTORS; ++s) {
            if (table[s] < 0) {
                table[s] = fd;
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
    const int fd = table[s];
    table[s] = -1;
    return fd;
}

int16_t open_count() {
    std::lock_guard guard(table_lock);
    int16_t n = 0;
    for (int fd : table) {
        if (fd >= 0) ++n;
    }
    return n;
}

}  // namespace real_stack_detail
