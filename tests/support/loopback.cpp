// Loopback plumbing for the real-stack tests: listeners, unused ports, local ports, descriptors.
#include "support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/slots.h"
#include "stack/stack.h"

namespace qtest {

int listen_on_loopback(int backlog, uint16_t &port, int socket_flags) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    // sin_port stays 0, which asks the kernel to pick a port; getsockname below then reads back
    // which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    // Written only on success; after a failure the caller's variable is unchanged.
    port = ntohs(a.sin_port);
    return fd;
}

uint16_t closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), length);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    // The socket was bound but never listened, so a connection attempt is refused. Nothing
    // reserves the number from here on.
    close(fd);
    return ntohs(a.sin_port);
}

uint16_t local_port(int16_t s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // s indexes the table unchecked, so it must be a valid slot number.
    const int fd = real_stack_linux_fd(slot_table[s].phys);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) return 0;
    // Left unswapped, unlike in the functions above, so it can go straight into an address record.
    return a.sin_port;
}

int open_file_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        // The entries "." and ".." are counted as well, so compare two results rather than reading
        // one as an exact number.
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

}  // namespace qtest
