// What tells a file or a directory unchanged since it was read: its statx stamp, trusted only on
// a local file system and once its timestamps are old enough to show any later change.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace platform_internal {

// The statx fields a stamp is made of.
constexpr unsigned STAMP_MASK = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

struct FileStamp {
    uint32_t dev_major;
    uint32_t dev_minor;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_sec;
    uint32_t mtime_nsec;
    int64_t ctime_sec;
    uint32_t ctime_nsec;

    bool operator==(const FileStamp &) const = default;
};

// Whether statx filled every field of a stamp.
bool has_stamp(const struct statx &st);
FileStamp stamp_of(const struct statx &st);

// The moment a reading starts. Taken before the statx of its stamp, so that a change made while
// the file is read can never look older than the reading.
timespec reading_moment();

// Whether what was read from `fd` (stamp `st`, read from `moment` on) stays current for as long
// as statx gives the same stamp: the file system is one known to be local, and the stamp's
// timestamps are older than the moment by more than the file system can fail to tell apart.
bool stamp_lasts(int fd, const struct statx &st, const timespec &moment);

}  // namespace platform_internal
