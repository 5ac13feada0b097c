// Connect to login prompt against inetutils-telnetd, started inetd style on loopback for each
// connection: an NL_OPENCOMS telnet session beside a raw client that sends the same answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "qnetlib.h"
#include "support/bench_library.h"
#include "tests/support/inetd_child.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *kTelnetd = "/usr/sbin/telnetd";
constexpr const char *kPrompt = "login: ";
constexpr int kWaitMs = 5000;

// Each connection on the listener becomes the standard input, output and error of a telnetd of
// its own, as inetd would start it; finished daemons are reaped as the next ones come.
class telnetd_service {
  public:
    bool start() { return loop_.start(spawn, reap); }
    ~telnetd_service() {
        loop_.stop();
        reap();
    }
    uint16_t port() const { return loop_.port(); }

  private:
    static void reap() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    static void spawn(int fd) {
        qtest::spawn_inetd_child(kTelnetd, fd);
        close(fd);
    }

    bench::accept_loop loop_;
};

void set_nodelay(int fd, int on) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The telnet profile form through a services file of the user's own, as the opening bench does.
constexpr const char *kServiceProfile = "BENCHTD.INI";

// Why the benchmarks cannot run here, or nullptr. A skip, not a failure: the figure needs root
// (telnetd starts login) and the daemon installed.
const char *unavailable() {
    if (geteuid() != 0) return "needs root (telnetd runs login)";
    if (access(kTelnetd, X_OK) != 0) return "no inetutils-telnetd installed";
    return nullptr;
}

enum class nagle { off, on };

// The library's session: open, then select and read until the prompt. With nagle::on the
// session's TCP_NODELAY is cleared after the opening, as sessions were before they set it.
void prompt_ours(benchmark::State &state, nagle mode) {
    if (const char *why = unavailable()) return state.SkipWithError(why);
    bench::close_all_sockets();
    telnetd_service daemon;
    if (!daemon.start()) return bench::fail(state, "no listener");
    bench::point_telnet_at(kServiceProfile, daemon.port());
    nl_open_request request{0, kServiceProfile, "telnet"};
    for (auto _ : state) {
        auto start = clock_type::now();
        int16_t err = 0;
        int16_t s = NL_OPENCOMS("127.0.0.1", "bench", 0, &request, 0, &err);
        if (s < 0) return bench::fail(state, "NL_OPENCOMS failed");
        if (mode == nagle::on) set_nodelay(bench::linux_fd(s), 0);
        std::string seen;
        while (seen.find(kPrompt) == std::string::npos) {
            nl_fd_set readable{};
            readable.fds_bits[0] = static_cast<uint16_t>(1u << s);
            nl_timeval limit{kWaitMs / 1000, 0};
            if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &limit, &err) !=
                1) {
                return bench::fail(state, "no prompt from telnetd");
            }
            char buffer[512];
            int16_t n = NL_READSOCKET(s, buffer, sizeof buffer, &err);
            if (n > 0) {
                seen.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || err != NL_EWOULDBLOCK) {
                return bench::fail(state, "session ended before the prompt");
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        bench::reset_on_close(bench::linux_fd(s));
        NL_CLOSESOCKET(s, &err);
    }
    state.SetItemsProcessed(state.iterations());
}

// A raw client's telnet answers, those of the library's policy, each kind at most once per
// option: requests to enable echo and go-ahead suppression agreed, every other one refused.
class raw_telnet {
  public:
    // Strips the commands of one read, queueing their answers in `answers`; returns the data.
    std::string feed(const char *in, size_t n, std::string &answers) {
        std::string data;
        for (size_t i = 0; i < n; ++i) {
            auto c = static_cast<uint8_t>(in[i]);
            switch (state_) {
                case 0:
                    if (c == 255) {
                        state_ = 1;
                    } else {
                        data += static_cast<char>(c);
                    }
                    break;
                case 1:
                    if (c >= 251 && c <= 254) {
                        verb_ = c;
                        state_ = 2;
                    } else {
                        state_ = c == 250 ? 3 : 0;
                    }
                    break;
                case 2:
                    answer(verb_, c, answers);
                    state_ = 0;
                    break;
                case 3:
                    if (c == 255) state_ = 4;
                    break;
                default:
                    state_ = c == 240 ? 0 : 3;
                    break;
            }
        }
        return data;
    }

  private:
    void answer(uint8_t verb, uint8_t option, std::string &out) {
        bool known = option == 1 || option == 3;  // ECHO, SGA
        auto send_once = [&](uint8_t kind) {
            std::bitset<256> &sent = sent_[kind - 251];
            if (sent[option]) return;
            sent[option] = true;
            out += {'\xff', static_cast<char>(kind), static_cast<char>(option)};
        };
        switch (verb) {
            case 251:  // WILL
                send_once(known ? 253 : (option == 24 ? 252 : 254));
                break;
            case 253:  // DO
                send_once(252);
                if (known) send_once(253);
                break;
            case 254:  // DONT
                if (known) {
                    send_once(253);
                } else if (option == 24) {
                    send_once(252);
                }
                break;
            default:
                break;
        }
    }

    int state_ = 0;
    uint8_t verb_ = 0;
    std::array<std::bitset<256>, 4> sent_{};
};

enum class answers_go { together, each, together_quickack };

// The raw client: connect, poll and recv until the prompt, the answers of each read sent in one
// send with TCP_NODELAY, and each read acknowledged at once (the baseline): telnetd's own Nagle
// rule holds the prompt back until the banner before it is acknowledged. References: the same
// without the quick acknowledgement, and each answer in a send of its own under Nagle's rule
// (how the library answered at first).
void prompt_raw(benchmark::State &state, nagle mode, answers_go batching) {
    if (const char *why = unavailable()) return state.SkipWithError(why);
    telnetd_service daemon;
    if (!daemon.start()) return bench::fail(state, "no listener");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(daemon.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        auto start = clock_type::now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return bench::fail(state, "raw connect failed");
        }
        if (mode == nagle::off) set_nodelay(fd, 1);
        raw_telnet telnet;
        std::string seen;
        while (seen.find(kPrompt) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            ssize_t n = poll(&p, 1, kWaitMs) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
            if (batching == answers_go::together_quickack) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            }
            if (n <= 0) {
                close(fd);
                return bench::fail(state, "raw client: no prompt from telnetd");
            }
            std::string answers;
            seen += telnet.feed(buffer, static_cast<size_t>(n), answers);
            if (batching != answers_go::each) {
                if (!answers.empty()) send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
            } else {
                for (size_t at = 0; at < answers.size(); at += 3)
                    send(fd, answers.data() + at, 3, MSG_NOSIGNAL);
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        bench::reset_on_close(fd);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(prompt_ours, nodelay, nagle::off)
    ->Name("telnetd_prompt/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt_ours, nagle, nagle::on)
    ->Name("telnetd_prompt/reference_ours_nagle")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt_raw, nodelay, nagle::off, answers_go::together)
    ->Name("telnetd_prompt/reference_raw_nodelay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt_raw, nagle_each, nagle::on, answers_go::each)
    ->Name("telnetd_prompt/reference_raw_nagle_each")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(prompt_raw, quickack, nagle::off, answers_go::together_quickack)
    ->Name("telnetd_prompt/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
