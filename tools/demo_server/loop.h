// The demo server's event loop: loopback listeners, connections with output buffers, timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

using Clock = std::chrono::steady_clock;

class Loop;

// One accepted connection. Subclasses see the bytes that arrive and answer with send().
class Connection {
  public:
    Connection(Loop &loop, int fd, std::string peer);
    virtual ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    virtual void on_start() {}
    virtual void on_input(std::string_view bytes) = 0;
    // The client closed its side; the default ends the connection once output is written.
    virtual void on_peer_closed() { close_after_flush(); }
    virtual void on_timer() {}
    // Everything queued so far has been written (for output produced in chunks).
    virtual void on_drained() {}

    void send(std::string_view bytes);
    // One byte of urgent data, as rlogin servers send their control bytes.
    void send_urgent(uint8_t byte);
    void close_after_flush();
    void close_now() { closed_ = true; }
    // While producing, on_drained() is asked for more output whenever the queue runs empty.
    void set_producing(bool producing);
    void set_timer(std::chrono::milliseconds delay);
    void cancel_timer() { timer_armed_ = false; }

    const std::string &peer() const { return peer_; }
    Loop &loop() { return loop_; }

  private:
    friend class Loop;
    void flush();
    void handle_readable();
    void begin_linger();

    Loop &loop_;
    int fd_;
    std::string peer_;
    std::string out_;
    bool closing_ = false;
    bool closed_ = false;
    bool shut_ = false;
    bool peer_closed_ = false;
    bool producing_ = false;
    bool in_flush_ = false;
    bool timer_armed_ = false;
    Clock::time_point timer_at_{};
    Clock::time_point linger_until_{};
};

using Factory = std::function<std::unique_ptr<Connection>(Loop &, int fd, std::string peer)>;

class Loop {
  public:
    // Listens on 127.0.0.1:port (0: the kernel picks); returns the port, or -1 with errno set.
    int listen_loopback(uint16_t port, Factory factory);
    // Runs until stop() or a termination signal; a lifetime of 0 means no limit.
    void run(std::chrono::seconds lifetime);
    void stop() { running_ = false; }
    void log(const std::string &line) const;
    void set_quiet(bool quiet) { quiet_ = quiet; }

  private:
    struct Listener {
        int fd;
        Factory factory;
    };
    void accept_from(Listener &listener);
    int poll_timeout_ms(Clock::time_point deadline) const;

    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool running_ = true;
    bool quiet_ = false;
};

}  // namespace demo
