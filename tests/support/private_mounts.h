// File systems mounted for one test, in a mount namespace of the test's child: an ext2 whose
// timestamps keep whole seconds, a user-space (FUSE) view of a directory, a private /etc/hosts.
#pragma once

#include <string>

namespace qtest {

// Makes an ext2 image with 128-byte inodes at `image`, as on many older and network file
// systems of whole-second timestamps; "" when made, else why it cannot be (a skip reason).
std::string make_coarse_image(const std::string &image);

// Mounts the image at the existing directory `mount_point`, in a mount namespace of the calling
// process's own: call it in a child (run_in_child), where the mount ends with the process and
// never shows outside. "" when mounted, else why not (a skip reason: not root, no loop devices).
std::string mount_coarse_image(const std::string &image, const std::string &mount_point);

// Mounts a FUSE view (bindfs) of the directory `source` at `mount_point`, in a mount namespace
// of the calling process's own, as mount_coarse_image does; its server ends with the process.
// "" when mounted, else why not (a skip reason).
std::string mount_user_space_view(const std::string &source, const std::string &mount_point);

// Puts the file at `hosts` in the place of /etc/hosts, in a mount namespace of the calling
// process's own (call it in a child, as mount_coarse_image). "" when done, else why not.
std::string mount_private_hosts(const std::string &hosts);

// Waits until the current second is between 0.1 and 0.5 s old, so that what a test does next
// falls within one second of the clock (and of a coarse timestamp).
void wait_for_early_in_a_second();

// Waits until the file's timestamps lie behind the clock by more than the file system can fail
// to tell apart (2 s when they have no nanoseconds): a copy of it may be kept from then on.
void wait_past_timestamps(const std::string &path);

}  // namespace qtest
