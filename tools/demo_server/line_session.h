// The small interactive session behind the demo's rlogin, telnet and echo services.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace demo {

// What the protocol in front of the session learned about the client.
struct ClientInfo {
    std::string user;      // empty when the protocol carries none
    std::string terminal;  // terminal type, empty when unknown
    int rows = 0;          // window size, 0 when unknown
    int columns = 0;
};

// Echoes what is typed, edits the line (backspace, ^U), and answers each finished line: a few
// commands (help, size, term, whoami, quit), anything else is echoed back.
class LineSession {
  public:
    using Output = std::function<void(std::string_view)>;
    using Hangup = std::function<void()>;

    LineSession(std::string service, const ClientInfo &info, Output output, Hangup hangup);

    void start();  // banner and first prompt
    void input(char byte);
    // Whether typed characters are echoed (a telnet client may echo them itself).
    void set_echo(bool echo) { echo_ = echo; }
    // Lines the protocol in front answers itself (true: answered).
    using Commands = std::function<bool(std::string_view)>;
    void set_commands(Commands commands) { commands_ = std::move(commands); }

  private:
    void finish_line();
    void answer(std::string_view line);
    void prompt() { output_("demo> "); }

    std::string service_;
    const ClientInfo &info_;
    Output output_;
    Commands commands_;
    Hangup hangup_;
    std::string line_;
    bool echo_ = true;
    bool after_cr_ = false;
    bool ended_ = false;
};

}  // namespace demo
