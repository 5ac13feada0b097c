// A poll-driven loopback server for the soak: a telnet echo service that interleaves option
// requests, subnegotiations and doubled IACs into what it echoes, and a service that answers the
// end of every connection with a reset. Raw Linux sockets, one thread, no stack descriptors.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

// The soak's data: a byte stream that a session and the server both derive from one seed.
// About one byte in eight is 255, so doubled IACs are common in both directions.
class SoakStream {
  public:
    explicit SoakStream(uint64_t seed) : state_(seed) {}
    uint8_t next();
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next64() % n); }

  private:
    uint64_t next64();
    uint64_t state_;
};

// 32-bit FNV-1a, the running checksum both ends keep of the payload.
inline uint32_t fnv1a(uint32_t sum, uint8_t byte) {
    return (sum ^ byte) * 16777619u;
}
constexpr uint32_t FNV_START = 2166136261u;

// What the echo service saw on one connection, known once the peer has closed it.
struct SoakConnection {
    uint16_t peer_port = 0;   // host order
    uint64_t payload_in = 0;  // data bytes after the telnet commands were taken out
    uint64_t mismatched = 0;  // of those, bytes that differ from the session's stream
    uint32_t checksum_in = FNV_START;
    uint64_t payload_out = 0;   // data bytes echoed (before doubling)
    uint64_t commands_out = 0;  // telnet commands interleaved
    uint64_t answers_in = 0;    // option answers received (IAC DO/DONT/WILL/WONT option)
    uint64_t bad_commands = 0;  // any other command from the client: a protocol fault
    bool closed = false;
};

class SoakServer {
  public:
    // reset_when_closed: reads and drops what comes, and when the client closes, resets the
    // connection, so that no end of it is left in TIME_WAIT. slow_telnet_echo: the echo service
    // with a small receive buffer, reading a little from each connection every millisecond, so
    // that the client's sends meet a full buffer; it reads nothing until release_reads().
    enum class Mode { telnet_echo, reset_when_closed, slow_telnet_echo };
    explicit SoakServer(Mode mode);
    ~SoakServer();
    SoakServer(const SoakServer &) = delete;
    SoakServer &operator=(const SoakServer &) = delete;

    uint16_t port() const { return port_; }
    uint64_t accepted() const { return accepted_; }
    // Lets a slow server start reading: until then every client's send buffer can only fill,
    // however fast or loaded the machine is.
    void release_reads();
    // The figures of every echo connection the client has closed.
    std::vector<SoakConnection> connections();
    // True once `count` connections have been accepted and closed, false if the time runs out.
    bool wait_closed(size_t count, int timeout_ms);

    // The first payload byte of every session names its stream: the seed of session k is
    // stream_seed(k), for k below 255.
    static uint64_t stream_seed(uint8_t session) { return 0xD1B54A32D192ED03ull * (session + 1); }

  private:
    struct Peer;
    void serve();
    void accept_all();
    void read_from(Peer &peer);
    void write_to(Peer &peer);
    void finish(Peer &peer);

    Mode mode_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reads_held_{false};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> closed_{0};
    std::mutex lock_;
    std::vector<SoakConnection> done_;
    std::vector<Peer *> peers_;
    std::thread thread_;
};

}  // namespace qtest
