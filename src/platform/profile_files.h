// Profile files as they stand on disk, kept in memory between reads and checked with one statx.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform_internal {

struct KeptProfile;

// One open profile file, read a byte at a time: the kept copy when the file is unchanged since it
// was read, else the file itself. Holds the cache's lock while open, so a reader on another
// thread never sees a copy being replaced.
class ProfileFile {
  public:
    ProfileFile() = default;
    ~ProfileFile();
    ProfileFile(const ProfileFile &) = delete;
    ProfileFile &operator=(const ProfileFile &) = delete;

    // The profile file `name` (a bare name, a platform path; the case-blind search when the exact
    // name is no regular file). False when there is none or it cannot be read.
    bool open(const char *name);

    int get() {
        if (pos_ == len_ && !fill()) return -1;
        return static_cast<unsigned char>(data_[pos_++]);
    }

  private:
    bool fill();

    bool read_from_disk(const char *path, KeptProfile *kept);
    void serve_kept(KeptProfile &kept);

    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;  // only while a file too large to keep is read from disk
    const char *data_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::array<char, 4096> buffer_;  // the file's bytes when they are read from disk
};

// How many times a profile file was read from disk rather than from its kept copy.
uint64_t profile_file_reads();
// How many times a profile file's name was looked at on disk (a statx of it) by an open.
uint64_t profile_file_checks();

// Drops every kept copy (the environment was re-read).
void forget_profile_files();

}  // namespace platform_internal
