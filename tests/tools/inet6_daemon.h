// A system daemon started inetd style on [::1]: the first connection on an IPv6 loopback
// listener becomes its standard input, output and error.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/inetd_child.h"

namespace tools_test {

// Listens on a port the kernel picks and, from a background thread, hands the first connection to
// a newly spawned program, so the constructor returns without waiting. A caller connects to
// port(). The thread accepts one connection at most and then ends. It shares child_ and stop_ with
// the destructor, which joins it before reading child_, so a child spawned at the last moment is
// still killed and reaped.
class Inet6Daemon {
  public:
    explicit Inet6Daemon(const std::string &program) : program_(program) {
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, and getsockname writes the chosen port back into it.
        // On failure no thread starts and port() stays 0.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin6_port);
        thread_ = std::thread([this] {
            // Waits in slices, so that the destructor is never held by a connection not made.
            pollfd p{listener_, POLLIN, 0};
            // 600 slices of 100 ms wait about 60 s in all, and stop_ is noticed within one slice.
            for (int slice = 0; slice < 600 && !stop_; ++slice) {
                if (poll(&p, 1, 100) <= 0) continue;
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                child_ = qtest::spawn_inetd_child(program_.c_str(), fd);
                close(fd);
                return;
            }
        });
    }
    ~Inet6Daemon() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (const pid_t pid = child_; pid > 0) {
            // The negative pid signals the process group with that id; the second kill reaches the
            // child even if it leads no group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (listener_ >= 0) close(listener_);
    }
    Inet6Daemon(const Inet6Daemon &) = delete;
    Inet6Daemon &operator=(const Inet6Daemon &) = delete;

    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<pid_t> child_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string program_;
};

}  // namespace tools_test
