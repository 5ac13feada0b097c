// What the tools' tests share: the built programs, scratch directories, commands run with a time
// limit, the demo server as a child process, and a tmux terminal to type into and read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tools_test {

using namespace std::chrono_literals;

inline std::string program(const std::string &name) {
    return std::string(QNETLIB_TEST_BINARY_DIR) + "/tools/" + name;
}

// Single quotes for the shell.
inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline bool have_program(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The command prefix that runs a program in a network namespace of its own, where a name outside
// /etc/hosts cannot reach the machine's resolver; "" when this user cannot make one.
inline std::string isolated_network() {
    if (geteuid() == 0) return "unshare --net ";
    static const bool user_namespaces =
        std::system("unshare --user --map-root-user --net true >/dev/null 2>&1") == 0;
    return user_namespaces ? "unshare --user --map-root-user --net " : "";
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Waits up to `limit` for the condition, checking every 50 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A scratch directory with the library's settings in it: TALVIX.INI tracing every category into
// talvix.txt of the same directory.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/qnetlib-tools-XXXXXX";
        dir_ = mkdtemp(pattern);
        write("TALVIX.INI", "[TALVIX]\r\nDebugMask=65535\r\nDebugDir=" + dir_ + "\r\n");
        write("talvix.txt", "");
    }
    ~Scratch() { std::system(("rm -rf " + quote(dir_)).c_str()); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string &name) const { return read_file(path(name)); }
    std::string trace() const { return read("talvix.txt"); }

  private:
    std::string dir_;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs a shell command with the time limit of coreutils' timeout; stdin is /dev/null unless the
// command redirects it.
inline Result run(const Scratch &scratch, const std::string &command, int seconds = 30) {
    const std::string out = scratch.path("run.out"), err = scratch.path("run.err");
    const std::string line = "timeout -k 5 " + std::to_string(seconds) + " sh -c " +
                             quote(command) + " </dev/null >" + quote(out) + " 2>" + quote(err);
    const int raw = std::system(line.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The demo server on free loopback ports, as a child process; killed by the destructor.
class DemoServer {
  public:
    DemoServer(const std::string &password, const std::string &options = "") {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("NLDEMO_PASSWORD", password.c_str(), 1);
            const std::string command = "exec " + quote(program("nldemo_server")) +
                                        " --user demo --lifetime 300 --quiet " + options;
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[256];
        pollfd p{out[0], POLLIN, 0};
        while (count_lines(text) < 4 && poll(&p, 1, 5000) > 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        std::istringstream lines(text);
        std::string name, address;
        while (lines >> name >> address)
            ports_[name] = address.substr(address.rfind(':') + 1);
    }
    ~DemoServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    bool ready() const { return ports_.size() == 4; }
    std::string port(const std::string &service) const {
        auto it = ports_.find(service);
        return it == ports_.end() ? "" : it->second;
    }

  private:
    static size_t count_lines(const std::string &s) {
        size_t n = 0;
        for (char c : s)
            n += c == '\n';
        return n;
    }
    pid_t pid_ = -1;
    std::map<std::string, std::string> ports_;
};

// The environment a tool runs in: its own settings, and a services file of its own that points
// the telnet and login services at the given ports ("telnet=41234 login=41235").
inline std::string tool_env(const Scratch &scratch, const std::string &services = "") {
    std::string env = "env QNETLIB_WINDIR=" + quote(scratch.dir());
    if (!services.empty()) {
        std::string lines;
        std::istringstream pairs(services);
        for (std::string pair; pairs >> pair;) {
            const size_t eq = pair.find('=');
            lines += pair.substr(0, eq) + " " + pair.substr(eq + 1) + "/tcp\n";
        }
        scratch.write("services", lines);
        env += " QNETLIB_SERVICES=" + quote(scratch.path("services"));
    }
    return env + " ";
}

// A detached tmux server of its own with one 100x30 window; killed by the destructor.
class Tmux {
  public:
    Tmux() {
        static std::atomic<int> counter{0};
        socket_ = "qnetlib-tools-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }
    ~Tmux() { tmux("kill-server"); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // The command runs in the window's pane; the window stays when it ends.
    bool start(const std::string &command) {
        return tmux("new-session -d -s main -x 100 -y 30 " + quote(command + "; sleep 600")) == 0;
    }
    void type(const std::string &text) { tmux("send-keys -t main -l " + quote(text)); }
    void key(const std::string &name) { tmux("send-keys -t main " + name); }
    // The text typed and Enter pressed after it, as a user gives a line.
    void type_line(const std::string &text) {
        type(text);
        key("Enter");
    }
    void resize(int columns, int rows) {
        tmux("resize-window -t main -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }
    std::string screen() {
        const std::string file = "/tmp/" + socket_ + ".screen";
        tmux("capture-pane -p -t main > " + quote(file));
        std::string text = read_file(file);
        unlink(file.c_str());
        return text;
    }
    bool shows(const std::string &text, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
    }

  private:
    int tmux(const std::string &args) {
        return std::system(
            ("tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null").c_str());
    }
    std::string socket_;
};

// A program run in the tmux pane the way a user runs it: the terminal settings are saved before
// and after it (before, after), its exit status lands in rc and its process id in pid.
inline std::string in_pane(const Scratch &scratch, const std::string &command) {
    const std::string d = quote(scratch.dir());
    return "export TERM=screen; stty -g > " + d + "/before; sh -c " +
           quote("echo $$ > " + scratch.dir() + "/pid; exec " + command) + "; echo $? > " + d +
           "/rc.part; stty -g > " + d + "/after; mv " + d + "/rc.part " + d + "/rc";
}

}  // namespace tools_test
