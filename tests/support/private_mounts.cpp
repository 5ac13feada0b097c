// A loop-mounted ext2 of whole-second timestamps, a FUSE view, and waits measured against file
// timestamps.
#include "support/private_mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qtest {

namespace {

int64_t ns(const timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec realtime() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

void sleep_ns(int64_t span) {
    if (span <= 0) return;
    timespec wait = {static_cast<time_t>(span / 1'000'000'000),
                     static_cast<long>(span % 1'000'000'000)};
    // An interrupted nanosleep stores the time left in wait, so the loop sleeps only the
    // remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// A free loop device bound to the image, detached again when its last user (the mount) goes.
int attach_loop(const std::string &image, std::string &device) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return -1;
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int loop = -1;
    // Another process may take the free device between the question and the binding.
    for (int attempt = 0; attempt < 16 && loop < 0 && backing >= 0; ++attempt) {
        // This only names a free device and reserves nothing. If another process binds it first,
        // LOOP_CONFIGURE fails with EBUSY and the next attempt asks again.
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        device = "/dev/loop" + std::to_string(n);
        int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        // The kernel can offer a number that has no node in /dev yet; the node is then made here
        // with the loop driver's major number, 7.
        if (fd < 0 && errno == ENOENT &&
            mknod(device.c_str(), S_IFBLK | 0660, makedev(7, static_cast<unsigned>(n))) == 0) {
            fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) break;
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop = fd;
        } else {
            close(fd);
            if (errno != EBUSY) break;
        }
    }
    // The configured loop device holds its own reference to the image, so this descriptor is no
    // longer needed.
    if (backing >= 0) close(backing);
    close(control);
    return loop;
}

// Leaves the mounts of the system for a copy of them that only this process and its children see.
std::string enter_private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
    // A new namespace starts as a copy whose mounts may still propagate to the system's. Marking
    // the whole tree private keeps later mounts from showing up outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mounts cannot be made private: ") + strerror(errno);
    }
    return "";
}

}  // namespace

std::string make_coarse_image(const std::string &image) {
    if (geteuid() != 0) return "not root: no loop mount";
    // Inodes of 128 bytes have no room for the nanosecond fields, which is what makes the
    // timestamps whole seconds.
    std::string command = "truncate -s 8M '" + image + "' && mke2fs -q -F -t ext2 -I 128 '" +
                          image + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "mke2fs (e2fsprogs) cannot make an ext2 image";
    return "";
}

// Moves the calling process into a new mount namespace and does not move it back, so it belongs in
// a child process.
std::string mount_coarse_image(const std::string &image, const std::string &mount_point) {
    std::string reason = enter_private_mounts();
    if (!reason.empty()) return reason;
    std::string device;
    int loop = attach_loop(image, device);
    if (loop < 0) return std::string("no loop device: ") + strerror(errno);
    int mounted = mount(device.c_str(), mount_point.c_str(), "ext2", 0, nullptr);
    // Saved before close, which may overwrite errno.
    int error = errno;
    // The descriptor had to stay open until here, or autoclear would have detached the device
    // before the mount. From now on the mount is its only user; after a failed mount this close
    // detaches it.
    close(loop);
    if (mounted != 0) return std::string("ext2 cannot be mounted: ") + strerror(error);
    return "";
}

std::string mount_user_space_view(const std::string &source, const std::string &mount_point) {
    if (geteuid() != 0) return "not root: no FUSE mount";
    std::string reason = enter_private_mounts();
    if (!reason.empty()) return reason;
    // The fork follows the switch of namespace, so the server shares it and its mount is visible
    // to the caller.
    pid_t server = fork();
    if (server < 0) return "no fork";
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // With -f bindfs stays in the foreground, so the forked pid remains the server's and
        // waitpid below notices when it ends, a failed exec included.
        execlp("bindfs", "bindfs", "-f", source.c_str(), mount_point.c_str(), nullptr);
        _exit(127);
    }
    // The server mounts once it has started: up to 10 s on a loaded machine.
    for (int wait = 0; wait < 1000; ++wait) {
        struct statfs fs {};
        // Until the view is mounted, statfs succeeds but reports the file system underneath, hence
        // the check of the type.
        if (statfs(mount_point.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) return "";
        if (waitpid(server, nullptr, WNOHANG) == server) return "bindfs cannot mount a FUSE view";
        sleep_ns(10'000'000);
    }
    kill(server, SIGKILL);
    return "bindfs did not mount in 10 s";
}

void wait_for_early_in_a_second() {
    int64_t into = realtime().tv_nsec;
    // Leaves the clock between 100 and 500 ms into a second. At 700 ms it sleeps 400 ms, to 100 ms
    // into the next second; at 50 ms, 1050 % 1000 gives 50 ms.
    if (into < 100'000'000 || into > 500'000'000) sleep_ns((1'100'000'000 - into) % 1'000'000'000);
}

void wait_past_timestamps(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    int64_t window = 60'000'000;
    // A zero nanosecond part is taken as a sign of whole-second timestamps, which need the longer
    // window; a fine timestamp that happens to be zero only costs a longer wait.
    if (st.st_mtim.tv_nsec == 0 || st.st_ctim.tv_nsec == 0) window = 2'100'000'000;
    int64_t latest = std::max(ns(st.st_mtim), ns(st.st_ctim));
    // With a latest timestamp of 10.0 s and the clock at 10.4 s, this sleeps 12.1 - 10.4 = 1.7 s.
    // A negative result returns at once.
    sleep_ns(latest + window - ns(realtime()));
}

// The bind mount comes last, once the tree is private, so the replaced file is seen only by this
// process and its children.
std::string mount_private_hosts(const std::string &hosts) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("no private /etc/hosts: ") + std::strerror(errno);
    }
    return "";
}

}  // namespace qtest
