// Loopback servers for the session tests: one-connection test servers, real daemons started
// inetd style, a stack that answers service lookups with a test server's port, a session reader.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "stack/stack.h"

namespace qtest {

// The loopback address a server listens on: 127.0.0.1, or ::1 for the IPv6 sessions.
enum class Loopback { ipv4, ipv6 };

// Every wait of these servers ends after this long at most.
constexpr int SESSION_TIMEOUT_MS = 10000;

// One accepted connection, seen from the server side. Reads wait at most SESSION_TIMEOUT_MS.
class ServerConnection {
  public:
    explicit ServerConnection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Exactly n bytes, or fewer when the peer closes or the time runs out.
    std::string read_bytes(size_t n);
    // Bytes up to and including the count-th NUL.
    std::string read_nul_fields(int count);
    void send(const std::string &bytes);
    // Waits for the peer to close; false when the time runs out first.
    bool wait_closed();
    // Bytes received until the peer closes (or the time runs out).
    std::string read_until_closed();

  private:
    int fd_;
};

// Listens on 127.0.0.1 (or ::1) at a port the kernel picks and runs `handler` on the first
// connection in a thread of its own. join() waits for the handler; the destructor joins too.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(ServerConnection &)> handler,
                            Loopback address = Loopback::ipv4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    // Peer port of the accepted connection (host order), 0 before one arrived.
    uint16_t peer_port() const { return peer_port_; }
    bool accepted() const { return accepted_; }
    void join();

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> peer_port_{0};
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// A system daemon started inetd style: the first connection on a loopback listener (127.0.0.1
// or ::1) becomes the daemon's standard input, output and error. The destructor kills and reaps
// it.
class InetdDaemon {
  public:
    explicit InetdDaemon(const std::string &program, Loopback address = Loopback::ipv4);
    ~InetdDaemon();
    InetdDaemon(const InetdDaemon &) = delete;
    InetdDaemon &operator=(const InetdDaemon &) = delete;

    uint16_t port() const { return port_; }
    // The first of the paths that is an executable file, "" if none.
    static std::string find(std::initializer_list<const char *> paths);

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<pid_t> child_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string program_;
};

// Puts a stack in place that forwards every operation to the stack in use, except that the
// service lookups named in `ports` answer with the given port (host order).
class ServicePorts {
  public:
    explicit ServicePorts(const std::map<std::string, uint16_t> &ports);
    ~ServicePorts();
    ServicePorts(const ServicePorts &) = delete;
    ServicePorts &operator=(const ServicePorts &) = delete;

  private:
    stack_ops ops_{};
    const stack_ops *previous_ = nullptr;
};

// Reads a non-blocking session socket through NL_SELECT and NL_READSOCKET until the text
// received contains `until`, the peer closes, a read fails, or the time runs out.
std::string read_session(int16_t s, const std::string &until, int timeout_ms = SESSION_TIMEOUT_MS);

}  // namespace qtest
