// Fuzz target: telnet receive streams cut into random reads through NL_READSOCKET, each read in a
// buffer of exactly its size, against a byte-at-a-time reference decoder of the same policy; with
// a terminal, also the type and window size reports and size changes between the reads; with
// BINARY wanted (bit 1 of the third byte), its answers, the library's asks and the data rule;
// in an event loop (bit 2), the mode's flag for answers that wait for room.
// Input: a flags byte, two seed bytes for the cuts, the sends and the terminal, the stream.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/sessions.h"
#include "telnet/telnet.h"
#include "telnet/telnet_scan.h"
#include "sockets/slots.h"
#include "support/fuzz_library.h"
#include "support/scripted_stack.h"

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

enum Flags : uint8_t {
    TRACE_ON = 0x01,    // on short streams only: every trace line is a write of the trace file
    SENDS_FAIL = 0x02,  // answers' sends fail or write short, as a full socket would
    CUT_SHIFT = 2,      // two bits: how the stream is cut into reads
    MASK_SHIFT = 4,     // two bits: which categories a traced input writes
    RECONNECT = 0x40,   // the connection is closed and opened again at one cut of the stream
    TERMINAL = 0x80,    // the session announces a terminal, whose size changes between reads
};

// The filter takes shortcuts while its own lines are off, so the categories are varied too.
constexpr uint32_t trace_masks[4] = {0xFFFFFFFFu, TRACE_ERROR, 0xFFFFFFFFu & ~TRACE_SESSION,
                                     TRACE_SESSION};

constexpr size_t TRACED_STREAM_MAX = 32;

// Small deterministic generator, so an input always replays the same cuts.
struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// Sizes and types a terminal announces: the edges of the 16-bit fields and bytes of 255, which a
// window size report doubles.
constexpr uint16_t sizes[] = {0, 1, 24, 80, 132, 255, 256, 0x1FF, 0xFF00 & 0x7FFF, 0x7FFF};
const char *const terminal_types[] = {"xterm-256color", "vt100", "!",
                                      "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~", "a=b[c]/d"};

uint16_t pick_size(Random &random) {
    return random.below(2) == 0 ? sizes[random.below(std::size(sizes))]
                                : static_cast<uint16_t>(random.below(0x8000));
}

// The filter's policy written out plainly: one byte at a time, state carried across reads, and
// the connection's answer queue as the stack takes it.
struct Reference {
    static constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TERMTYPE = 24, NAWS = 31;
    enum State { DATA, AFTER_IAC, AFTER_VERB, IN_SB, IN_SB_IAC } state = DATA;
    uint8_t verb = 0;
    bool after_cr = false;             // the last data byte was a CR, commands between not counting
    uint32_t masks[4] = {0, 0, 0, 0};  // sent WILL, WONT, DO, DONT answers, bit n for option n
    bool answered[4][256] = {};        // the same for every option code
    std::string data;                  // data bytes of the current read

    // The terminal the session announces, if any.
    bool terminal = false;
    std::string type;
    uint16_t columns = 0, rows = 0;

    // What the answers on the wire agreed, per option below 32: the server's option (its WILL and
    // the library's DO both sent, in either order), the library's DO still waiting for that
    // WILL, and the library's own option (its WILL sent, no DONT since).
    uint32_t server_on = 0, do_waiting = 0, own_on = 0;
    bool owe_type = false, owe_size = false;

    // BINARY, when the session was opened to agree to it: whether the library has asked for it
    // (after the server's first request), and its own WILL waiting for the server's DO.
    bool binary = false, binary_asked = false, will_waiting = false;
    bool event_loop = false;

    // The subnegotiation being read: its first bytes and their count, stopped at 3.
    int sb_count = 0;
    uint8_t sb_bytes[2] = {0, 0};

    // Answers and reports not yet taken by the stack, oldest first; `taken` bytes of the first
    // have left. A read that is all plain data never looks at them at its end.
    enum Kind { ANSWER, TYPE_REPORT, SIZE_REPORT };
    struct Item {
        Kind kind;
        std::string bytes;
        std::string line;  // the trace line once the stack has taken it whole
    };
    std::deque<Item> queue;
    size_t queued = 0, taken = 0;
    bool queued_in_read = false, worked = false;

    std::string wire;                // every byte the stack took
    std::vector<std::string> lines;  // the "sent" trace lines, in order
    int sends = 0;

    static uint32_t bit(uint8_t option) { return uint32_t{1} << option; }
    bool on(uint32_t set, uint8_t option) const { return option < 32 && (set & bit(option)) != 0; }
    // The caller never writes here, so waiting answers always wait for room.
    int16_t mode() const {
        const bool waiting = event_loop && (!queue.empty() || owe_type || owe_size);
        return static_cast<int16_t>((on(server_on, ECHO) ? NL_MODE_REMOTE_ECHO : 0) |
                                    (on(server_on, SGA) ? NL_MODE_SGA : 0) |
                                    (on(server_on, BINARY) ? NL_MODE_BINARY_IN : 0) |
                                    (on(own_on, BINARY) ? NL_MODE_BINARY_OUT : 0) |
                                    (waiting ? NL_MODE_ANSWERS_WAITING : 0));
    }

    bool queue_item(Kind kind, const std::string &bytes, const std::string &line) {
        if (queued + bytes.size() > static_cast<size_t>(TELNET_PENDING_MAX)) return false;
        queue.push_back({kind, bytes, line});
        queued += bytes.size();
        return true;
    }
    bool waits(Kind kind) const {
        for (const Item &item : queue)
            if (item.kind == kind) return true;
        return false;
    }

    // One answer: a refusal, and any answer of a session without a terminal, goes out once per
    // connection; `again` lets an acknowledgement of a change go out once more.
    bool reply(uint8_t code, uint8_t option, bool again) {
        bool &sent = answered[code - WILL][option];
        if (sent && !again) return false;
        char hex[48];
        std::snprintf(hex, sizeof hex, "telnet_reply: sent answer 0x%x to cmd 0x%x", code, option);
        const std::string bytes{static_cast<char>(IAC), static_cast<char>(code),
                                static_cast<char>(option)};
        if (!queue_item(ANSWER, bytes, hex)) return false;
        queued_in_read = true;
        sent = true;
        if (option < 32) masks[code - WILL] |= bit(option);
        return true;
    }

    // The answers to a request, in order; 0 for none.
    std::array<uint8_t, 2> policy(uint8_t v, uint8_t option) const {
        const bool echo_or_sga = option == ECHO || option == SGA;
        const bool offered = terminal && (option == TERMTYPE || option == NAWS);
        switch (v) {
            case WILL:
                if (echo_or_sga) return {DO, 0};
                return {option == TERMTYPE ? WONT : DONT, 0};
            case DO:
                if (echo_or_sga) return {WONT, DO};
                return {offered ? WILL : WONT, 0};
            case DONT:
                if (echo_or_sga) return {DO, 0};
                if (option == TERMTYPE || offered) return {WONT, 0};
                return {0, 0};
            default:  // WONT is never answered
                return {0, 0};
        }
    }

    // With a terminal, the answers that acknowledge a change of an agreed option go out each time
    // the option changes: DO to a WILL turning the server's option on, WILL to a DO turning the
    // library's on, WONT to a DONT turning it off.
    bool acknowledges_change(uint8_t v, uint8_t code, uint8_t option) const {
        if (!terminal || option >= 32) return false;
        if (v == WILL && code == DO) return !on(server_on | do_waiting, option);
        if (v == DO && code == WILL) return !on(own_on, option);
        if (v == DONT && code == WONT) return on(own_on, option);
        return false;
    }

    // BINARY by RFC 1143: per direction off, asked or on; an answer only for a change, and none
    // when the change answers the library's own ask. A change of the server's direction ends
    // what a CR was owed.
    void binary_request(uint8_t v) {
        const bool servers = v == WILL || v == WONT, want_on = v == WILL || v == DO;
        uint32_t &agreed = servers ? server_on : own_on;
        const bool asked = servers ? on(do_waiting, BINARY) : will_waiting;
        if (servers) {
            do_waiting &= ~bit(BINARY);
        } else {
            will_waiting = false;
        }
        if (want_on == on(agreed, BINARY)) return;
        if (!want_on) {
            agreed &= ~bit(BINARY);
            reply(servers ? DONT : WONT, BINARY, true);
        } else if (asked || reply(servers ? DO : WILL, BINARY, true)) {
            agreed |= bit(BINARY);
        }
        if (servers) after_cr = false;
    }

    // After the server's first request: WILL and DO BINARY, each unless its direction is on or
    // that very request refused it.
    void ask_binary(uint8_t v, uint8_t option) {
        binary_asked = true;
        if (!on(own_on, BINARY) && !will_waiting && !(option == BINARY && v == DONT) &&
            reply(WILL, BINARY, true)) {
            will_waiting = true;
        }
        if (!on(server_on | do_waiting, BINARY) && !(option == BINARY && v == WONT) &&
            reply(DO, BINARY, true)) {
            do_waiting |= bit(BINARY);
        }
    }

    void request(uint8_t v, uint8_t option) {
        if (binary && option == BINARY) {
            binary_request(v);
        } else {
            policy_request(v, option);
        }
        if (binary && !binary_asked) ask_binary(v, option);
    }

    void policy_request(uint8_t v, uint8_t option) {
        bool said_do = false;
        for (uint8_t code : policy(v, option)) {
            if (code == 0 || !reply(code, option, acknowledges_change(v, code, option))) continue;
            if (option >= 32) continue;
            if (code == DO) said_do = true;
            if (code == WILL) {
                own_on |= bit(option);
                if (option == NAWS) owe_size = true;
            }
        }
        if (option >= 32) return;
        const uint32_t b = bit(option);
        switch (v) {
            case WILL:  // agreed when a DO answers it now or went out before it
                if (said_do || (do_waiting & b) != 0) server_on |= b;
                do_waiting &= ~b;
                break;
            case WONT:
                server_on &= ~b;
                do_waiting &= ~b;
                break;
            default:  // DO and DONT: a DO the library sent waits for the server's WILL
                if (said_do && (server_on & b) == 0) do_waiting |= b;
                if (v == DONT) own_on &= ~b;
                break;
        }
    }

    void subnegotiation_byte(uint8_t b) {
        if (sb_count < 2) sb_bytes[sb_count] = b;
        if (sb_count < 3) ++sb_count;
    }

    // IAC SB TERMTYPE SEND IAC SE asks for the type, once the library has said WILL TERMTYPE.
    void subnegotiation_end() {
        if (sb_count == 2 && sb_bytes[0] == TERMTYPE && sb_bytes[1] == 1 && on(own_on, TERMTYPE)) {
            owe_type = true;
        }
    }

    // The byte after an IAC, outside a subnegotiation.
    void command(uint8_t b) {
        if (b == IAC) {
            data += static_cast<char>(IAC);
            after_cr = false;
            state = DATA;
        } else if (b >= WILL && b <= DONT) {
            verb = b;
            state = AFTER_VERB;
        } else if (b == SB) {
            sb_count = 0;
            state = IN_SB;
        } else {
            state = DATA;
        }
    }

    void feed(uint8_t b) {
        if (state != DATA || b == IAC) worked = true;
        switch (state) {
            case DATA:
                if (b == IAC) {
                    state = AFTER_IAC;
                } else if (b == 0 && after_cr) {
                    after_cr = false;  // the NUL of CR NUL, never while the server's data is binary
                    worked = true;
                } else {
                    data += static_cast<char>(b);
                    after_cr = b == '\r' && !on(server_on, BINARY);
                }
                break;
            case AFTER_IAC:
                command(b);
                break;
            case AFTER_VERB:
                request(verb, b);
                state = DATA;
                break;
            case IN_SB:
                if (b == IAC) {
                    state = IN_SB_IAC;
                } else {
                    subnegotiation_byte(b);
                }
                break;
            case IN_SB_IAC:
                if (b == SE) {
                    subnegotiation_end();
                    state = DATA;
                } else if (b == IAC) {
                    subnegotiation_byte(IAC);  // a doubled 255 among the parameters
                    state = IN_SB;
                } else {
                    command(b);  // another command ends the subnegotiation and counts as itself
                }
                break;
        }
    }

    // A 16-bit report field, high byte first, each 255 sent twice.
    static void put16(std::string &out, uint16_t v) {
        for (uint8_t b : {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}) {
            out += static_cast<char>(b);
            if (b == IAC) out += static_cast<char>(IAC);
        }
    }

    // Owed reports join the queue when none of their kind still waits there, and only while the
    // option stands agreed; the window size is the one the session has at that moment.
    void queue_owed() {
        if (owe_type && !waits(TYPE_REPORT)) {
            owe_type = false;
            if (terminal && on(own_on, TERMTYPE)) {
                const std::string report =
                    std::string{static_cast<char>(IAC), static_cast<char>(SB),
                                static_cast<char>(TERMTYPE), '\0'} +
                    type + std::string{static_cast<char>(IAC), static_cast<char>(SE)};
                queue_item(TYPE_REPORT, report, "telnet_reply: sent terminal type " + type);
            }
        }
        if (owe_size && !waits(SIZE_REPORT)) {
            owe_size = false;
            if (terminal && on(own_on, NAWS)) {
                std::string report{static_cast<char>(IAC), static_cast<char>(SB),
                                   static_cast<char>(NAWS)};
                put16(report, columns);
                put16(report, rows);
                report += std::string{static_cast<char>(IAC), static_cast<char>(SE)};
                queue_item(SIZE_REPORT, report,
                           "telnet_reply: sent window size cols " + std::to_string(columns) +
                               " rows " + std::to_string(rows));
            }
        }
    }

    // The stack took n bytes from the front of what waits.
    void take(size_t n) {
        while (n > 0) {
            Item &item = queue.front();
            const size_t part = std::min(n, item.bytes.size() - taken);
            wire += item.bytes.substr(taken, part);
            taken += part;
            n -= part;
            if (taken == item.bytes.size()) {
                lines.push_back(item.line);
                queued -= item.bytes.size();
                queue.pop_front();
                taken = 0;
            }
        }
    }
};
// The read lengths that cut the stream, by the flags' cut mode.
std::vector<size_t> cut(size_t total, uint8_t mode, Random &random) {
    std::vector<size_t> pieces;
    for (size_t at = 0; at < total;) {
        size_t n;
        switch (mode) {
            case 0:
                n = 1 + random.below(16);
                break;
            case 1:
                n = 1;
                break;
            case 2:
                n = 1 + random.below(512);
                break;
            default:
                n = total;
                break;
        }
        if (n > total - at) n = total - at;
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

// The "sent" lines of the trace so far, without their prefix.
std::vector<std::string> sent_lines() {
    const std::string text = qfuzz::trace_text();
    const std::string mark = "telnet_reply: sent ";
    std::vector<std::string> lines;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        lines.push_back(text.substr(at, text.find('\r', at) - at));
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 8192) return -1;
    const uint8_t flags = data[0];
    Random random{static_cast<uint32_t>(data[1] | data[2] << 8)};
    const uint8_t *stream = data + 3;
    const size_t total = size - 3;

    // A third of the inputs take each level: the plain pass, AVX2 and AVX-512, the vector ones
    // where the processor has them and the plain pass where it does not.
    const telnet_scan_level levels[] = {TELNET_SCAN_NONE, TELNET_SCAN_AVX2, TELNET_SCAN_AVX512};
    if (!telnet_scan_use(levels[data[1] % 3])) telnet_scan_use(TELNET_SCAN_NONE);
    qtest::ScriptedStack stack;
    const bool traced = (flags & TRACE_ON) != 0 && total <= TRACED_STREAM_MAX;
    const uint32_t mask = traced ? trace_masks[(flags >> MASK_SHIFT) & 3] : 0;
    qfuzz::set_trace_mask(mask);
    int16_t err = 0;
    const bool terminal = (flags & TERMINAL) != 0;
    const bool binary = (data[2] & 2) != 0;
    const bool event_loop = (data[2] & 4) != 0;
    qfuzz::check(NL_SETSESSIONOPTION(NL_OPT_BINARY, binary ? 1 : 0, &err) == 0,
                 "the binary option is taken");
    const std::string type = terminal_types[random.below(std::size(terminal_types))];
    const uint16_t columns = pick_size(random), rows = pick_size(random);
    if (terminal) {
        qfuzz::check(NL_SETTERMINAL(type.c_str(), static_cast<int16_t>(columns),
                                    static_cast<int16_t>(rows), &err) == 0,
                     "the terminal is taken");
    }
    int16_t s = -1, phys = -1;
    Reference ref;
    // A new connection starts afresh, whatever command the last one left cut; one announcing a
    // terminal takes it as NL_OPENCOMS hands it to a session.
    auto open_connection = [&] {
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        qfuzz::check(s >= 0, "a socket for the connection");
        logical_socket &slot = slot_table[s];
        phys = slot.phys;
        // The trace and the stack's count of sends run on across connections.
        Reference fresh;
        fresh.lines = std::move(ref.lines);
        fresh.sends = ref.sends;
        ref = std::move(fresh);
        ref.binary = binary;
        // A script has no descriptors: the slot is marked as NL_GETDESCRIPTOR marks it.
        ref.event_loop = event_loop;
        if (event_loop) slot.flags |= SLOT_EVENT_LOOP;
        if (terminal) {
            slot.terminal_set = 1;
            slot.columns = columns;
            slot.rows = rows;
            ref.terminal = true;
            ref.type = type;
            ref.columns = columns;
            ref.rows = rows;
        }
        session_attach(s, SERVICE_TELNET);  // telnet: reads go through the filter
    };
    open_connection();

    // Each try to send the waiting answers is one send, which takes all, some or none of them;
    // what it leaves waits. A send that takes all is followed by one more when a report was held
    // back behind the last of its kind. The reference goes first and scripts each send's result.
    auto send_waiting = [&] {
        for (;;) {
            ref.queue_owed();
            const size_t length = ref.queued - ref.taken;
            if (length == 0) return;
            ++ref.sends;
            long result = static_cast<long>(length);
            if ((flags & SENDS_FAIL) != 0) {
                const uint32_t pick = random.below(4);
                result = pick == 0 ? -1
                         : pick == 1
                             ? static_cast<long>(random.below(static_cast<uint32_t>(length)))
                             : result;
                stack.answer("send", result, NL_EWOULDBLOCK);
            }
            if (result > 0) ref.take(static_cast<size_t>(result));
            if (result != static_cast<long>(length) || !(ref.owe_type || ref.owe_size)) return;
        }
    };
    auto check_connection = [&](const char *after) {
        if (stack.sent(phys) != ref.wire) {
            qfuzz::fail("the answers on the wire differ from the reference's",
                        std::string(after) + ": sent " + qfuzz::shown(stack.sent(phys)) +
                            ", want " + qfuzz::shown(ref.wire));
        }
        const logical_socket &slot = slot_table[s];
        if (slot.will_sent != ref.masks[0] || slot.wont_sent != ref.masks[1] ||
            slot.do_sent != ref.masks[2] || slot.dont_sent != ref.masks[3]) {
            qfuzz::fail("the answer masks differ from the reference's", after);
        }
        qfuzz::check(telnet_of(s).pending_length == ref.queued,
                     "the waiting answers differ from the reference's");
        const int16_t mode = NL_GETSESSIONMODE(s, &err);
        if (mode != ref.mode()) {
            qfuzz::fail("the session mode differs from the reference's",
                        std::string(after) + ": " + std::to_string(mode) + ", want " +
                            std::to_string(ref.mode()));
        }
        if ((mask & TRACE_SESSION) != 0 && sent_lines() != ref.lines) {
            qfuzz::fail("the sent answers' trace lines differ from the reference's", after);
        }
    };

    const std::vector<size_t> pieces =
        cut(total, static_cast<uint8_t>((flags >> CUT_SHIFT) & 3), random);
    const size_t reconnect_at =
        (flags & RECONNECT) != 0 && !pieces.empty() ? random.below(pieces.size()) : pieces.size();
    size_t at = 0;
    for (size_t p = 0; p < pieces.size(); ++p) {
        if (p == reconnect_at) {
            NL_CLOSESOCKET(s, &err);
            open_connection();
        }
        // The caller's window changes now and then between reads; an agreed size goes out at once.
        if (terminal && random.below(4) == 0) {
            const uint16_t new_columns = pick_size(random), new_rows = pick_size(random);
            ref.columns = new_columns;
            ref.rows = new_rows;
            // Only a size the server agreed to hear tries the waiting answers.
            if (ref.on(ref.own_on, Reference::NAWS)) {
                ref.owe_size = true;
                send_waiting();
            }
            qfuzz::check(NL_SETWINDOWSIZE(s, static_cast<int16_t>(new_columns),
                                          static_cast<int16_t>(new_rows), &err) == 0,
                         "a size change on a standing connection succeeds");
            check_connection("a size change");
        }
        const size_t length = pieces[p];
        const std::string piece(reinterpret_cast<const char *>(stream + at), length);
        at += length;
        // Each read first sends what still waits, then, unless it is all plain data, the answers
        // of its own bytes and the reports they owe in one send.
        if (!ref.queue.empty() || ref.owe_type || ref.owe_size) send_waiting();
        ref.data.clear();
        ref.queued_in_read = ref.worked = false;
        for (unsigned char b : piece)
            ref.feed(b);
        if (ref.worked && (ref.queued_in_read || ref.owe_type || ref.owe_size)) send_waiting();

        stack.answer_recv(piece);
        auto buffer = std::make_unique<char[]>(length);
        err = 0;
        const int16_t n = NL_READSOCKET(s, buffer.get(), static_cast<int16_t>(length), &err);
        if (ref.data.empty()) {
            if (n != -1 || err != NL_EWOULDBLOCK) {
                qfuzz::fail("a read of commands only is not EWOULDBLOCK", qfuzz::shown(piece));
            }
        } else if (n < 0 || static_cast<size_t>(n) != ref.data.size() ||
                   std::memcmp(buffer.get(), ref.data.data(), ref.data.size()) != 0) {
            const std::string got = n > 0 ? std::string(buffer.get(), static_cast<size_t>(n)) : "";
            qfuzz::fail("the data of a read differs from the reference's",
                        "read " + qfuzz::shown(piece) + " gave " + qfuzz::shown(got) + " (" +
                            std::to_string(n) + "), want " + qfuzz::shown(ref.data));
        }
        check_connection(("read " + qfuzz::shown(piece)).c_str());
    }
    // Every send the reference foresaw was made, and no other: a scripted result left over would
    // have shown as a wrong wire already, one missing would not.
    qfuzz::check(stack.count("send") == ref.sends, "the sends differ from the reference's");

    NL_CLOSESOCKET(s, &err);
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
