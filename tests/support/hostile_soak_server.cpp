// The soak's loopback server: a telnet echo service with commands interleaved, and a service
// that resets every connection its client closes; one poll-driven thread over raw sockets.
#include "support/hostile_soak_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/loopback.h"

namespace qtest {

namespace {

using namespace std::string_literals;

constexpr uint8_t IAC = 255, WILL = 251, DONT = 254;

// What the echo service slips into its output: option requests the library answers, others it
// refuses, commands it must drop, and subnegotiations (one with a doubled IAC inside).
const std::array<std::string, 14> commands = {
    "\xff\xfb\x01"s,                              // WILL ECHO
    "\xff\xfb\x03"s,                              // WILL SGA
    "\xff\xfd\x18"s,                              // DO TERMTYPE
    "\xff\xfd\x01"s,                              // DO ECHO
    "\xff\xfe\x01"s,                              // DONT ECHO
    "\xff\xfc\x03"s,                              // WONT SGA
    "\xff\xfd\x1f"s,                              // DO NAWS
    "\xff\xfb\x28"s,                              // WILL option 40
    "\xff\xf1"s,                                  // NOP
    "\xff\xf9"s,                                  // GA
    "\xff\xf6"s,                                  // AYT
    "\xff\xfa\x18\x01\xff\xf0"s,                  // SB TERMTYPE SEND SE
    "\xff\xfa\x1f\x00\x50\xff\xff\x18\xff\xf0"s,  // SB NAWS 80 x 65304: a doubled IAC inside
    "\xff\xfa\xff\xff\xff\xf0"s,                  // SB of option 255, nothing but a doubled IAC
};
constexpr uint32_t COMMAND_EVERY = 48;  // on average, one command per this many data bytes
constexpr uint32_t LARGEST_PIECE = 2048;
constexpr size_t SLOW_READ = 64;  // bytes a slow peer takes per round
constexpr int SLOW_RECEIVE_BUFFER = 4096;

// An abortive close: a reset instead of a FIN, so neither end keeps the port in TIME_WAIT.
void reset_close(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

}  // namespace

uint64_t SoakStream::next64() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint8_t SoakStream::next() {
    const uint64_t r = next64();
    return (r & 7) == 0 ? 255 : static_cast<uint8_t>(r >> 8);
}

// One connection of the echo service: the parser of what the client sends, the session's
// stream to check it against, and the output not yet written.
struct SoakServer::Peer {
    enum class In { data, iac, verb };
    int fd = -1;
    SoakConnection figures;
    In state = In::data;
    bool have_session = false;
    SoakStream expected{0};
    SoakStream noise;
    std::string out;
    size_t out_at = 0;
    bool finished = false;

    Peer(int f, uint16_t port) : fd(f), noise(0xC0FFEEull + port) { figures.peer_port = port; }

    void payload(uint8_t b) {
        if (!have_session) {
            expected = SoakStream(stream_seed(b));
            have_session = true;
        } else if (expected.next() != b) {
            ++figures.mismatched;
        }
        ++figures.payload_in;
        figures.checksum_in = fnv1a(figures.checksum_in, b);
        echo(b);
    }

    void echo(uint8_t b) {
        out.push_back(static_cast<char>(b));
        if (b == IAC) out.push_back(static_cast<char>(IAC));
        // A telnet sender sends a bare CR as CR NUL, and the client drops the NUL.
        if (b == '\r') out.push_back('\0');
        ++figures.payload_out;
        if (noise.below(COMMAND_EVERY) == 0) {
            out += commands[noise.below(commands.size())];
            ++figures.commands_out;
        }
    }

    // The client sends data (255 doubled) and the library's option answers, nothing else.
    void parse(uint8_t b) {
        switch (state) {
            case In::data:
                if (b == IAC) {
                    state = In::iac;
                } else {
                    payload(b);
                }
                break;
            case In::iac:
                if (b == IAC) {
                    payload(b);
                    state = In::data;
                } else if (b >= WILL && b <= DONT) {
                    state = In::verb;
                } else {
                    ++figures.bad_commands;
                    state = In::data;
                }
                break;
            case In::verb:
                ++figures.answers_in;
                state = In::data;
                break;
        }
    }
};

SoakServer::SoakServer(Mode mode) : mode_(mode), reads_held_(mode == Mode::slow_telnet_echo) {
    listener_ = listen_on_loopback(64, port_, SOCK_NONBLOCK);
    if (listener_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("soak server: cannot listen on loopback");
    }
    thread_ = std::thread([this] { serve(); });
}

SoakServer::~SoakServer() {
    stop_ = true;
    [[maybe_unused]] ssize_t ignored = write(wake_[1], "x", 1);
    thread_.join();
    for (Peer *peer : peers_) {
        reset_close(peer->fd);
        delete peer;
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void SoakServer::release_reads() {
    reads_held_ = false;
    [[maybe_unused]] ssize_t ignored = write(wake_[1], "x", 1);
}

std::vector<SoakConnection> SoakServer::connections() {
    std::lock_guard guard(lock_);
    return done_;
}

bool SoakServer::wait_closed(size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (closed_ >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SoakServer::serve() {
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
        for (Peer *peer : peers_) {
            short events = reads_held_ ? 0 : POLLIN;
            if (peer->out_at < peer->out.size()) events |= POLLOUT;
            fds.push_back({peer->fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        if (mode_ == Mode::slow_telnet_echo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fds[0].revents & POLLIN) {
            char drained[16];
            [[maybe_unused]] ssize_t ignored = read(wake_[0], drained, sizeof drained);
        }
        if (fds[1].revents & POLLIN) accept_all();
        // Peers accepted just now have no entry yet; they are polled next time round.
        for (size_t i = 2; i < fds.size(); ++i) {
            Peer &peer = *peers_[i - 2];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(peer);
            if (!peer.finished && (fds[i].revents & POLLOUT)) write_to(peer);
        }
        for (size_t i = 0; i < peers_.size();) {
            if (peers_[i]->finished) {
                finish(*peers_[i]);
                delete peers_[i];
                peers_.erase(peers_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

void SoakServer::accept_all() {
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&from), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ++accepted_;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (mode_ == Mode::slow_telnet_echo) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SLOW_RECEIVE_BUFFER, sizeof SLOW_RECEIVE_BUFFER);
        }
        peers_.push_back(new Peer(fd, ntohs(from.sin_port)));
    }
}

void SoakServer::read_from(Peer &peer) {
    std::array<uint8_t, 65536> buffer;
    const size_t want = mode_ == Mode::slow_telnet_echo ? SLOW_READ : buffer.size();
    ssize_t got = recv(peer.fd, buffer.data(), want, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        peer.finished = true;
        return;
    }
    if (mode_ == Mode::reset_when_closed) return;
    for (ssize_t i = 0; i < got; ++i)
        peer.parse(buffer[static_cast<size_t>(i)]);
    write_to(peer);
}

// Writes in pieces of random size, so that commands and doubled IACs fall across segments.
void SoakServer::write_to(Peer &peer) {
    while (peer.out_at < peer.out.size()) {
        size_t piece =
            std::min<size_t>(peer.out.size() - peer.out_at, 1 + peer.noise.below(LARGEST_PIECE));
        ssize_t n =
            send(peer.fd, peer.out.data() + peer.out_at, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        peer.out_at += static_cast<size_t>(n);
    }
    if (peer.out_at == peer.out.size()) {
        peer.out.clear();
        peer.out_at = 0;
    }
}

void SoakServer::finish(Peer &peer) {
    reset_close(peer.fd);
    if (mode_ != Mode::reset_when_closed) {
        peer.figures.closed = true;
        std::lock_guard guard(lock_);
        done_.push_back(peer.figures);
    }
    ++closed_;
}

}  // namespace qtest
