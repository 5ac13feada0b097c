// The demo's rexec server: checks the demo account and runs a few built-in commands, no shell.
#include <sys/utsname.h>

#include <charconv>
#include <ctime>
#include <vector>

#include "secret.h"
#include "services.h"

namespace demo {

namespace {

// Serves one command per connection. on_input() gathers the request until its fourth NUL, answer()
// checks it and starts the command, and the reply begins with a zero byte on success or a 1 and a
// message on refusal. Short commands send their text and close; count produces its output in
// pieces through on_drained(), and forever is driven by the timer. The answered_ flag separates
// the two phases and also decides what a timer event means.
constexpr size_t MAX_REQUEST = 2048;
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
constexpr auto TICK = std::chrono::seconds(1);
constexpr long MAX_COUNT = 1000000;
constexpr size_t CHUNK = 8192;

// None is what parse_command() returns for a line it does not accept, including a known name with
// bad arguments.
enum class Builtin { None, Echo, Date, Uname, UnameAll, Count, Forever };

struct Command {
    Builtin builtin = Builtin::None;
    std::string text;  // echo: what to print
    long count = 0;
};

// The commands the demo knows; anything else is refused, nothing ever reaches a shell.
Command parse_command(std::string_view line) {
    Command c;
    const size_t blank = line.find(' ');
    const std::string_view name = line.substr(0, blank);
    // Split at the first blank only: "echo a  b" prints "a  b" with both blanks, and "echo" alone
    // prints an empty line.
    const std::string_view args = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    if (name == "echo") {
        c.builtin = Builtin::Echo;
        c.text = args;
    } else if (name == "date" && args.empty()) {
        c.builtin = Builtin::Date;
    } else if (name == "uname" && (args.empty() || args == "-a")) {
        c.builtin = args.empty() ? Builtin::Uname : Builtin::UnameAll;
    } else if (name == "forever" && args.empty()) {
        c.builtin = Builtin::Forever;
    } else if (name == "count" && !args.empty()) {
        long n = -1;
        auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), n);
        // "count 10x" fails the end check and "count -1" the range check; both stay None and are
        // refused as unknown.
        if (ec == std::errc() && end == args.data() + args.size() && n >= 0 && n <= MAX_COUNT) {
            c.builtin = Builtin::Count;
            c.count = n;
        }
    }
    return c;
}

std::string date_text() {
    char text[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Z %Y", &local);
    return text;
}

std::string uname_text(bool all) {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    if (!all) return u.sysname;
    return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " +
           u.machine;
}

class RexecConnection : public Connection {
  public:
    RexecConnection(Loop &loop, int fd, std::string peer, const RexecAccount &account)
        : Connection(loop, fd, std::move(peer)), account_(account) {}

    void on_start() override {
        loop().log("rexec connection from " + peer());
        set_timer(REQUEST_TIMEOUT);
    }

    void on_input(std::string_view bytes) override {
        // Also keeps a second request on the same connection from being run.
        if (answered_) return;  // input to a running command is not used
        for (char c : bytes) {
            request_.push_back(c);
            if (c == '\0' && ++fields_ == 4) {
                answered_ = true;
                // Needed because on_timer() has two jobs: with answered_ set, the request timeout
                // would put a tick line into the output of a long count.
                cancel_timer();
                answer();
                return;
            }
            // The limit covers all four fields with their NULs, and stops a client that never
            // completes them from growing the buffer.
            if (request_.size() > MAX_REQUEST) {
                loop().log("rexec client " + peer() + " sent an oversized request");
                answered_ = true;
                refuse("Request too long.");
                return;
            }
        }
    }

    void on_peer_closed() override {
        // This command has no end of its own, so waiting for it to finish would keep the
        // connection for good.
        if (command_.builtin == Builtin::Forever) {
            loop().log("rexec client " + peer() + " closed; 'forever' ends");
            close_now();
        } else {
            // Output already queued is still written, but a running count stops there, as a
            // closing connection is not asked for more.
            close_after_flush();
        }
    }

    void on_timer() override {
        if (!answered_) {
            loop().log("rexec client " + peer() + " sent no request in time");
            close_now();
            return;
        }
        send("tick " + std::to_string(++ticks_) + "\n");
        // Timers fire once, so each tick arms the next.
        set_timer(TICK);
    }

    void on_drained() override {
        std::string chunk;
        // A chunk ends with a whole number and may pass CHUNK by part of one line. For count 3 it
        // is "1\n2\n3\n" and next_ becomes 4, which ends the output below; count 0 ends at once
        // with nothing sent.
        while (next_ <= command_.count && chunk.size() < CHUNK) {
            chunk += std::to_string(next_++) + "\n";
        }
        send(chunk);
        if (next_ > command_.count) {
            set_producing(false);
            close_after_flush();
        }
    }

  private:
    // request_ holds "port\0user\0password\0command\0".
    void answer() {
        std::vector<std::string_view> field;
        std::string_view rest = request_;
        for (int i = 0; i < 4; ++i) {
            // Always found, since on_input() calls this only after counting four NULs.
            const size_t end = rest.find('\0');
            field.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        const std::string_view port = field[0], user = field[1], password = field[2];
        const std::string_view line = field[3];
        // Both comparisons always run, so the time taken tells nothing about which one failed.
        const bool user_ok = constant_time_equal(user, account_.user);
        const bool password_ok = constant_time_equal(password, account_.password);
        // The last term refuses everyone when no password was configured, even a client that sends
        // an empty one. The single & evaluates all terms, where && would stop at the first false
        // one.
        const bool allowed = user_ok & password_ok & !account_.password.empty();
        // An empty port or "0" means that the client wants no separate connection for error
        // output.
        const bool second_connection = !port.empty() && port != "0";
        // The fields are views into request_, which is overwritten next, so what is needed later
        // is copied here. Past that point user and line show only zeros.
        const std::string who(user), what(line);
        std::fill(request_.begin(), request_.end(), '\0');  // the password is not kept

        if (second_connection) {
            loop().log("rexec client " + peer() + " asked for a second connection; refused");
            refuse("Second connection not supported.");
            return;
        }
        if (!allowed) {
            loop().log("rexec login refused for user '" + who + "' from " + peer());
            refuse("Permission denied.");
            return;
        }
        command_ = parse_command(what);
        if (command_.builtin == Builtin::None) {
            loop().log("rexec user '" + who + "' asked for unknown command '" + what + "'");
            refuse("Unknown command.");
            return;
        }
        loop().log("rexec user '" + who + "' runs '" + what + "'");
        // The length is given because a view made from the plain literal would end at the NUL and
        // be empty.
        send(std::string_view("\0", 1));
        switch (command_.builtin) {
            case Builtin::Echo:
                finish(command_.text);
                break;
            case Builtin::Date:
                finish(date_text());
                break;
            case Builtin::Uname:
                finish(uname_text(false));
                break;
            case Builtin::UnameAll:
                finish(uname_text(true));
                break;
            case Builtin::Count:
                // Calls on_drained() straight away through flush(), so command_ has to be set
                // before this.
                set_producing(true);
                break;
            case Builtin::Forever:
                // Sends the first tick now and arms the timer for the second; answered_ is already
                // true, so this is not taken for a timeout.
                on_timer();
                break;
            case Builtin::None:
                break;
        }
    }

    void finish(const std::string &line) {
        send(line + "\n");
        close_after_flush();
    }

    void refuse(const std::string &message) {
        send("\x01" + message + "\n");
        close_after_flush();
    }

    // Held by reference, so the account must outlive the connection.
    const RexecAccount &account_;
    std::string request_;
    int fields_ = 0;
    bool answered_ = false;
    Command command_;
    long next_ = 1;
    long ticks_ = 0;
};

}  // namespace

Factory rexec_service(const RexecAccount &account) {
    // Captures the account by reference as well: it must live as long as the factory is in use.
    return [&account](Loop &loop, int fd, std::string peer) -> std::unique_ptr<Connection> {
        return std::make_unique<RexecConnection>(loop, fd, std::move(peer), account);
    };
}

}  // namespace demo
