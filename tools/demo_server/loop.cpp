// The demo server's event loop: one poll() over the listeners and connections, with timers.
#include "loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace demo {

namespace {

// Drives nonblocking sockets from a single thread. Each round of run() polls, writes queued
// output, passes received bytes to the connections, accepts new clients and then fires due timers.
// Connection methods mark the end of a connection in flags (closing_, shut_, closed_), and run()
// erases closed ones only at the end of a round, so a callback may end its own connection without
// being destroyed underneath itself. An orderly end goes from closing_ through an empty out_ to a
// half-close and a short linger.
constexpr size_t MAX_CONNECTIONS = 64;
constexpr size_t MAX_QUEUED = 4u << 20;  // a client that never reads is dropped here
constexpr auto LINGER = std::chrono::seconds(2);

// Written in a signal handler and read by the loop, hence the volatile sig_atomic_t; the handler
// does nothing but store.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signo) {
    stop_signal = signo;
}

std::string address_text(const sockaddr_in &sa) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

// Takes over fd: the destructor closes it, which happens when run() erases the connection or
// clears the list.
Connection::Connection(Loop &loop, int fd, std::string peer)
    : loop_(loop), fd_(fd), peer_(std::move(peer)) {}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
    if (closed_ || shut_) return;
    out_.append(bytes);
    // Tested before any write is tried, so unsent output plus the new bytes must fit in 4 MiB
    // together.
    if (out_.size() > MAX_QUEUED) {
        loop_.log(peer_ + ": client does not read its output, dropping it");
        closed_ = true;
        return;
    }
    // on_drained() calls send() from inside flush(); the bytes are then only queued, and the loop
    // already running there writes them instead of recursing.
    if (!in_flush_) flush();
}

void Connection::send_urgent(uint8_t byte) {
    if (closed_ || shut_) return;
    // Earlier output goes first so the urgent byte keeps its place in the stream.
    flush();
    // Urgent data goes straight out; it is one byte and the socket buffer is rarely full here.
    if (out_.empty()) ::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
}

void Connection::close_after_flush() {
    // Only a flag: run() starts the half-close at the end of the round in which out_ is found
    // empty.
    closing_ = true;
}

void Connection::set_producing(bool producing) {
    producing_ = producing;
    if (producing_ && !in_flush_) flush();
}

void Connection::set_timer(std::chrono::milliseconds delay) {
    timer_armed_ = true;
    timer_at_ = Clock::now() + delay;
}

void Connection::flush() {
    in_flush_ = true;
    while (!closed_ && !shut_) {
        if (out_.empty()) {
            // closing_ wins over producing_, so a connection that is ending asks for no more
            // output.
            if (closing_ || !producing_) break;
            on_drained();
            // A producer that added nothing ends the loop here; otherwise it would be asked again
            // forever.
            if (out_.empty()) break;
        }
        ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket buffer is full. The rest stays in out_, which makes run() poll for
            // POLLOUT and call flush() again.
            break;
        } else {
            closed_ = true;
        }
    }
    in_flush_ = false;
}

void Connection::handle_readable() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        // After the half-close, bytes are still read but thrown away, so that the client's own
        // close can be noticed.
        if (!shut_ && !peer_closed_) on_input(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
        if (shut_) {
            closed_ = true;
        } else if (!peer_closed_) {
            peer_closed_ = true;
            on_peer_closed();
        }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closed_ = true;
    }
}

// Output written and the connection is to end: half-close, then wait briefly for the client to
// close too, so that unread client bytes never turn the close into a reset that loses output.
void Connection::begin_linger() {
    ::shutdown(fd_, SHUT_WR);
    shut_ = true;
    linger_until_ = Clock::now() + LINGER;
    // The client has closed already, so there is nothing to linger for.
    if (peer_closed_) closed_ = true;
}

int Loop::listen_loopback(uint16_t port, Factory factory) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // getsockname() overwrites sa with the bound address, which turns a requested port 0 into the
    // real one for the return value.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || ::listen(fd, 16) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
        // close() may change errno, and the caller reports the error that made the setup fail.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    listeners_.push_back(Listener{fd, std::move(factory)});
    return ntohs(sa.sin_port);
}

void Loop::log(const std::string &line) const {
    if (!quiet_) std::fprintf(stderr, "nldemo_server: %s\n", line.c_str());
}

void Loop::accept_from(Listener &listener) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd =
        accept4(listener.fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is nonblocking, so a client that vanished between poll and accept ends up here
    // and not in a blocked server.
    if (fd < 0) return;
    if (connections_.size() >= MAX_CONNECTIONS) {
        log("too many connections, refusing " + address_text(sa));
        ::close(fd);
        return;
    }
    int one = 1;
    // Echo goes out in tiny writes, which Nagle's algorithm could hold back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.push_back(listener.factory(*this, fd, address_text(sa)));
    // Called only once the connection is in the list, so what on_start() sends or arms is served
    // by the normal rounds.
    connections_.back()->on_start();
}

int Loop::poll_timeout_ms(Clock::time_point deadline) const {
    Clock::time_point next = deadline;
    for (const auto &c : connections_) {
        if (c->timer_armed_) next = std::min(next, c->timer_at_);
        if (c->shut_) next = std::min(next, c->linger_until_);
    }
    if (next == Clock::time_point::max()) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // The cast drops fractions, so one millisecond is added: 1.7 ms left becomes 1 and then 2,
    // where 1 would wake too early and spin. An overdue time gives 0, and a far one is cut to a
    // minute, after which the loop simply computes again.
    return static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 60000));
}

void Loop::run(std::chrono::seconds lifetime) {
    sigset_t block{}, during_poll{};
    sigemptyset(&block);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, signo);
    // The stop signals stay blocked except inside ppoll(), which swaps in the old mask atomically.
    // A signal arriving between the loop's test of stop_signal and the wait thus stays pending and
    // interrupts ppoll(), where otherwise it could go unnoticed until the next event.
    sigprocmask(SIG_BLOCK, &block, &during_poll);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigaction(signo, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    const Clock::time_point deadline =
        lifetime.count() > 0 ? Clock::now() + lifetime : Clock::time_point::max();

    std::vector<pollfd> fds;
    while (running_ && stop_signal == 0 && Clock::now() < deadline) {
        fds.clear();
        // Listeners come first, then connections in list order; the code below finds connection i
        // at listeners_.size() + i, so nothing may be removed from either list before the round
        // ends.
        for (const auto &l : listeners_)
            fds.push_back(pollfd{l.fd, POLLIN, 0});
        for (const auto &c : connections_) {
            short events = POLLIN;
            if (!c->out_.empty()) events |= POLLOUT;
            fds.push_back(pollfd{c->fd_, events, 0});
        }
        int ms = poll_timeout_ms(deadline);
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        int ready = ppoll(fds.data(), fds.size(), ms < 0 ? nullptr : &ts, &during_poll);
        // An interrupted wait falls through with ready at -1: the socket loops are skipped, timers
        // still run, and the loop condition then sees the signal.
        if (ready < 0 && errno != EINTR) break;

        // Connections accepted below are polled from the next round on.
        const size_t polled = connections_.size();
        for (size_t i = 0; i < polled && ready > 0; ++i) {
            Connection &c = *connections_[i];
            short revents = fds[listeners_.size() + i].revents;
            if (revents & POLLOUT) c.flush();
            if (revents & (POLLIN | POLLHUP | POLLERR)) c.handle_readable();
        }
        for (size_t i = 0; i < listeners_.size() && ready > 0; ++i) {
            if (fds[i].revents & POLLIN) accept_from(listeners_[i]);
        }
        const auto now = Clock::now();
        for (auto &c : connections_) {
            if (c->timer_armed_ && now >= c->timer_at_ && !c->closed_) {
                // Disarmed before the callback, so that on_timer() can arm the next one.
                c->timer_armed_ = false;
                c->on_timer();
            }
            if (c->shut_ && now >= c->linger_until_) c->closed_ = true;
            // Comes after on_timer(), so a connection whose timer just sent its last output can
            // begin to end in the same round.
            if (!c->closed_ && !c->shut_ && c->closing_ && c->out_.empty()) c->begin_linger();
        }
        std::erase_if(connections_, [](const auto &c) { return c->closed_; });
    }
    connections_.clear();
    for (const auto &l : listeners_)
        ::close(l.fd);
    listeners_.clear();
    sigprocmask(SIG_SETMASK, &during_poll, nullptr);
}

}  // namespace demo
