// Profile files kept in memory: host lookups read the alias list on every call, and a statx of
// the file costs a fraction of reading it again.
#include "platform/profile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/cache_locks.h"
#include "platform/file_stamps.h"
#include "platform/kept_table.h"
#include "platform/platform_internal.h"

namespace platform_internal {
namespace {

// Eight files of up to 16 KiB each (the library reads three: WIN.INI, TALVIX.INI and a service
// profile). A larger file is read from disk at every use, as if there were no copy; a ninth
// file takes the place of the one used least recently.
constexpr std::size_t KEPT_FILES = 8;
constexpr std::size_t KEPT_SIZE = 16 * 1024;

}  // namespace

struct KeptProfile {
    bool used;
    bool racy;  // read again at the next use, whatever statx says
    uint64_t last_use;
    uint64_t checked_span;  // the check span in which the copy was last found current, or 0
    FileStamp stamp;
    PathBuffer path;
    std::size_t length;
    std::array<char, KEPT_SIZE + 1> text;  // one byte more tells a file grown while read
};

namespace {

using Kept = KeptProfile;

// Under profile_cache_lock; trivially destroyed: usable from the library's unload as well.
std::array<Kept, KEPT_FILES> kept;
uint64_t use_count;
uint64_t disk_reads;
uint64_t name_checks;

// The calling thread's check span (0: none) and how deep it is nested; spans are numbered from
// one counter so that a copy checked in one span is never taken as checked in another.
std::atomic<uint64_t> span_numbers;
thread_local uint64_t current_span;
thread_local int span_depth;
// The last file found missing inside a span, and that span.
PathBuffer absent_path;
uint64_t absent_span;

bool is_regular(const struct statx &st) {
    return (st.stx_mask & STATX_TYPE) != 0 && S_ISREG(st.stx_mode);
}

bool stat_regular(const char *path, struct statx &st) {
    ++name_checks;
    return statx(AT_FDCWD, path, 0, STAMP_MASK, &st) == 0 && is_regular(st);
}

Kept *find_kept(const char *path) {
    return kept_named(kept, &Kept::path, path);
}

// Reads until the end of the file or until `size` bytes are in; the count, -1 on an error.
ssize_t read_all(int fd, char *out, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        ssize_t n = ::read(fd, out + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace

ProfileFile::~ProfileFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProfileFile::open(const char *name) {
    guard_cache_locks_across_fork();
    lock_ = std::unique_lock<std::mutex>(profile_cache_lock);
    PathBuffer path;
    const bool exact = exact_file_path(name, path);
    // Inside a check span a file already looked at is taken as it was then, there or not.
    const bool in_span = exact && current_span != 0;
    if (in_span) {
        if (absent_span == current_span && std::strcmp(absent_path.data(), path.data()) == 0) {
            return false;
        }
        Kept *k = find_kept(path.data());
        if (k != nullptr && k->checked_span == current_span) {
            serve_kept(*k);
            return true;
        }
    }
    struct statx st;
    // The exact name first: one statx when it is there. The search without regard to case runs
    // only when it is no regular file.
    if (!(exact && stat_regular(path.data(), st))) {
        PathBuffer found;
        if (!(resolve_file(name, found) && stat_regular(found.data(), st))) {
            if (in_span) {
                absent_path = path;
                absent_span = current_span;
            }
            return false;
        }
        path = found;
    }
    Kept *k = find_kept(path.data());
    if (k != nullptr && !k->racy && has_stamp(st) && k->stamp == stamp_of(st)) {
        serve_kept(*k);
        return true;
    }
    return read_from_disk(path.data(), k);
}

void ProfileFile::serve_kept(Kept &k) {
    k.last_use = ++use_count;
    k.checked_span = current_span;
    data_ = k.text.data();
    len_ = k.length;
}

// Reads the file into a kept copy, or streams it when it is too large to keep. The stamp
// recorded is the open file's, taken before its bytes are read: a change while reading shows as
// a new ctime, or as a ctime too recent for the copy to be trusted.
bool ProfileFile::read_from_disk(const char *path, Kept *k) {
    if (k != nullptr) k->used = false;
    // O_NONBLOCK keeps a FIFO put in the file's place from holding the open.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const timespec moment = reading_moment();
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STAMP_MASK, &st) != 0 || !is_regular(st)) {
        ::close(fd);
        return false;
    }
    ++disk_reads;
    bool keepable = has_stamp(st) && st.stx_size <= KEPT_SIZE;
    if (keepable) {
        // The slot's text is overwritten from here on: unused until the read is known to fit.
        if (k == nullptr) k = &kept_free_or_oldest(kept);
        k->used = false;
        ssize_t n = read_all(fd, k->text.data(), k->text.size());
        if (n >= 0 && static_cast<std::size_t>(n) <= KEPT_SIZE) {
            std::size_t length = static_cast<std::size_t>(n);
            std::memcpy(k->path.data(), path, std::strlen(path) + 1);
            k->stamp = stamp_of(st);
            k->length = length;
            // Read again at its next use while its stamp cannot vouch for it: a file system
            // that is not local, timestamps too recent, or a size that changed while read.
            k->racy = !stamp_lasts(fd, st, moment) || length != st.stx_size;
            k->last_use = ++use_count;
            k->checked_span = current_span;
            k->used = true;
            ::close(fd);
            data_ = k->text.data();
            len_ = length;
            return true;
        }
        // It grew past what can be kept while it was read: read it from disk after all.
        if (n < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    data_ = buffer_.data();
    return true;
}

// Only a regular file is read, so a short read is its end.
bool ProfileFile::fill() {
    if (fd_ < 0) return false;
    ssize_t n = read_all(fd_, buffer_.data(), buffer_.size());
    pos_ = 0;
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (len_ < buffer_.size()) {
        ::close(fd_);
        fd_ = -1;
    }
    return len_ > 0;
}

uint64_t profile_file_reads() {
    std::lock_guard<std::mutex> hold(profile_cache_lock);
    return disk_reads;
}

uint64_t profile_file_checks() {
    std::lock_guard<std::mutex> hold(profile_cache_lock);
    return name_checks;
}

void forget_profile_files() {
    std::lock_guard<std::mutex> hold(profile_cache_lock);
    kept_forget_all(kept);
}

}  // namespace platform_internal

void profile_check_span_begin() {
    using namespace platform_internal;
    if (span_depth++ == 0) current_span = ++span_numbers;
}

void profile_check_span_end() {
    using namespace platform_internal;
    if (span_depth > 0 && --span_depth == 0) current_span = 0;
}
