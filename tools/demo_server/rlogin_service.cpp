// The demo's rlogin server: the login record and verdict, window size messages, the line session.
#include <array>
#include <cstdint>
#include <vector>

#include "line_session.h"
#include "services.h"

namespace demo {

namespace {

constexpr size_t MAX_LOGIN_RECORD = 1024;
constexpr auto LOGIN_TIMEOUT = std::chrono::seconds(30);
// The verdict goes alone: the client reads it in one receive and drops whatever came with it.
constexpr auto BANNER_DELAY = std::chrono::milliseconds(150);
constexpr uint8_t WINDOW_REQUEST = 0x80;  // urgent control byte: send window sizes
constexpr size_t WINDOW_MESSAGE = 12;     // FF FF 's' 's', then rows, columns, x and y pixels
constexpr const char *REFUSED_USER = "refuse";

class RloginConnection : public Connection {
  public:
    RloginConnection(Loop &loop, int fd, std::string peer)
        : Connection(loop, fd, std::move(peer)),
          session_(
              "rlogin", info_, [this](std::string_view s) { send(s); },
              [this] { close_after_flush(); }) {}

    void on_start() override {
        loop().log("rlogin connection from " + peer());
        set_timer(LOGIN_TIMEOUT);
    }

    void on_timer() override {
        if (!logged_in_) {
            loop().log("rlogin client " + peer() + " sent no login record in time");
            close_now();
            return;
        }
        send_urgent(WINDOW_REQUEST);
        session_.start();
    }

    void on_input(std::string_view bytes) override {
        size_t used = 0;
        if (!logged_in_) {
            used = take_login(bytes);
            if (!logged_in_) return;
        }
        for (char c : bytes.substr(used))
            data_byte(static_cast<uint8_t>(c));
    }

  private:
    // Collects "\0client\0server\0term/speed\0"; returns how many bytes of `bytes` it used.
    size_t take_login(std::string_view bytes) {
        size_t used = 0;
        while (used < bytes.size() && fields_.size() < 4) {
            char c = bytes[used++];
            if (c == '\0') {
                fields_.push_back(current_);
                current_.clear();
            } else {
                current_.push_back(c);
            }
            if (++record_size_ > MAX_LOGIN_RECORD) {
                loop().log("rlogin client " + peer() + " sent an oversized login record");
                close_now();
                return bytes.size();
            }
        }
        if (fields_.size() < 4) return used;
        if (!fields_[0].empty()) {
            loop().log("rlogin client " + peer() + " sent a malformed login record");
            close_now();
            return bytes.size();
        }
        info_.user = fields_[2];
        info_.terminal = fields_[3];
        const std::string port = peer().substr(peer().rfind(':') + 1);
        loop().log("rlogin login from " + peer() + ": client user '" + fields_[1] +
                   "', server user '" + fields_[2] + "', terminal '" + fields_[3] + "'" +
                   (std::stoi(port) < 1024 ? "" : " (source port not reserved; accepted anyway)"));
        if (info_.user == REFUSED_USER) {
            send(std::string("\x01") + "Login refused for user " + REFUSED_USER + ".");
            close_after_flush();
            return bytes.size();
        }
        send(std::string_view("\0", 1));
        logged_in_ = true;
        set_timer(BANNER_DELAY);
        return used;
    }

    // Client data: window size messages are taken out, everything else goes to the session.
    void data_byte(uint8_t b) {
        static constexpr std::array<uint8_t, 4> magic = {0xff, 0xff, 's', 's'};
        if (pending_.empty() && b != magic[0]) {
            session_.input(static_cast<char>(b));
            return;
        }
        pending_.push_back(b);
        const size_t n = pending_.size();
        if (n <= magic.size() && b != magic[n - 1]) {
            // Not a window message after all: its bytes were data, the last one maybe a new start.
            std::vector<uint8_t> bytes;
            bytes.swap(pending_);
            for (size_t i = 0; i + 1 < bytes.size(); ++i)
                session_.input(static_cast<char>(bytes[i]));
            data_byte(bytes.back());
            return;
        }
        if (n < WINDOW_MESSAGE) return;
        info_.rows = pending_[4] << 8 | pending_[5];
        info_.columns = pending_[6] << 8 | pending_[7];
        pending_.clear();
        loop().log("rlogin client " + peer() + " window " + std::to_string(info_.rows) + "x" +
                   std::to_string(info_.columns));
    }

    ClientInfo info_;
    LineSession session_;
    std::vector<std::string> fields_;
    std::string current_;
    size_t record_size_ = 0;
    bool logged_in_ = false;
    std::vector<uint8_t> pending_;
};

}  // namespace

Factory rlogin_service() {
    return [](Loop &loop, int fd, std::string peer) -> std::unique_ptr<Connection> {
        return std::make_unique<RloginConnection>(loop, fd, std::move(peer));
    };
}

}  // namespace demo
