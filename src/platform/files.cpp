// File services: existence test, and open/seek/write/close of existing files by small handles.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// Handles this layer opened: a stale or foreign handle must never reach another part's
// descriptor (the stack's sockets live in the same descriptor space).
constexpr int MAX_HANDLE = 32767;
std::bitset<MAX_HANDLE + 1> open_handles;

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

int open_retrying(const char *path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int16_t keep_handle(int fd) {
    if (fd > MAX_HANDLE) {
        close(fd);
        return HFILE_ERROR;
    }
    open_handles.set(static_cast<std::size_t>(fd));
    return static_cast<int16_t>(fd);
}

// What open_log_file gives instead of a descriptor.
constexpr int LOG_REFUSED = -1;      // a regular file that others could have planted or can rewrite
constexpr int LOG_NOT_REGULAR = -2;  // nothing that can be opened, or not a regular file

// The entries of a POSIX access ACL as the kernel gives them (linux/posix_acl_xattr.h).
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
constexpr std::size_t ACL_HEADER_SIZE = 4;
constexpr uint16_t ACL_ENTRY_USER = 0x02, ACL_ENTRY_GROUP = 0x08, ACL_ENTRY_MASK = 0x10;
constexpr uint16_t ACL_PERM_WRITE = 0x02;

// Whether the file's access ACL lets a user other than its owner, or a group other than its own,
// write to it. An ACL that cannot be read in full counts as letting them.
bool acl_lets_others_write(int fd, const struct stat &st) {
    std::array<char, ACL_HEADER_SIZE + 512 * sizeof(AclEntry)> acl;
    ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
    if (size < 0) return errno != ENODATA && errno != ENOTSUP;
    bool mask_writes = true;  // with no mask the named entries count as they stand
    bool named_writes = false;
    for (std::size_t at = ACL_HEADER_SIZE; at + sizeof(AclEntry) <= static_cast<std::size_t>(size);
         at += sizeof(AclEntry)) {
        AclEntry e;
        std::memcpy(&e, acl.data() + at, sizeof e);
        // The kernel gives the entries little-endian whatever the machine's order.
        e.tag = le16toh(e.tag);
        e.perm = le16toh(e.perm);
        e.id = le32toh(e.id);
        bool writes = (e.perm & ACL_PERM_WRITE) != 0;
        if (e.tag == ACL_ENTRY_MASK) mask_writes = writes;
        if (e.tag == ACL_ENTRY_USER && e.id != st.st_uid && writes) named_writes = true;
        if (e.tag == ACL_ENTRY_GROUP && e.id != st.st_gid && writes) named_writes = true;
    }
    return named_writes && mask_writes;
}

// A file of this user (or root) that no other user can write to, by its mode or its ACL, and
// with no other name: a hard link planted at the trace path would aim the lines at a file the
// user never meant to trace into (a shell's start-up file). Group write is left alone, as user
// private groups make it common.
bool others_cannot_write(int fd, const struct stat &st) {
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0 &&
           st.st_nlink == 1 && !acl_lets_others_write(fd, st);
}

// Opens `path` to append to, without following a symlink at its end and without waiting on a
// FIFO or device; the checks are made on the descriptor, so a swapped path cannot slip past them.
int open_log_file(const char *path) {
    // O_APPEND moves to the end and writes in one step: a seek and then a write would let another
    // process's line land between them and be overwritten.
    int fd = open_retrying(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return LOG_NOT_REGULAR;
    struct stat st;
    int verdict = fd;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        verdict = LOG_NOT_REGULAR;
    } else if (!others_cannot_write(fd, st)) {
        verdict = LOG_REFUSED;
    }
    if (verdict < 0) close(fd);
    return verdict;
}

}  // namespace

int16_t _lopen(const char *path, int16_t mode) {
    static constexpr int access_modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
    int access = mode & 3;  // the bits above are sharing flags, meaningless here
    if (access == 3) return HFILE_ERROR;
    platform_internal::PathBuffer linux_path;
    if (!platform_internal::resolve_file(path, linux_path)) return HFILE_ERROR;
    // Never O_CREAT: only files that already exist are opened.
    int fd = open_retrying(linux_path.data(), access_modes[access]);
    if (fd < 0) return HFILE_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return HFILE_ERROR;
    }
    return keep_handle(fd);
}

int16_t platform_open_log(const char *path) {
    platform_internal::PathBuffer linux_path;
    int fd = LOG_NOT_REGULAR;
    if (platform_internal::exact_file_path(path, linux_path)) fd = open_log_file(linux_path.data());
    // The search without regard to case runs only when the exact name gave no regular file.
    if (fd == LOG_NOT_REGULAR && platform_internal::resolve_file(path, linux_path)) {
        fd = open_log_file(linux_path.data());
    }
    return fd >= 0 ? keep_handle(fd) : HFILE_ERROR;
}

int32_t _llseek(int16_t file, int32_t offset, int16_t origin) {
    static constexpr int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (!is_ours(file) || origin < 0 || origin > 2) return -1;
    off_t position = lseek(file, offset, origins[origin]);
    if (position < 0 || position > INT32_MAX) return -1;
    return static_cast<int32_t>(position);
}

uint16_t _lwrite(int16_t file, const char *data, uint16_t count) {
    constexpr uint16_t WRITE_FAILED = 0xFFFF;
    if (!is_ours(file) || (data == nullptr && count > 0)) return WRITE_FAILED;
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = write(file, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<uint16_t>(done) : WRITE_FAILED;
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

bool platform_file_readable(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}
