// File services: existence test, and open/seek/write/close of existing files by small handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// Handles this layer opened: a stale or foreign handle must never reach another part's
// descriptor (the stack's sockets live in the same descriptor space).
constexpr int kMaxHandle = 32767;
std::bitset<kMaxHandle + 1> open_handles;

bool is_ours(int16_t file) {
    return file >= 0 && open_handles.test(static_cast<std::size_t>(file));
}

}  // namespace

int16_t OpenFile(const char *name, OFSTRUCT *of, uint16_t mode) {
    if (of != nullptr) of->path[0] = '\0';
    if ((mode & OF_EXIST) == 0 || name == nullptr) return HFILE_ERROR;
    platform_internal::PathBuffer path;
    if (!platform_internal::resolve_module_file(name, path)) return HFILE_ERROR;
    if (of != nullptr) {
        std::size_t len = std::strlen(path.data());
        if (len >= sizeof of->path) return HFILE_ERROR;
        std::memcpy(of->path, path.data(), len + 1);
    }
    return 0;
}

namespace {

// Opens an existing file of the platform's naming; never creates one.
int16_t open_existing(const char *path, int flags) {
    platform_internal::PathBuffer linux_path;
    if (!platform_internal::resolve_file(path, linux_path)) return HFILE_ERROR;
    int fd;
    do {
        fd = open(linux_path.data(), flags | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return HFILE_ERROR;
    struct stat st;
    if (fd > kMaxHandle || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return HFILE_ERROR;
    }
    open_handles.set(static_cast<std::size_t>(fd));
    return static_cast<int16_t>(fd);
}

}  // namespace

int16_t _lopen(const char *path, int16_t mode) {
    static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
    int access = mode & 3;  // the bits above are sharing flags, meaningless here
    if (access == 3) return HFILE_ERROR;
    return open_existing(path, kAccess[access]);
}

int16_t platform_open_append(const char *path) {
    // O_APPEND moves to the end and writes in one step: a seek and then a write would let another
    // process's line land between them and be overwritten.
    return open_existing(path, O_WRONLY | O_APPEND);
}

int32_t _llseek(int16_t file, int32_t offset, int16_t origin) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (!is_ours(file) || origin < 0 || origin > 2) return -1;
    off_t position = lseek(file, offset, kWhence[origin]);
    if (position < 0 || position > INT32_MAX) return -1;
    return static_cast<int32_t>(position);
}

uint16_t _lwrite(int16_t file, const char *data, uint16_t count) {
    constexpr uint16_t kError = 0xFFFF;
    if (!is_ours(file) || (data == nullptr && count > 0)) return kError;
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = write(file, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<uint16_t>(done) : kError;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<uint16_t>(done);
}

int16_t _lclose(int16_t file) {
    if (!is_ours(file)) return HFILE_ERROR;
    open_handles.reset(static_cast<std::size_t>(file));
    // After close, even on EINTR, the descriptor is gone on Linux: never retry.
    return close(file) == 0 ? 0 : HFILE_ERROR;
}
