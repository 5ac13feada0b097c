// Stamps of files and directories: the rule that decides when a cache may trust one.
#include "platform/file_stamps.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace platform_internal {
namespace {

// Timestamps with nanoseconds come from a clock that ticks every few milliseconds (or in steps
// of 10 ms, as on exFAT): a change within this window may leave them as they were.
constexpr int64_t FINE_WINDOW_NS = 50'000'000;
// A timestamp with no nanoseconds at all comes from a file system of whole seconds, or of two
// (FAT), as ext2, ext4 with small inodes and many servers keep them.
constexpr int64_t COARSE_WINDOW_NS = 2'000'000'000;

// File systems whose timestamps change with every write seen by this machine. Network and
// user-space ones (NFS, SMB, FUSE, 9p) are left out with every type not named here: their
// timestamps come from another clock or another cache, so what is read there is never kept.
constexpr uint32_t local_file_systems[] = {
    EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,     TMPFS_MAGIC,
    RAMFS_MAGIC,       F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC,
    EXFAT_SUPER_MAGIC, SQUASHFS_MAGIC,   EROFS_SUPER_MAGIC_V1,  ISOFS_SUPER_MAGIC,
    0x2FC12FC1,  // ZFS
    0xCA451A4E,  // bcachefs
};

bool on_local_file_system(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    for (uint32_t type : local_file_systems) {
        if (static_cast<uint32_t>(fs.f_type) == type) return true;
    }
    return false;
}

int64_t nanoseconds(int64_t sec, int64_t nsec) {
    return sec * 1'000'000'000 + nsec;
}

// At or after the moment less the timestamp's window: a later change might not show.
bool too_recent(const struct statx_timestamp &t, int64_t moment) {
    int64_t window = t.tv_nsec == 0 ? COARSE_WINDOW_NS : FINE_WINDOW_NS;
    return nanoseconds(t.tv_sec, t.tv_nsec) >= moment - window;
}

}  // namespace

bool has_stamp(const struct statx &st) {
    return (st.stx_mask & STAMP_MASK) == STAMP_MASK;
}

FileStamp stamp_of(const struct statx &st) {
    return FileStamp{st.stx_dev_major,    st.stx_dev_minor,    st.stx_ino,
                     st.stx_size,         st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec,
                     st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
}

timespec reading_moment() {
    timespec moment;
    clock_gettime(CLOCK_REALTIME, &moment);
    return moment;
}

bool stamp_lasts(int fd, const struct statx &st, const timespec &moment) {
    int64_t now = nanoseconds(moment.tv_sec, moment.tv_nsec);
    return has_stamp(st) && !too_recent(st.stx_mtime, now) && !too_recent(st.stx_ctime, now) &&
           on_local_file_system(fd);
}

}  // namespace platform_internal
