// Fuzz target: the rlogin and rexec exchanges with random server answers from the scripted stack
// (bytes cut into random receives, ends of stream, failures) and random names, passwords and
// commands, opened through settings the input writes: the host's alias, changed on disk while an
// opening resolves it, and the service. Results, error words, the request on the wire and the
// caller's error text must be what the answers and settings make of them, and nothing may be left
// open. An rlogin session then reads a server's bytes with urgent control bytes anywhere among
// them while the caller resizes its window: the data and the window messages on the wire must be
// what a reference of the session's rules gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/fuzz_library.h"
#include "support/profile_reference.h"
#include "support/scripted_stack.h"
#include "support/urgent_stream.h"

namespace {

constexpr int16_t ERR_UNTOUCHED = 0x5A5A;
constexpr size_t ANSWER_CHUNK_MAX = 600;
constexpr size_t ANSWER_EVENTS_MAX = 6;
constexpr int16_t FAILURE_ERRORS[] = {NL_ECONNRESET, NL_EWOULDBLOCK, NL_EIO, NL_ETIMEDOUT};
constexpr uint8_t ERROR_TEXT_FILL = 0xAA;
const std::string PASSWORD_MARK = "\x7f\x7fpw";

// One scripted receive: bytes, or (with no bytes) the result 0 or -1 and its error.
struct Event {
    std::string bytes;
    long result;
    int16_t error;
};

// The receives as the scripted stack hands them out: bytes that do not fit stay for the next.
struct AnswerModel {
    std::deque<Event> events;
    long recv(size_t len, std::string &out, int16_t &error) {
        out.clear();
        if (events.empty()) {
            error = NL_EWOULDBLOCK;
            return -1;
        }
        Event &e = events.front();
        if (e.bytes.empty()) {
            const long r = e.result;
            if (r < 0) error = e.error;
            events.pop_front();
            return r;
        }
        out = e.bytes.substr(0, len);
        e.bytes.erase(0, out.size());
        if (e.bytes.empty()) events.pop_front();
        return static_cast<long>(out.size());
    }
};

// The answers of one input, queued on the stack and kept in the model alike.
AnswerModel script_answers(FuzzedDataProvider &in, qtest::ScriptedStack &stack) {
    AnswerModel model;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, ANSWER_EVENTS_MAX);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 7);
        Event e{"", 0, 0};
        if (kind == 0) {
            e.result = -1;
            e.error = FAILURE_ERRORS[in.ConsumeIntegralInRange<size_t>(0, 3)];
            stack.answer("recv", -1, e.error);
        } else if (kind == 1) {
            stack.answer("recv", 0);
        } else {
            e.bytes = in.ConsumeRandomLengthString(ANSWER_CHUNK_MAX);
            if (e.bytes.empty()) e.bytes = std::string(1, '\0');
            stack.answer_recv(e.bytes);
        }
        model.events.push_back(e);
    }
    return model;
}

// Whether the scripted answers refuse: their first byte, as the verdict's receive takes it.
bool refuses(const AnswerModel &model) {
    AnswerModel copy = model;
    std::string verdict;
    int16_t error = 0;
    return copy.recv(1, verdict, error) > 0 && verdict[0] != '\0';
}

// After a refusal the library waits on select for the server's text: the wait ends with the
// text there, or with nothing in time (then no receive may follow).
bool script_refusal_wait(FuzzedDataProvider &in, qtest::ScriptedStack &stack,
                         const AnswerModel &model) {
    const bool in_time = in.ConsumeBool();
    if (refuses(model)) stack.answer_select(in_time ? 1 : 0, in_time ? 1u << 3 : 0);
    return in_time;
}

// The socket a call handed back: in use with its service, then closed.
void close_returned(int16_t s, int16_t service, const qtest::ScriptedStack &stack) {
    qfuzz::check(s >= 0 && s < SLOT_COUNT && (slot_table[s].flags & SLOT_IN_USE) != 0,
                 "a successful call hands back a slot in use");
    qfuzz::check(slot_table[s].service == service, "the slot carries the call's service");
    qfuzz::check(stack.nonblocking(slot_table[s].phys), "the socket handed back is non-blocking");
    int16_t err = 0;
    NL_CLOSESOCKET(s, &err);
}

// ---- Settings: the host's alias and the session's service ----

const char *const HOST = "fuzzhost";
const char *const SERVICE_FILE = "SESSION.INI";

// The hosts the scripted stack knows, by the exact name it matches.
struct KnownHost {
    const char *name;
    uint8_t address[4];
};
constexpr KnownHost known_hosts[] = {
    {"fuzzhost", {10, 1, 2, 3}}, {"alias-a", {10, 9, 9, 1}}, {"alias-b", {10, 9, 9, 2}}};
// Keys match the host without regard to case; the last is another host's.
const char *const alias_keys[] = {"fuzzhost", "FUZZHOST", "FuzzHost", "otherhost"};
constexpr size_t ALIAS_MAX = 64;  // a longer alias names no host at all

// Text for a value of its own line.
std::string one_line(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return text;
}

// A TALVIX.INI of the input: the trace settings, lines of the input (sections and aliases of
// their own among them), then an alias list that may name the host.
std::string alias_file(FuzzedDataProvider &in) {
    std::string lines = in.ConsumeRandomLengthString(160);
    std::erase(lines, '\0');
    std::string file = "[TALVIX]\r\nDebugMask=0\r\n" + lines + "\r\n[AliasList]\r\n";
    const uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 5);
    const char *key = alias_keys[in.ConsumeIntegralInRange<size_t>(0, std::size(alias_keys) - 1)];
    std::string value;
    if (pick < std::size(known_hosts)) {
        value = known_hosts[pick].name;
    } else if (pick == 3) {
        value = "FUZZHOST";  // the stack matches names exactly: no such host
    } else if (pick == 4) {
        value = one_line(in.ConsumeRandomLengthString(80));
    }
    if (pick != 5) file += std::string(key) + "=" + value + "\r\n";
    return file;
}

// What the settings make of the host: its alias, and the address of the host that names.
std::string alias_of(const std::string &file) {
    return qfuzz::reference_profile_value(file, "AliasList", HOST).value_or(HOST);
}
std::optional<uint32_t> address_of(const std::string &alias) {
    for (const KnownHost &host : known_hosts) {
        if (alias != host.name) continue;
        uint32_t address = 0;
        std::memcpy(&address, host.address, 4);
        return address;
    }
    return std::nullopt;
}

// What one lookup of the host asks the stack for: its alias, nothing for one too long to hold.
std::vector<std::string> lookup_of(const std::string &alias) {
    return alias.size() <= ALIAS_MAX ? std::vector<std::string>{alias} : std::vector<std::string>{};
}

// The names the stack was asked to resolve from the call numbered `from` on.
std::vector<std::string> lookups(const qtest::ScriptedStack &stack, size_t from) {
    std::vector<std::string> names;
    for (size_t i = from; i < stack.calls().size(); ++i)
        if (stack.calls()[i].op == "gethostbyname") names.push_back(stack.calls()[i].data);
    return names;
}

// One opening's settings: TALVIX.INI as it is when the opening starts, and perhaps another
// version of it written between the two resolutions of the host, while the connector's check
// span holds: both resolutions must still take the first, and the next lookup the second.
struct Settings {
    std::string before, after;
    bool rewrites = false;
    bool rewritten = false;

    explicit Settings(FuzzedDataProvider &in) : before(alias_file(in)) {
        rewrites = in.ConsumeBool();
        after = rewrites ? alias_file(in) : before;
        qfuzz::write_profile_file("TALVIX.INI", before);
    }

    // The second version goes to disk as the connector takes its socket.
    void arm(qtest::ScriptedStack &stack) {
        stack.answer_by("socket", [this](const qtest::StackCall &) {
            if (rewrites && !rewritten) {
                qfuzz::write_profile_file("TALVIX.INI", after);
                rewritten = true;
            }
            return std::optional<qtest::StackAnswer>();
        });
    }

    // The opening resolved the host as the settings say. True when it should have connected
    // (then to the alias's address), false when it gave -2.
    bool check_opening(const qtest::ScriptedStack &stack, int16_t s) const {
        const std::string alias = alias_of(before);
        const std::vector<std::string> names = lookups(stack, 0);
        const std::optional<uint32_t> address =
            alias.size() <= ALIAS_MAX ? address_of(alias) : std::nullopt;
        if (!address) {
            qfuzz::check(s == -2 && stack.count("socket") == 0,
                         "a host whose alias names no host is not resolved");
            qfuzz::check(names == lookup_of(alias), "the host is looked up under its alias");
            return false;
        }
        if (names != std::vector<std::string>{alias, alias}) {
            qfuzz::fail("both resolutions of an opening take the alias it started with",
                        "alias " + qfuzz::shown(alias) + ", looked up " +
                            qfuzz::shown(names.empty() ? "" : names.back()));
        }
        for (const qtest::StackCall &call : stack.calls()) {
            if (call.op == "connect" && call.args[2] != static_cast<long>(*address)) {
                qfuzz::fail("the connection goes to another address than the alias's");
            }
        }
        return true;
    }

    // Once the opening is over, a lookup reads the alias list as it now is on disk.
    void check_after(qtest::ScriptedStack &stack) const {
        const std::string alias = alias_of(rewritten ? after : before);
        const size_t from = stack.calls().size();
        int16_t err = 0;
        NL_GETHOSTBYNAME(HOST, &err);
        if (lookups(stack, from) != lookup_of(alias)) {
            qfuzz::fail("a lookup after the opening does not read the alias list anew",
                        "want " + qfuzz::shown(alias));
        }
    }
};

// The service the session's own profile names: NetworkService, 1 (rlogin) when absent.
int16_t script_service(FuzzedDataProvider &in) {
    const bool present = in.ConsumeBool();
    const char *const values[] = {"1", "2", "5"};
    const uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    const std::string value = pick < 3 ? values[pick] : one_line(in.ConsumeRandomLengthString(12));
    std::string file = "[Session]\r\n";
    if (present) file += "NetworkService=" + value + "\r\n";
    qfuzz::write_profile_file(SERVICE_FILE, file);
    const auto read = qfuzz::reference_profile_value(file, "Session", "NetworkService");
    return read ? static_cast<int16_t>(qfuzz::reference_profile_int(*read)) : 1;
}

// ---- The terminal and the rlogin session's window messages ----

const char *const terminal_types[] = {"xterm-256color", "vt100", "!",
                                      "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~"};

struct Terminal {
    bool set = false;
    std::string type;
    uint16_t columns = 0, rows = 0;
};

Terminal script_terminal(FuzzedDataProvider &in) {
    Terminal t;
    t.set = in.ConsumeBool();
    t.type = terminal_types[in.ConsumeIntegralInRange<size_t>(0, std::size(terminal_types) - 1)];
    t.columns = in.ConsumeIntegralInRange<uint16_t>(0, 0x7FFF);
    t.rows = in.ConsumeIntegralInRange<uint16_t>(0, 0x7FFF);
    int16_t err = 0;
    const int16_t set = t.set ? NL_SETTERMINAL(t.type.c_str(), static_cast<int16_t>(t.columns),
                                               static_cast<int16_t>(t.rows), &err)
                              : NL_SETTERMINAL(nullptr, 0, 0, &err);
    qfuzz::check(set == 0, "the terminal setting is taken");
    return t;
}

// FF FF 's' 's', then rows, columns and the two pixel sizes, 16 bits each, high byte first.
std::string window_message(uint16_t columns, uint16_t rows) {
    std::string m = "\xff\xffss";
    for (uint16_t v : {rows, columns, uint16_t{0}, uint16_t{0}}) {
        m += static_cast<char>(v >> 8);
        m += static_cast<char>(v & 0xFF);
    }
    return m;
}

// What one send of the session met: all taken, a part, no room, or a lost connection.
struct SendOutcome {
    int16_t result;
    int16_t error;
};

// The session's rules written out plainly. A session that announces a terminal looks for the
// server's urgent byte at each read, before and after the data, until the server asks for the
// window size (bit 0x80); asked, it sends its size at once and on each change. A message that
// finds no room goes out at the next read or change; one cut short is finished at once, within
// 50 tries; a failed one is not tried again before the next change.
struct SessionReference {
    enum { NOT_ASKED, SENT, DUE } asked = NOT_ASKED;
    bool watches = false;
    bool rlogin = false;
    uint16_t columns = 0, rows = 0;
    qfuzz::UrgentStream stream;
    std::string wire;
    std::deque<SendOutcome> sends;  // what the library's sends met, for the reference's to meet
    int16_t last_error = 0;

    SendOutcome next_send() {
        if (sends.empty()) qfuzz::fail("the reference sends a window message the library did not");
        const SendOutcome o = sends.front();
        sends.pop_front();
        if (o.result < 0) last_error = o.error;
        return o;
    }

    int16_t send_window() {
        const std::string message = window_message(columns, rows);
        SendOutcome o = next_send();
        if (o.result < 0 && o.error == NL_EWOULDBLOCK) {
            asked = DUE;
            return 0;
        }
        asked = SENT;
        size_t sent = o.result > 0 ? static_cast<size_t>(o.result) : 0;
        wire += message.substr(0, sent);
        for (int wait = 0; sent > 0 && sent < message.size() && wait < 50; ++wait) {
            o = next_send();
            if (o.result < 0 && o.error != NL_EWOULDBLOCK) break;
            if (o.result > 0) {
                wire += message.substr(sent, static_cast<size_t>(o.result));
                sent += static_cast<size_t>(o.result);
            }
        }
        return sent == message.size() ? static_cast<int16_t>(sent) : -1;
    }

    void watch() {
        if (asked == NOT_ASKED) {
            const qfuzz::UrgentStream::Answer control = stream.receive(1, STACK_MSG_OOB);
            if (control.result != 1 || (static_cast<uint8_t>(control.bytes[0]) & 0x80) == 0) return;
        }
        send_window();
    }

    qfuzz::UrgentStream::Answer read(int16_t len, size_t arriving) {
        const bool watching = watches && asked != SENT;
        if (watching) watch();
        stream.arrive(arriving);
        const qfuzz::UrgentStream::Answer data = stream.receive(len, 0);
        if (watching && asked != SENT) watch();
        return data;
    }

    int16_t resize(uint16_t new_columns, uint16_t new_rows) {
        columns = new_columns;
        rows = new_rows;
        if (!rlogin || asked == NOT_ASKED) return 0;
        return send_window() < 0 ? -1 : 0;
    }
};

const uint8_t controls[] = {0x80, 0x10, 0x20, 0x02, 0x90};
constexpr size_t SESSION_STEPS_MAX = 24;

// The session the opening handed back: the server's bytes and urgent bytes, the caller's reads
// and window changes, each step held against the reference. `before` is what the opening sent.
void session(FuzzedDataProvider &in, qtest::ScriptedStack &stack, int16_t s, int16_t service,
             const Terminal &terminal, const std::string &before) {
    const int16_t phys = slot_table[s].phys;
    SessionReference ref;
    ref.rlogin = service == 1;
    ref.watches = ref.rlogin && terminal.set;
    ref.columns = terminal.set ? terminal.columns : 0;
    ref.rows = terminal.set ? terminal.rows : 0;
    qfuzz::UrgentStream live;
    size_t arriving = 0;  // bytes that arrive as the next read takes the data
    stack.answer_by("recv", [&](const qtest::StackCall &call) {
        const auto flags = static_cast<int16_t>(call.args[2]);
        if ((flags & STACK_MSG_OOB) == 0) {
            live.arrive(arriving);
            arriving = 0;
        }
        const qfuzz::UrgentStream::Answer a =
            live.receive(static_cast<int16_t>(call.args[1]), flags);
        qtest::StackAnswer answer;
        answer.result = a.result;
        answer.error = a.error;
        answer.data = a.bytes;
        return std::optional<qtest::StackAnswer>(answer);
    });
    stack.answer_by("send", [&](const qtest::StackCall &call) {
        const long length = call.args[1];
        SendOutcome o{static_cast<int16_t>(length), 0};
        const uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 7);
        if (pick == 5) o = {-1, NL_EWOULDBLOCK};
        if (pick == 6 && length > 1) {
            o.result = static_cast<int16_t>(in.ConsumeIntegralInRange<long>(1, length - 1));
        }
        if (pick == 7) o = {-1, NL_EPIPE};
        ref.sends.push_back(o);
        return std::optional<qtest::StackAnswer>(qtest::StackAnswer{o.result, o.error, "", {}, {}});
    });

    const size_t steps = in.ConsumeIntegralInRange<size_t>(0, SESSION_STEPS_MAX);
    for (size_t step = 0; step < steps; ++step) {
        int16_t err = 0;
        const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 5);
        switch (kind) {
            case 0: {  // the server sends, perhaps with an urgent byte among the text
                const std::string text = in.ConsumeRandomLengthString(64);
                const bool urgent = in.ConsumeBool();
                const uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, std::size(controls));
                const uint8_t control =
                    pick < std::size(controls) ? controls[pick] : in.ConsumeIntegral<uint8_t>();
                const size_t at = in.ConsumeIntegralInRange<size_t>(0, text.size());
                live.send(text, urgent, control, at);
                ref.stream.send(text, urgent, control, at);
                break;
            }
            case 1: {  // part of what is on its way arrives
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, 128);
                live.arrive(n);
                ref.stream.arrive(n);
                break;
            }
            case 2:
            case 3: {  // the caller reads, by either call; bytes may arrive meanwhile
                const bool by_recv = kind == 3;
                const auto len = in.ConsumeIntegralInRange<int16_t>(1, 64);
                const size_t during = in.ConsumeIntegralInRange<size_t>(0, 128);
                arriving = during;
                auto buffer = std::make_unique<char[]>(static_cast<size_t>(len));
                const int16_t n = by_recv ? NL_RECV(s, buffer.get(), len, 0, &err)
                                          : NL_READSOCKET(s, buffer.get(), len, &err);
                // The reference meets the sends the library's read met, in their order.
                const qfuzz::UrgentStream::Answer want = ref.read(len, during);
                if (n != want.result || (n < 0 && err != want.error) ||
                    (n > 0 && std::string(buffer.get(), static_cast<size_t>(n)) != want.bytes)) {
                    qfuzz::fail("a session read differs from the reference's",
                                "got " + std::to_string(n) + ", want " +
                                    std::to_string(want.result) + " " + qfuzz::shown(want.bytes));
                }
                break;
            }
            case 4: {  // the caller takes the urgent byte itself
                char control = 0;
                const qfuzz::UrgentStream::Answer want = ref.stream.receive(1, STACK_MSG_OOB);
                const int16_t n = NL_RECV(s, &control, 1, STACK_MSG_OOB, &err);
                qfuzz::check(n == want.result && (n < 0 ? err == want.error
                                                        : std::string(1, control) == want.bytes),
                             "the caller's urgent read differs from the reference's");
                break;
            }
            default: {  // the caller's window changes
                const auto columns = in.ConsumeIntegralInRange<uint16_t>(0, 0x7FFF);
                const auto rows = in.ConsumeIntegralInRange<uint16_t>(0, 0x7FFF);
                const int16_t got = NL_SETWINDOWSIZE(s, static_cast<int16_t>(columns),
                                                     static_cast<int16_t>(rows), &err);
                const int16_t want = ref.resize(columns, rows);
                qfuzz::check(got == want && (want == 0 || err == ref.last_error),
                             "a window change's result differs from the reference's");
                break;
            }
        }
        qfuzz::check(ref.sends.empty(), "the library sends a window message the reference did not");
        qfuzz::check(live == ref.stream, "the session's receives differ from the reference's");
        if (stack.sent(phys) != before + ref.wire) {
            qfuzz::fail("the window messages on the wire differ from the reference's",
                        "sent " + qfuzz::shown(stack.sent(phys).substr(before.size())) + ", want " +
                            qfuzz::shown(ref.wire));
        }
    }
    stack.answer_by("recv", nullptr);
    stack.answer_by("send", nullptr);
}

// ---- The openings ----

void rlogin(FuzzedDataProvider &in, qtest::ScriptedStack &stack, Settings &settings) {
    const std::string user = qfuzz::c_string(in.ConsumeRandomLengthString(300));
    const bool send_fails = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    if (send_fails) stack.answer("send", -1, NL_EPIPE);
    AnswerModel model = script_answers(in, stack);
    const bool text_in_time = script_refusal_wait(in, stack, model);
    const Terminal terminal = script_terminal(in);
    const int16_t service = script_service(in);

    nl_open_request request{0, SERVICE_FILE, "Session"};
    int16_t err = ERR_UNTOUCHED;
    settings.arm(stack);
    const int16_t s = NL_OPENCOMS(HOST, user.c_str(), 0, &request, 0, &err);

    // The login record's terminal field: the type set, at the speed of a fast line.
    const std::string field = terminal.set ? terminal.type + "/38400" : "vt100/9600";
    const size_t max_user = (static_cast<size_t>(OPEN_WORK_SIZE) - 4 - field.size()) / 2;
    if (service == 1 && user.size() > max_user) {
        qfuzz::check(s == -3 && stack.count("socket") == 0,
                     "a user name the login record cannot hold is refused before connecting");
        qfuzz::check(err == ERR_UNTOUCHED, "a refused user name leaves the error word");
        return;
    }
    if (!settings.check_opening(stack, s)) return;
    const int16_t phys = 3;  // the scripted stack's first descriptor
    for (const qtest::StackCall &call : stack.calls()) {
        const uint16_t port = service == 2 ? 23 : 513;
        if (call.op == "connect" && call.args[1] != static_cast<long>(htons(port))) {
            qfuzz::fail("the session connects to another port than its service's");
        }
    }
    if (service != 1) {
        qfuzz::check(s >= 0 && stack.sent(phys).empty(), "a session other than rlogin logs in");
        qfuzz::check(slot_table[s].terminal_set == (terminal.set ? 1 : 0),
                     "the session takes the terminal setting");
        if (service != 2) session(in, stack, s, service, terminal, "");
        close_returned(s, service, stack);
        return;
    }
    const std::string record = std::string(1, '\0') + user + '\0' + user + '\0' + field + '\0';
    if (send_fails) {
        qfuzz::check(s == -3 && err == NL_EPIPE, "a failed send of the record fails the call");
        return;
    }
    qfuzz::check(stack.sent(phys) == record, "the login record on the wire");
    std::string verdict;
    int16_t error = 0;
    const long got = model.recv(1, verdict, error);
    if (got == 0) {
        qfuzz::check(s == -3 && err == ERR_UNTOUCHED, "a lost connection fails the call");
    } else if (got < 0) {
        qfuzz::check(s == -3 && err == error, "a failed verdict receive fails the call");
    } else if (verdict[0] != '\0') {
        qfuzz::check(s == -3 && err == ERR_UNTOUCHED, "a refusal fails the call");
        qfuzz::check(text_in_time || stack.count("recv") == 1,
                     "a refusal text that does not come in time is not received");
    } else {
        qfuzz::check(err == ERR_UNTOUCHED, "an accepted login leaves the error word");
        qfuzz::check(s >= 0, "an accepted login hands back the session");
        session(in, stack, s, service, terminal, record);
        close_returned(s, 1, stack);
    }
}

void rexec(FuzzedDataProvider &in, qtest::ScriptedStack &stack, Settings &settings) {
    const std::string user = qfuzz::c_string(in.ConsumeRandomLengthString(160));
    // The password opens with a mark, so that the trace can be searched for it.
    const std::string password = PASSWORD_MARK + qfuzz::c_string(in.ConsumeRandomLengthString(160));
    const std::string command = qfuzz::c_string(in.ConsumeRandomLengthString(160));
    const uint16_t port = in.ConsumeIntegral<uint16_t>();
    const bool keep_open = in.ConsumeBool();
    const bool send_fails = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    if (send_fails) stack.answer("send", -1, NL_EPIPE);
    AnswerModel model = script_answers(in, stack);
    const bool text_in_time = script_refusal_wait(in, stack, model);
    // The drain waits on select and reads until the end of the stream: every wait is answered
    // at once, and the stream ends after the scripted answers.
    if (!keep_open && !refuses(model)) {
        size_t receives = 2;
        for (const Event &e : model.events)
            receives += e.bytes.size() / 99 + 1;
        for (size_t i = 0; i < receives; ++i)
            stack.answer_select(1, 1u << 3);
        stack.answer("recv", 0);
    }

    auto error_text = std::make_unique<char[]>(REXEC_ERROR_TEXT_SIZE);
    std::memset(error_text.get(), ERROR_TEXT_FILL, REXEC_ERROR_TEXT_SIZE);
    settings.arm(stack);
    const int16_t s = NL_REXEC(HOST, static_cast<int16_t>(port), user.c_str(), password.c_str(),
                               command.c_str(), keep_open ? 1 : 0, error_text.get(), 0);
    // No trace line shows the password, unless the same bytes came from elsewhere.
    std::string elsewhere = user + command;
    for (const Event &e : model.events)
        elsewhere += e.bytes;
    if (trace_mask != 0 && elsewhere.find(PASSWORD_MARK) == std::string::npos &&
        qfuzz::trace_text().find(PASSWORD_MARK) != std::string::npos) {
        qfuzz::fail("the password is in the trace");
    }
    auto text_untouched = [&] {
        for (int16_t i = 0; i < REXEC_ERROR_TEXT_SIZE; ++i) {
            if (static_cast<uint8_t>(error_text[i]) != ERROR_TEXT_FILL) return false;
        }
        return true;
    };

    if (user.size() + password.size() + command.size() + 4 > REXEC_WORK_SIZE) {
        qfuzz::check(s == -3 && stack.count("socket") == 0,
                     "a request the work buffer cannot hold is refused before connecting");
        qfuzz::check(text_untouched(), "a refused request leaves the error text");
        return;
    }
    if (!settings.check_opening(stack, s)) {
        qfuzz::check(text_untouched(), "an unresolved host leaves the error text");
        return;
    }
    const int16_t phys = 3;
    if (send_fails) {
        qfuzz::check(s == -3 && text_untouched(), "a failed send of the request fails the call");
        return;
    }
    const std::string request =
        std::string(1, '\0') + user + '\0' + password + '\0' + command + '\0';
    qfuzz::check(stack.sent(phys) == request, "the rexec request on the wire");

    std::string status;
    int16_t error = 0;
    const long got = model.recv(1, status, error);
    if (got <= 0) {
        qfuzz::check(s == -3 && text_untouched(), "no verdict fails the call");
    } else if (status[0] != '\0') {
        std::string message;
        if (!text_in_time || model.recv(REXEC_WORK_SIZE - 3, message, error) < 0) message.clear();
        qfuzz::check(text_in_time || stack.count("recv") == 1,
                     "a refusal text that does not come in time is not received");
        // The status byte, at most 22 characters of the message, a NUL; nothing after it.
        const std::string want = qfuzz::c_string(status + message.substr(0, 22));
        qfuzz::check(s == -4, "a refusal gives -4");
        qfuzz::check(std::memcmp(error_text.get(), want.c_str(), want.size() + 1) == 0,
                     "the error text is the start of the server's answer");
        for (size_t i = want.size() + 1; i < static_cast<size_t>(REXEC_ERROR_TEXT_SIZE); ++i) {
            qfuzz::check(static_cast<uint8_t>(error_text[i]) == ERROR_TEXT_FILL,
                         "nothing of the error text is written after its NUL");
        }
    } else if (keep_open) {
        qfuzz::check(text_untouched(), "an accepted command leaves the error text");
        close_returned(s, 0, stack);
    } else {
        qfuzz::check(s == 0 && text_untouched(), "a drained command gives 0");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool rexec_call = in.ConsumeBool();
    qfuzz::set_trace(in.ConsumeBool());
    Settings settings(in);
    qtest::ScriptedStack stack;
    for (const KnownHost &host : known_hosts)
        stack.add_host(host.name, std::vector<uint8_t>(host.address, host.address + 4));
    if (rexec_call) {
        rexec(in, stack, settings);
    } else {
        rlogin(in, stack, settings);
    }
    settings.check_after(stack);
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
