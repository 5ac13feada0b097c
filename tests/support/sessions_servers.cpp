// Loopback servers for the session tests: test servers, inetd-style daemons, service ports.
#include "support/sessions_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "qnetlib.h"
#include "support/inetd_child.h"
#include "support/loopback.h"
#include "support/loopback_ipv6.h"

namespace qtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as no limit. Less than one
// millisecond left counts as 0.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable; false when the deadline passes first.
bool wait_readable(int fd, Clock::time_point deadline) {
    // The time left is worked out again on each round, so signals that interrupt poll cannot
    // stretch the wait. A closed or broken connection also counts as readable, and the recv that
    // follows finds the end.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

int make_listener(uint16_t &port, Loopback address = Loopback::ipv4) {
    const int fd =
        address == Loopback::ipv6 ? listen_on_ipv6_loopback(4, port) : listen_on_loopback(4, port);
    if (fd < 0) throw std::runtime_error("test server: cannot listen on loopback");
    return fd;
}

// Accepts one connection, giving up at the deadline or when `stop` is set; -1 if none came.
int accept_one(int listener, Clock::time_point deadline, const std::atomic<bool> *stop,
               uint16_t *peer_port) {
    while (Clock::now() < deadline && (stop == nullptr || !*stop)) {
        if (!wait_readable(listener,
                           std::min(deadline, Clock::now() + std::chrono::milliseconds(100))))
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer_port != nullptr) *peer_port = peer_port_of(fd);
            return fd;
        }
    }
    return -1;
}

Clock::time_point deadline_from_now(int ms = SESSION_TIMEOUT_MS) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// ---- ServerConnection ----

std::string ServerConnection::read_bytes(size_t n) {
    // One deadline covers the whole read, however many pieces arrive. The result is shorter than n
    // when the peer closes or time runs out.
    std::string out;
    auto deadline = deadline_from_now();
    while (out.size() < n && wait_readable(fd_, deadline)) {
        char buffer[512];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read.
        ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string ServerConnection::read_nul_fields(int count) {
    std::string out;
    int seen = 0;
    auto deadline = deadline_from_now();
    // Reads single bytes so that nothing after the last NUL is taken. The NULs stay in the result:
    // two fields "ab" and "cd" come back as six bytes.
    while (seen < count && wait_readable(fd_, deadline)) {
        char c;
        if (recv(fd_, &c, 1, 0) != 1) break;
        out.push_back(c);
        if (c == '\0') ++seen;
    }
    return out;
}

void ServerConnection::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the peer into an error return, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Returns what has arrived at the deadline too, so the result alone does not tell whether the peer
// closed; wait_closed does.
std::string ServerConnection::read_until_closed() {
    std::string out;
    auto deadline = deadline_from_now();
    while (wait_readable(fd_, deadline)) {
        char buffer[512];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

bool ServerConnection::wait_closed() {
    auto deadline = deadline_from_now();
    while (wait_readable(fd_, deadline)) {
        char buffer[512];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // A connection reset counts as closed, just like an orderly end. Data that arrives before
        // is thrown away.
        if (got <= 0) return true;
    }
    return false;
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(std::function<void(ServerConnection &)> handler, Loopback address) {
    listener_ = make_listener(port_, address);
    thread_ = std::thread([this, handler = std::move(handler)] {
        uint16_t peer = 0;
        int fd = accept_one(listener_, deadline_from_now(), nullptr, &peer);
        if (fd < 0) return;
        peer_port_ = peer;
        accepted_ = true;
        ServerConnection connection(fd);
        handler(connection);
        close(fd);
    });
}

void LoopbackServer::join() {
    // A second call does nothing, so a test may join first and leave the rest to the destructor.
    if (thread_.joinable()) thread_.join();
}

LoopbackServer::~LoopbackServer() {
    // The thread still uses the listener, so it has to end before the close. If no client ever
    // came, this waits until the accept deadline.
    join();
    close(listener_);
}

// ---- InetdDaemon ----

std::string InetdDaemon::find(std::initializer_list<const char *> paths) {
    // The order of the paths is the order of preference; the first executable one is taken.
    for (const char *path : paths) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

InetdDaemon::InetdDaemon(const std::string &program, Loopback address) : program_(program) {
    listener_ = make_listener(port_, address);
    thread_ = std::thread([this] {
        int fd = accept_one(listener_, deadline_from_now(), &stop_, nullptr);
        if (fd < 0) return;
        child_ = spawn_inetd_child(program_.c_str(), fd);
        close(fd);
    });
}

InetdDaemon::~InetdDaemon() {
    // Ends the accept loop early. child_ is read only after the join, when the thread can no
    // longer set it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    pid_t pid = child_;
    if (pid > 0) {
        // The negative number reaches the child's whole process group, with any processes it
        // started there; the second kill covers a child that leads no group. waitpid then removes
        // the zombie.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(listener_);
}

// ---- ServicePorts ----

namespace {

// Kept outside the class because a function in the table gets no object. Only one ServicePorts can
// therefore be in use at a time.
const stack_ops *service_forward = nullptr;
std::map<std::string, uint16_t> service_overrides;
stack_servent service_entry{};

stack_servent *overridden_getservbyname(const char *name, const char *proto) {
    // A null name, like any name without an override, goes to the table that was installed before.
    auto found = name != nullptr ? service_overrides.find(name) : service_overrides.end();
    if (found == service_overrides.end()) return service_forward->getservbyname(name, proto);
    // One shared entry, overwritten by the next overridden lookup. Only the port is filled in, and
    // the protocol asked for is ignored.
    service_entry.s_port = htons(found->second);
    return &service_entry;
}

}  // namespace

ServicePorts::ServicePorts(const std::map<std::string, uint16_t> &ports) {
    // The forward table and the overrides must be ready before install_stack makes the new table
    // reachable.
    service_forward = sockdos;
    service_overrides = ports;
    // A copy of the current table, so all operations but getservbyname work as before.
    ops_ = *sockdos;
    ops_.getservbyname = overridden_getservbyname;
    previous_ = install_stack(&ops_);
}

ServicePorts::~ServicePorts() {
    // Comes first, so no lookup can reach the override after its forward pointer is cleared.
    install_stack(previous_);
    service_overrides.clear();
    service_forward = nullptr;
}

// ---- read_session ----

std::string read_session(int16_t s, const std::string &until, int timeout_ms) {
    std::string out;
    auto deadline = deadline_from_now(timeout_ms);
    // An empty `until` reads up to the close or the timeout. The text is searched for in all that
    // has arrived, so it may be split across reads.
    while (until.empty() || out.find(until) == std::string::npos) {
        int left = ms_left(deadline);
        if (left == 0) break;
        // Built anew on each round, because select overwrites the set with its result.
        nl_fd_set readable{};
        // Sixteen descriptors to a word: descriptor 19 is bit 3 of word 1, the value 8.
        readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
        // Seconds and microseconds: 1500 ms left become 1 and 500000.
        nl_timeval timeout{left / 1000, (left % 1000) * 1000};
        int16_t err = 0;
        int16_t ready =
            NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &timeout, &err);
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[512];
        int16_t got = NL_READSOCKET(s, buffer, sizeof buffer, &err);
        // An NL_EWOULDBLOCK after a ready select only leads to another round; the end of the
        // stream or any other error stops the reading, and what came before is returned.
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || err != NL_EWOULDBLOCK) {
            break;
        }
    }
    return out;
}

}  // namespace qtest
