// The plain service: no protocol at all, the line session straight on the connection.
#include "line_session.h"
#include "services.h"

namespace demo {

namespace {

// Feeds each received byte to a line session and sends the session's output back unchanged. A quit
// ends in close_after_flush(), so the goodbye is still written. In line mode only the echo of
// typed characters is off; answers and prompts still go out.
class PlainConnection : public Connection {
  public:
    PlainConnection(Loop &loop, int fd, std::string peer, bool line_mode)
        : Connection(loop, fd, std::move(peer)),
          session_(
              "plain", info_, [this](std::string_view s) { send(s); },
              [this] { close_after_flush(); }) {
        session_.set_echo(!line_mode);
    }

    void on_start() override {
        loop().log("plain connection from " + peer());
        session_.start();
    }
    void on_input(std::string_view bytes) override {
        for (char c : bytes)
            session_.input(c);
    }

  private:
    // Never filled in, so size, term and whoami give their "not known" answers.
    ClientInfo info_;
    LineSession session_;
};

}  // namespace

Factory plain_service(bool line_mode) {
    return [line_mode](Loop &loop, int fd, std::string peer) -> std::unique_ptr<Connection> {
        return std::make_unique<PlainConnection>(loop, fd, std::move(peer), line_mode);
    };
}

}  // namespace demo
