// The demo's telnet server: offers ECHO and SGA, asks for TERMTYPE and NAWS, echoes lines.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "line_session.h"
#include "services.h"

namespace demo {

namespace {

// Speaks the server side of telnet on one connection. Incoming bytes go from on_input through
// receive, which steps a state machine one byte at a time, passing data to the line session and
// commands to negotiate or end_subnegotiation. Session text leaves through send_data, which
// doubles 255, while commands go straight to send. The option tables local_ and remote_ decide
// whether a verb gets an answer, so on_start records its offers there before it sends them. In
// split mode on_timer sends the opening piecewise, and input waits in held_input_ until the
// session has started.
enum : uint8_t { SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
enum : uint8_t { OPT_ECHO = 1, OPT_SGA = 3, OPT_TERMTYPE = 24, OPT_NAWS = 31 };
enum : uint8_t { TERMTYPE_IS = 0, TERMTYPE_SEND = 1 };

// Where one side of an option stands; WantYes is an offer or request not yet answered.
enum class Q : uint8_t { No, WantYes, Yes };

// Bytes beyond this are dropped while the parser goes on looking for IAC SE, so a long
// subnegotiation cannot grow sub_ without limit.
constexpr size_t MAX_SUBNEGOTIATION = 64;
constexpr auto SPLIT_PAUSE = std::chrono::milliseconds(100);

std::string command(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string termtype_send() {
    return std::string{static_cast<char>(IAC),          static_cast<char>(SB),
                       static_cast<char>(OPT_TERMTYPE), static_cast<char>(TERMTYPE_SEND),
                       static_cast<char>(IAC),          static_cast<char>(SE)};
}

class TelnetConnection : public Connection {
  public:
    TelnetConnection(Loop &loop, int fd, std::string peer, TelnetOptions options)
        : Connection(loop, fd, std::move(peer)),
          options_(options),
          session_(
              "telnet", info_, [this](std::string_view s) { send_data(s); },
              [this] { close_after_flush(); }) {}

    void on_start() override {
        loop().log("telnet connection from " + peer());
        // "echo off" and "echo on" withdraw and offer the server's echo in mid-session.
        session_.set_commands([this](std::string_view line) {
            if (line != "echo off" && line != "echo on") return false;
            const bool on = line == "echo on";
            // Switching on leaves WantYes, so the client's DO is taken as the answer and gets no
            // second WILL. Switching off goes straight to No, so the confirming DONT gets no
            // second WONT.
            local_[OPT_ECHO] = on ? Q::WantYes : Q::No;
            send(command(on ? WILL : WONT, OPT_ECHO));
            session_.set_echo(on);
            send_data(on ? "server echo on\r\n" : "server echo off\r\n");
            return true;
        });
        if (!options_.line_mode) local_[OPT_ECHO] = Q::WantYes;
        local_[OPT_SGA] = Q::WantYes;
        remote_[OPT_TERMTYPE] = Q::WantYes;
        remote_[OPT_NAWS] = Q::WantYes;
        session_.set_echo(!options_.line_mode);
        std::string opening = (options_.line_mode ? "" : command(WILL, OPT_ECHO)) +
                              command(WILL, OPT_SGA) + command(DO, OPT_TERMTYPE) +
                              command(DO, OPT_NAWS);
        if (options_.subnegotiate_always) {
            // Setting asked_termtype_ here keeps negotiate from asking again when the client's
            // WILL TERMTYPE arrives.
            opening += termtype_send();
            asked_termtype_ = true;
        }
        if (!options_.split) {
            send(opening);
            session_.start();
            return;
        }
        // Cut after the first IAC, inside the second command and between DO and its option.
        const size_t cuts[] = {0, 1, 5, 8, opening.size()};
        // The usual 12-byte opening becomes pieces of 1, 4, 3 and 4 bytes. In line mode it has 9
        // bytes and the last piece holds 1. An opening shorter than 8 bytes would make substr
        // throw, so the cuts have to follow any change to the commands above.
        for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
            pieces_.push_back(opening.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
        // Sends the first piece at once and sets the timer for the next.
        on_timer();
    }

    // Split mode: one piece per pause, then the banner and whatever the client sent meanwhile.
    void on_timer() override {
        // With four pieces, calls one to four each send a piece and set the timer, and the fifth
        // starts the session, one pause after the last piece.
        if (next_piece_ < pieces_.size()) {
            send(pieces_[next_piece_++]);
            set_timer(SPLIT_PAUSE);
        } else if (next_piece_ == pieces_.size()) {
            // Moving past the end is what tells on_input to stop holding. It has to come before
            // the replay below, or the replayed bytes would be held again.
            ++next_piece_;
            session_.start();
            on_input(std::exchange(held_input_, std::string()));
        }
    }

    void on_input(std::string_view bytes) override {
        // No answer or echo may land between the pieces of a command cut apart on purpose.
        if (next_piece_ < pieces_.size() || (!pieces_.empty() && next_piece_ == pieces_.size())) {
            held_input_.append(bytes);
            return;
        }
        for (char c : bytes)
            receive(static_cast<uint8_t>(c));
    }

  private:
    // Iac follows a 255 in the data, Verb waits for the option byte, and SubIac follows a 255
    // inside a subnegotiation.
    enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac };

    // Data to the client: a 255 in the data goes out doubled.
    void send_data(std::string_view s) {
        std::string out;
        for (char c : s) {
            out.push_back(c);
            if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
        }
        send(out);
    }

    // The state is kept in members, so a command may be spread over several reads. The bytes 255
    // 253 1 go through Iac and Verb and end in negotiate(DO, OPT_ECHO).
    void receive(uint8_t b) {
        switch (state_) {
            case State::Data:
                if (b == IAC) {
                    state_ = State::Iac;
                } else {
                    session_.input(static_cast<char>(b));
                }
                return;
            case State::Iac:
                command_byte(b);
                return;
            case State::Verb:
                state_ = State::Data;
                negotiate(verb_, b);
                return;
            case State::Sub:
                if (b == IAC) {
                    state_ = State::SubIac;
                } else if (sub_.size() < MAX_SUBNEGOTIATION) {
                    sub_.push_back(b);
                }
                return;
            case State::SubIac:
                if (b == IAC) {
                    // A doubled 255 stands for one byte of the value: a width of 255 columns
                    // arrives as 0 255 255 and is stored as 0 255.
                    if (sub_.size() < MAX_SUBNEGOTIATION) sub_.push_back(b);
                    state_ = State::Sub;
                    return;
                }
                // Has to run before the byte is obeyed, because an SB would clear sub_ for the
                // next subnegotiation.
                end_subnegotiation();
                // IAC SE ends it; any other command after IAC ends it too and is obeyed.
                if (b != SE)
                    command_byte(b);
                else
                    state_ = State::Data;
                return;
        }
    }

    void command_byte(uint8_t b) {
        // Data is the default, so a command with no branch below is swallowed and the next byte is
        // data again.
        state_ = State::Data;
        if (b == IAC) {
            session_.input(static_cast<char>(b));  // IAC IAC: a data byte 255
        } else if (b >= WILL && b <= DONT) {
            verb_ = b;
            state_ = State::Verb;
        } else if (b == SB) {
            sub_.clear();
            state_ = State::Sub;
        }
        // NOP, GA, AYT and the other one-byte commands change nothing here.
    }

    bool we_offer(uint8_t option) const {
        return (option == OPT_ECHO && !options_.line_mode) || option == OPT_SGA;
    }
    static bool we_accept(uint8_t option) { return option == OPT_TERMTYPE || option == OPT_NAWS; }

    // Answer only when an option's state changes, so that two sides never loop.
    void negotiate(uint8_t verb, uint8_t option) {
        Q &local = local_[option];
        Q &remote = remote_[option];
        switch (verb) {
            case DO:
                if (local == Q::No) {
                    if (we_offer(option)) {
                        local = Q::Yes;
                        send(command(WILL, option));
                    } else {
                        send(command(WONT, option));
                    }
                } else {
                    // Either the answer to an offer or a repeat of a DO already in force; neither
                    // gets a reply.
                    local = Q::Yes;
                }
                break;
            case DONT:
                // A DONT that turns down an offer still at WantYes needs no confirmation; one that
                // ends an option in force does.
                if (local == Q::Yes) send(command(WONT, option));
                local = Q::No;
                break;
            case WILL:
                if (remote == Q::No) {
                    if (!we_accept(option)) {
                        send(command(DONT, option));
                        break;
                    }
                    send(command(DO, option));
                }
                // Reached both by the answer to a DO and by a WILL the client sent unasked, so the
                // terminal type is requested in either case, but once per connection.
                if (remote != Q::Yes) {
                    remote = Q::Yes;
                    if (option == OPT_TERMTYPE && !asked_termtype_) {
                        send(termtype_send());
                        asked_termtype_ = true;
                    }
                }
                break;
            case WONT:
                if (remote == Q::Yes) send(command(DONT, option));
                remote = Q::No;
                break;
        }
        // WantYes counts as echoing, so the session echoes from the offer on and stops when the
        // client answers DONT.
        session_.set_echo(local_[OPT_ECHO] != Q::No);
    }

    void end_subnegotiation() {
        // IAC SB IAC SE carries no option byte, and sub_[0] below needs one.
        if (sub_.empty()) return;
        if (sub_[0] == OPT_TERMTYPE && sub_.size() >= 2 && sub_[1] == TERMTYPE_IS) {
            info_.terminal.assign(sub_.begin() + 2, sub_.end());
            loop().log("telnet client " + peer() + " terminal " + info_.terminal);
        } else if (sub_[0] == OPT_NAWS && sub_.size() == 5) {
            // Each size is two bytes, high byte first: 0 80 0 24 gives 80 columns and 24 rows,
            // logged as 24x80.
            info_.columns = sub_[1] << 8 | sub_[2];
            info_.rows = sub_[3] << 8 | sub_[4];
            loop().log("telnet client " + peer() + " window " + std::to_string(info_.rows) + "x" +
                       std::to_string(info_.columns));
        }
        sub_.clear();
    }

    TelnetOptions options_;
    // Stays declared ahead of session_, whose constructor is given it: members are initialised in
    // the order of declaration.
    ClientInfo info_;
    LineSession session_;
    // One entry for each value an option byte can take, so negotiate can index with whatever the
    // client sends. All start at No.
    std::array<Q, 256> local_{};
    std::array<Q, 256> remote_{};
    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
    bool asked_termtype_ = false;
    // Stays empty outside split mode, which makes on_input pass bytes straight on.
    std::vector<std::string> pieces_;
    size_t next_piece_ = 0;
    std::string held_input_;
};

}  // namespace

Factory telnet_service(TelnetOptions options) {
    // The options are captured by value, so the factory does not depend on the caller's copy
    // staying alive.
    return [options](Loop &loop, int fd, std::string peer) -> std::unique_ptr<Connection> {
        return std::make_unique<TelnetConnection>(loop, fd, std::move(peer), options);
    };
}

}  // namespace demo
