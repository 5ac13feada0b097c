// The search without regard to case for a file in a directory, and what each search found, kept
// while the directory stays unchanged: a trace line or a profile read whose file is absent would
// otherwise read the whole directory every time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <mutex>

#include "platform/cache_locks.h"
#include "platform/file_stamps.h"
#include "platform/kept_table.h"
#include "platform/platform_internal.h"

namespace platform_internal {
namespace {

using Name = std::array<char, sizeof(dirent::d_name)>;

// The trace file, WIN.INI, a caller's profile and a module or two: a few names, a few
// directories. A ninth name takes the place of the one used least recently.
constexpr std::size_t KEPT_SEARCHES = 8;

struct KeptSearch {
    bool used;
    uint64_t last_use;
    FileStamp dir_stamp;
    PathBuffer exact;  // the name asked for, in its directory
    Name found;        // the name that matched, "" for none
};

// Under search_cache_lock; trivially destroyed: usable from the library's unload as well.
std::array<KeptSearch, KEPT_SEARCHES> kept;
uint64_t use_count;
uint64_t directory_reads;

bool in_dir(std::string_view dir, const char *name, PathBuffer &out) {
    std::string_view joint = dir.back() == '/' ? "" : "/";
    return assemble(out.data(), out.size(), {dir, joint, name});
}

// Of several names that differ only in case, the smallest wins, so the choice is stable.
void read_matches(DIR *d, std::string_view dir, std::string_view name, Name &best) {
    best[0] = '\0';
    while (dirent *entry = readdir(d)) {
        if (!equal_nocase(entry->d_name, name)) continue;
        if (best[0] != '\0' && std::strcmp(entry->d_name, best.data()) >= 0) continue;
        PathBuffer full;
        if (in_dir(dir, entry->d_name, full) && is_regular_file(full.data())) {
            std::memcpy(best.data(), entry->d_name, std::strlen(entry->d_name) + 1);
        }
    }
}

// What was found for `exact` while its directory's stamp is unchanged, and the name found is
// still a regular file (a symlink may point elsewhere now); nullptr when the directory must be
// read again.
KeptSearch *still_kept(const char *dir_path, std::string_view dir, const PathBuffer &exact,
                       PathBuffer &out) {
    KeptSearch *k = kept_named(kept, &KeptSearch::exact, exact.data());
    if (k == nullptr) return nullptr;
    struct statx st;
    if (statx(AT_FDCWD, dir_path, 0, STAMP_MASK, &st) == 0 && has_stamp(st) &&
        k->dir_stamp == stamp_of(st) &&
        (k->found[0] == '\0' ||
         (in_dir(dir, k->found.data(), out) && is_regular_file(out.data())))) {
        k->last_use = ++use_count;
        return k;
    }
    k->used = false;
    return nullptr;
}

}  // namespace

bool find_in_dir(std::string_view dir, std::string_view name, PathBuffer &out) {
    if (!exact_in_dir(dir, name, out)) return false;
    if (is_regular_file(out.data())) return true;
    const PathBuffer exact = out;
    PathBuffer dir_path;
    if (!assemble(dir_path.data(), dir_path.size(), {dir})) return false;

    guard_cache_locks_across_fork();
    std::lock_guard<std::mutex> hold(search_cache_lock);
    if (const KeptSearch *k = still_kept(dir_path.data(), dir, exact, out)) {
        return k->found[0] != '\0';
    }
    const timespec moment = reading_moment();
    DIR *d = opendir(dir_path.data());
    if (d == nullptr) return false;
    ++directory_reads;
    struct statx st;
    bool stamped = statx(dirfd(d), "", AT_EMPTY_PATH, STAMP_MASK, &st) == 0;
    Name best;
    read_matches(d, dir, name, best);
    if (stamped && stamp_lasts(dirfd(d), st, moment)) {
        KeptSearch &k = kept_free_or_oldest(kept);
        k.dir_stamp = stamp_of(st);
        k.exact = exact;
        k.found = best;
        k.last_use = ++use_count;
        k.used = true;
    }
    closedir(d);
    return best[0] != '\0' && in_dir(dir, best.data(), out);
}

uint64_t directory_searches() {
    std::lock_guard<std::mutex> hold(search_cache_lock);
    return directory_reads;
}

void forget_searches() {
    std::lock_guard<std::mutex> hold(search_cache_lock);
    kept_forget_all(kept);
}

}  // namespace platform_internal
