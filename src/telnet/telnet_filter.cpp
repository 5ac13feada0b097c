// The telnet receive filter: strips commands from received bytes in place and answers requests.
#include <array>
#include <cstdint>
#include <cstring>

#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"
#include "telnet/telnet_engine.h"
#include "telnet/telnet_scan.h"

namespace {

// Where the filter stands between two bytes; kept in the connection's state so a cut command
// completes in the next receive. 0 is plain data, the state of a fresh connection.
enum : uint8_t {
    FILTER_DATA = 0,
    FILTER_IAC,     // after IAC
    FILTER_VERB,    // after IAC WILL/WONT/DO/DONT, waiting for the option
    FILTER_SB,      // inside a subnegotiation
    FILTER_SB_IAC,  // after IAC inside a subnegotiation
};

const char *const verb_names[4] = {"WILL", "WONT", "DO", "DONT"};

// The options the policies name, then the column for any other option. NAWS has a column for
// the terminal policy only; traces name it as any other option.
constexpr uint8_t known_options[4] = {TELOPT_ECHO, TELOPT_SGA, TELOPT_TERMTYPE, TELOPT_NAWS};
const char *const option_names[3] = {"ECHO", "SGA", "TERMTYPE"};
constexpr int NAWS_COLUMN = 3;
constexpr int OTHER_OPTION = 4;

// Answers sent for each request, in order, 0 for none. Rows WILL, WONT, DO, DONT; columns ECHO,
// SGA, TERMTYPE, NAWS, any other option.
struct answer_policy {
    uint8_t answers[4][5][2];
    constexpr const uint8_t (&operator[](int row) const)[5][2] { return answers[row]; }
};

// Other options are refused as the protocol wants, else a server waits for the answer before it
// sends anything more.
constexpr answer_policy plain_policy = {{
    {{TELNET_DO, 0}, {TELNET_DO, 0}, {TELNET_WONT, 0}, {TELNET_DONT, 0}, {TELNET_DONT, 0}},
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{TELNET_WONT, TELNET_DO},
     {TELNET_WONT, TELNET_DO},
     {TELNET_WONT, 0},
     {TELNET_WONT, 0},
     {TELNET_WONT, 0}},
    {{TELNET_DO, 0}, {TELNET_DO, 0}, {TELNET_WONT, 0}, {0, 0}, {0, 0}},
}};

// A session whose caller set a terminal offers its type and window size when asked: WILL for DO
// TERMTYPE and DO NAWS, and WONT when the server no longer wants the window size. Everything
// else answers as a plain session does.
constexpr answer_policy make_terminal_policy() {
    constexpr int TERMTYPE_COLUMN = 2;
    answer_policy policy = plain_policy;
    policy.answers[TELNET_DO - TELNET_WILL][TERMTYPE_COLUMN][0] = TELNET_WILL;
    policy.answers[TELNET_DO - TELNET_WILL][NAWS_COLUMN][0] = TELNET_WILL;
    policy.answers[TELNET_DONT - TELNET_WILL][NAWS_COLUMN][0] = TELNET_WONT;
    return policy;
}
constexpr answer_policy terminal_policy = make_terminal_policy();

const answer_policy &policy_of(const telnet_state &telnet) {
    return announces_terminal(telnet) ? terminal_policy : plain_policy;
}

// The policy column of every option code, looked up once per command.
constexpr std::array<uint8_t, 256> make_option_columns() {
    std::array<uint8_t, 256> column{};
    for (uint8_t &c : column)
        c = OTHER_OPTION;
    for (int c = 0; c < OTHER_OPTION; ++c)
        column[known_options[c]] = static_cast<uint8_t>(c);
    return column;
}
constexpr std::array<uint8_t, 256> option_columns = make_option_columns();

constexpr uint32_t option_bit(uint8_t option) {
    return static_cast<uint32_t>(1) << option;
}

// Whether an answer acknowledges a change of an option the session agrees to: the server turning
// on one of its own (DO to its WILL) or asking for or withdrawing one of the library's (WILL to
// its DO, WONT to its DONT). With a terminal set, the state decides whether such an answer goes
// out, so that a server that turned an option off can turn it on again; every other answer, and
// every answer of a session without a terminal, goes out once per connection.
bool acknowledges_change(const telnet_state &telnet, uint8_t verb, uint8_t answer, uint8_t option) {
    if (!announces_terminal(telnet) || option >= 32) return false;
    const uint32_t bit = option_bit(option);
    if (verb == TELNET_WILL && answer == TELNET_DO)
        return ((telnet.remote_agreed | telnet.remote_asked) & bit) == 0;
    if (verb == TELNET_DO && answer == TELNET_WILL) return (telnet.local_agreed & bit) == 0;
    if (verb == TELNET_DONT && answer == TELNET_WONT) return (telnet.local_agreed & bit) != 0;
    return false;
}

// What the ends agree on after a request and the answers that went out for it. The server's
// option stands once its WILL and the library's DO have both been on the wire, in either order
// (remote_asked: the DO went first); its WONT withdraws it, and so does a WILL that got no DO.
// The library's own option stands from its WILL to the server's DONT.
void follow_request(telnet_state &telnet, uint8_t verb, uint8_t option, bool said_do) {
    const uint32_t bit = option_bit(option);
    if (verb == TELNET_WILL) {
        if (said_do || (telnet.remote_asked & bit) != 0) telnet.remote_agreed |= bit;
        telnet.remote_asked &= ~bit;
    } else if (verb == TELNET_WONT) {
        telnet.remote_agreed &= ~bit;
        telnet.remote_asked &= ~bit;
    } else if (said_do && (telnet.remote_agreed & bit) == 0) {
        telnet.remote_asked |= bit;
    }
    if (verb == TELNET_DONT) telnet.local_agreed &= ~bit;
}

// The answers of the session's policy to a request, and what the two ends agree on after them.
// Agreeing to NAWS owes the server the window size.
void answer_by_policy(telnet_link &c, uint8_t verb, uint8_t option) {
    telnet_state &telnet = c.state;
    bool said_do = false;
    for (uint8_t answer : policy_of(telnet)[verb - TELNET_WILL][option_columns[option]]) {
        if (answer == 0) continue;
        const bool again = acknowledges_change(telnet, verb, answer, option);
        if (telnet_answer(c, answer, option, again) < 0 || option >= 32) continue;
        if (answer == TELNET_DO) said_do = true;
        if (answer == TELNET_WILL) {
            telnet.local_agreed |= option_bit(option);
            if (option == TELOPT_NAWS) telnet.owed |= TELNET_OWE_NAWS;
        }
    }
    if (option < 32) follow_request(telnet, verb, option, said_do);
}

// A session opened to agree to BINARY keeps it by RFC 1143's rules: each direction is off,
// asked for or on, and an answer goes out only when a request changes that, so that no two ends
// loop. The server's WILL and WONT move its direction, its DO and DONT the library's.
void binary_request(telnet_link &c, uint8_t verb) {
    telnet_state &telnet = c.state;
    const bool servers = verb == TELNET_WILL || verb == TELNET_WONT;
    uint32_t &agreed = servers ? telnet.remote_agreed : telnet.local_agreed;
    uint32_t &asked = servers ? telnet.remote_asked : telnet.local_asked;
    const uint32_t bit = option_bit(TELOPT_BINARY);
    const bool was_asked = (asked & bit) != 0;
    const bool on = verb == TELNET_WILL || verb == TELNET_DO;
    asked &= ~bit;
    if (on == ((agreed & bit) != 0)) return;  // no change; a refusal of the library's ask
    if (!on) {
        agreed &= ~bit;
        telnet_answer(c, servers ? TELNET_DONT : TELNET_WONT, TELOPT_BINARY, true);
    } else if (was_asked ||
               telnet_answer(c, servers ? TELNET_DO : TELNET_WILL, TELOPT_BINARY, true) >= 0) {
        agreed |= bit;
    }
}

void ask_binary_way(telnet_link &c, uint32_t agreed, uint32_t &asked, uint8_t ask, bool refused) {
    const uint32_t bit = option_bit(TELOPT_BINARY);
    if (refused || ((agreed | asked) & bit) != 0) return;
    if (telnet_answer(c, ask, TELOPT_BINARY, true) >= 0) asked |= bit;
}

// After the server's first request, which shows that it negotiates, the library asks for BINARY
// itself, in each direction that is not on already or refused by that very request.
void ask_binary(telnet_link &c, uint8_t verb, uint8_t option) {
    telnet_state &telnet = c.state;
    telnet.binary |= TELNET_BINARY_ASKED;
    const bool binary = option == TELOPT_BINARY;
    ask_binary_way(c, telnet.local_agreed, telnet.local_asked, TELNET_WILL,
                   binary && verb == TELNET_DONT);
    ask_binary_way(c, telnet.remote_agreed, telnet.remote_asked, TELNET_DO,
                   binary && verb == TELNET_WONT);
}

// Answers a request and keeps what the two ends now agree on.
void answer_request(telnet_link &c, uint8_t verb, uint8_t option) {
    telnet_state &telnet = c.state;
    int row = verb - TELNET_WILL;
    int column = option_columns[option];
    if (column >= NAWS_COLUMN) {
        trace_printf(TRACE_SESSION, "PTC: got %s UNKWOWN (0x%x)\r\n", verb_names[row], option);
    } else {
        trace_printf(TRACE_SESSION, "PTC: got %s %s\r\n", verb_names[row], option_names[column]);
    }
    if (option == TELOPT_BINARY && (telnet.binary & TELNET_BINARY_WANTED) != 0) {
        binary_request(c, verb);
    } else {
        answer_by_policy(c, verb, option);
    }
    if (telnet.binary == TELNET_BINARY_WANTED) ask_binary(c, verb, option);
}

// The options (below 32) of each policy column, as mask bits.
constexpr uint32_t known_bits = option_bit(TELOPT_ECHO) | option_bit(TELOPT_SGA) |
                                option_bit(TELOPT_TERMTYPE) | option_bit(TELOPT_NAWS);
constexpr uint32_t column_bits[5] = {option_bit(TELOPT_ECHO), option_bit(TELOPT_SGA),
                                     option_bit(TELOPT_TERMTYPE), option_bit(TELOPT_NAWS),
                                     ~known_bits};

// The options below 32 that a session with a terminal agrees to: the server's, which it answers
// DO to WILL, and its own, which it answers WILL to DO.
constexpr uint32_t agreed_options(int row, uint8_t answer) {
    uint32_t bits = 0;
    for (int column = 0; column < OTHER_OPTION; ++column)
        if (terminal_policy[row][column][0] == answer) bits |= column_bits[column];
    return bits;
}
constexpr uint32_t agreed_on_will = agreed_options(TELNET_WILL - TELNET_WILL, TELNET_DO);
constexpr uint32_t agreed_on_do = agreed_options(TELNET_DO - TELNET_WILL, TELNET_WILL);

// Where an answer code's mask stands among the masks settled_requests gathers; 4 for no answer.
constexpr int answer_index(uint8_t answer) {
    return answer >= TELNET_WILL && answer <= TELNET_DONT ? answer - TELNET_WILL : 4;
}

// With BINARY wanted, its WILL and DO are settled once its direction is on; and nothing is
// settled before the server's first request, which has the library ask for BINARY.
void settled_binary(const telnet_state &telnet, uint32_t done[5]) {
    const uint32_t bit = option_bit(TELOPT_BINARY);
    done[0] = (done[0] & ~bit) | (telnet.remote_agreed & bit & done[4]);
    done[2] = (done[2] & ~bit) | (telnet.local_agreed & bit & done[4]);
    if ((telnet.binary & TELNET_BINARY_ASKED) == 0)
        done[0] = done[1] = done[2] = done[3] = done[4] = 0;
}

// Per verb, the options below 32 whose every policy answer went out on this connection already:
// telnet_reply would refuse them all, so with its trace off such a request needs no call.
// Servers repeat their requests, and this keeps a dense stream of them cheap. Made once per read
// and again after each request that did send. done[4] is all ones when the shortcut is allowed.
void settled_requests(const telnet_link &c, uint32_t done[5]) {
    const telnet_state &telnet = c.state;
    const bool traced = (trace_mask & TRACE_SESSION) != 0;
    // By answer code (WILL, WONT, DO, DONT), then all ones: no answer leaves nothing to send.
    const uint32_t sent[5] = {*c.sent[0], *c.sent[1], *c.sent[2], *c.sent[3],
                              ~static_cast<uint32_t>(0)};
    const answer_policy &policy = policy_of(telnet);
    for (int row = 0; row < 4; ++row) {
        uint32_t bits = 0;
        for (int column = 0; column < 5; ++column) {
            const uint8_t *answers = policy[row][column];
            bits |= column_bits[column] & sent[answer_index(answers[0])] &
                    sent[answer_index(answers[1])];
        }
        done[row] = traced ? 0 : bits;
    }
    // A request that would change what the ends agree on is never settled: a WILL or DO that
    // answers the library's own, a WONT or DONT that withdraws, and with a terminal a WILL or DO
    // that acknowledges_change would answer again.
    done[0] &= ~telnet.remote_asked;
    done[1] &= ~(telnet.remote_agreed | telnet.remote_asked);
    done[2] &= ~telnet.local_asked;
    done[3] &= ~(telnet.local_agreed | telnet.local_asked);
    if (announces_terminal(telnet)) {
        done[0] &= telnet.remote_agreed | ~agreed_on_will;
        done[2] &= telnet.local_agreed | ~agreed_on_do;
    }
    done[4] = traced ? 0 : ~static_cast<uint32_t>(0);
    if (telnet.binary != 0) settled_binary(telnet, done);
}

bool answered(const telnet_state &telnet, uint8_t answer, uint8_t option) {
    if (answer_index(answer) == 4) return true;
    return (telnet.answered[answer - TELNET_WILL][option >> 5] >> (option & 31) & 1) != 0;
}

bool request_settled(const telnet_state &telnet, const uint32_t done[5], uint8_t verb,
                     uint8_t option) {
    if (option < 32) return (done[verb - TELNET_WILL] >> option & 1) != 0;
    // Options of 32 and more all take the last policy column; their answers are in the sets.
    const uint8_t *answers = plain_policy[verb - TELNET_WILL][OTHER_OPTION];
    return done[4] != 0 && answered(telnet, answers[0], option) &&
           answered(telnet, answers[1], option);
}

// The server's data is binary: a CR in it is data like any other byte, and so is a NUL after it.
bool binary_in(const telnet_state &telnet) {
    return (telnet.remote_agreed & option_bit(TELOPT_BINARY)) != 0;
}

// The next NUL byte of a read at or after a position, or the read's end; looked for at the first
// run that needs it. NULs are rare in terminal text, so each one costs a memchr and the runs
// before it a comparison. While the server's data is binary none is looked for.
struct nul_scan {
    const uint8_t *next;  // nullptr: not looked for yet
    const uint8_t *end;
    bool binary;
    void find(const uint8_t *from) {
        const void *hit = binary ? nullptr : memchr(from, 0, static_cast<size_t>(end - from));
        next = hit != nullptr ? static_cast<const uint8_t *>(hit) : end;
    }
    const uint8_t *at_or_after(const uint8_t *from) {
        if (next == nullptr || next < from) find(from);
        return next;
    }
    // After a request that may have turned the server's binary on or off: a CR on one side of
    // the change owes nothing on the other.
    void follow(const telnet_state &telnet, bool &after_cr) {
        if (binary_in(telnet) == binary) return;
        binary = !binary;
        next = nullptr;
        after_cr = false;
    }
};

// A whole request: answered unless it is settled, and the settled sets and the data rule made
// anew when it was. Inline, so that a settled request costs its test and no call.
__attribute__((always_inline)) inline void take_request(telnet_link &c, uint32_t done[5],
                                                        uint8_t verb, uint8_t option,
                                                        nul_scan &nuls, bool &after_cr) {
    if (request_settled(c.state, done, verb, option)) return;
    answer_request(c, verb, option);
    settled_requests(c, done);
    nuls.follow(c.state, after_cr);
}

// The first bytes of a subnegotiation, its option and first parameter, are kept; its length
// stops counting at 3, enough to tell a request of exactly two bytes.
constexpr uint8_t SB_KEPT = 3;
void subnegotiation_byte(telnet_state &telnet, uint8_t b) {
    if (telnet.sb_length == 0) telnet.sb_option = b;
    if (telnet.sb_length == 1) telnet.sb_first = b;
    if (telnet.sb_length < SB_KEPT) ++telnet.sb_length;
}

// A subnegotiation ended by SE: TERMTYPE SEND, once the library has said WILL TERMTYPE, owes the
// server the terminal type.
void subnegotiation_end(telnet_state &telnet) {
    constexpr uint8_t TERMTYPE_SEND = 1;
    if (telnet.sb_option == TELOPT_TERMTYPE && telnet.sb_length == 2 &&
        telnet.sb_first == TERMTYPE_SEND &&
        (telnet.local_agreed & option_bit(TELOPT_TERMTYPE)) != 0) {
        telnet.owed |= TELNET_OWE_TERMTYPE;
    }
}

// The byte after IAC outside a subnegotiation; returns the state that follows it.
uint8_t command_byte(telnet_state &telnet, uint8_t b, uint8_t &verb) {
    if (b >= TELNET_WILL && b <= TELNET_DONT) {
        verb = b;
        return FILTER_VERB;
    }
    if (b == TELNET_SB) {
        trace_printf(TRACE_SESSION, "PTC: got SB\r\n");
        telnet.sb_length = 0;
        return FILTER_SB;
    }
    trace_printf(TRACE_ERROR, "PTC: UNKNOWN COMMAND (0x%x)\r\n", b);
    return FILTER_DATA;
}

constexpr uint8_t CR = '\r';

// Moves bytes (0 or more) toward the buffer start; bytes already in place are left alone.
char *move_run(char *to, const uint8_t *from, long length) {
    if (to != reinterpret_cast<const char *>(from)) memmove(to, from, static_cast<size_t>(length));
    return to + length;
}

// Moves a run of data bytes toward the buffer start, without the NUL of each CR NUL: a sender
// sends a bare CR as CR NUL, and the receiver drops the NUL. after_cr, kept across the runs and
// reads of a connection: the last data byte was a CR still owed its NUL; commands between the
// two do not count. Each byte is read before the move that may write over it.
char *move_data(char *to, const uint8_t *from, long length, bool &after_cr, nul_scan &nuls) {
    if (length == 0) return to;
    const uint8_t *end = from + length;
    nuls.at_or_after(from);
    while (nuls.next < end) {
        const uint8_t *nul = nuls.next;
        if (nul > from) after_cr = nul[-1] == CR;
        to = move_run(to, from, nul - from + (after_cr ? 0 : 1));
        after_cr = false;  // the NUL was dropped, or is itself the last data byte
        from = nul + 1;
        nuls.find(from);
    }
    if (end > from) after_cr = end[-1] == CR;
    return move_run(to, from, end - from);
}

// The data before the first IAC of [from, limit), or all of it, moved to out; returns that IAC
// or limit. The traced pass's runs, which end at each NUL for move_data to take.
const uint8_t *move_to_iac(const uint8_t *from, const uint8_t *limit, char *&out) {
    const auto *hit =
        static_cast<const uint8_t *>(memchr(from, TELNET_IAC, static_cast<size_t>(limit - from)));
    const uint8_t *stop = hit != nullptr ? hit : limit;
    out = move_run(out, from, stop - from);
    return stop;
}

bool is_request_verb(uint8_t b) {
    return static_cast<uint8_t>(b - TELNET_WILL) <= TELNET_DONT - TELNET_WILL;
}

// The data state with the session trace off, up to the first IAC that starts anything but a
// whole request, or end: the level's scan moves the runs, drops the NUL of each CR NUL and the
// settled requests, and the requests it leaves are answered here. The plain level takes each
// IAC with memchr and each run with move_data.
const uint8_t *data_untraced(telnet_link &c, const uint8_t *from, const uint8_t *end, char *&out,
                             bool &after_cr, uint32_t done[5], uint8_t &verb, nul_scan &nuls) {
    for (;;) {
        const uint8_t *iac;
        if (telnet_scan != nullptr && !nuls.binary) {
            iac = telnet_scan(from, end, out, done, after_cr);
        } else {
            const auto *hit = static_cast<const uint8_t *>(
                memchr(from, TELNET_IAC, static_cast<size_t>(end - from)));
            iac = hit != nullptr ? hit : end;
            out = move_data(out, from, iac - from, after_cr, nuls);
        }
        if (iac == end || end - iac < 3 || !is_request_verb(iac[1])) return iac;
        verb = iac[1];
        take_request(c, done, verb, iac[2], nuls, after_cr);
        from = iac + 3;
    }
}

uint32_t position(const char *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// One pass of the filter over a read that holds a command, or continues one: where it stands in
// the bytes, and what its cases hand on to each other.
struct filter_pass {
    telnet_link &c;
    telnet_state &saved;  // the connection's state, written back at the end of the pass
    const uint8_t *in;
    int count;
    char *out;  // where the next data byte goes
    int i;      // scan position
    int run;    // start of the pending data run; equals i whenever state is not FILTER_DATA
    int moved;  // bytes of the last run moved already
    uint8_t state;
    uint8_t verb;
    bool after_cr;
    uint32_t done[5];  // the settled requests (settled_requests)
    nul_scan nuls;
    const void *first_hit;  // the first IAC of a read that starts on data, found by the caller
};

// Data with the session trace off: the level's scan takes the runs and the whole requests up to
// the first IAC that starts anything else.
void data_run_untraced(filter_pass &p) {
    const uint8_t *from = p.in + p.i;
    if (p.i == 0 && p.first_hit != nullptr) {
        // No CR NUL lies before the first IAC of a read that starts on data.
        from = static_cast<const uint8_t *>(p.first_hit);
        p.out = move_run(p.out, p.in, from - p.in);
        if (from > p.in) p.after_cr = from[-1] == CR;
    } else if (p.run < p.i) {
        p.out = move_run(p.out, p.in + p.run, p.i - p.run);  // a literal 255
        p.after_cr = false;
    }
    const uint8_t *stop =
        data_untraced(p.c, from, p.in + p.count, p.out, p.after_cr, p.done, p.verb, p.nuls);
    if (stop == p.in + p.count) {
        p.i = p.run = p.count;
    } else {
        p.state = FILTER_IAC;
        p.i = p.run = static_cast<int>(stop - p.in) + 1;
    }
}

// Data with the session trace on: whole requests one after another, the common case, are
// answered here; anything else goes through the states byte by byte.
void data_run_traced(filter_pass &p) {
    const void *hit = p.i == 0 && p.first_hit != nullptr
                          ? p.first_hit
                          : memchr(p.in + p.i, TELNET_IAC, static_cast<size_t>(p.count - p.i));
    const uint8_t *end = p.in + p.count;
    const uint8_t *run_start = p.in + p.run;
    while (hit != nullptr) {
        const auto *iac = static_cast<const uint8_t *>(hit);
        p.out = move_data(p.out, run_start, iac - run_start, p.after_cr, p.nuls);
        if (end - iac < 3 || !is_request_verb(iac[1])) {
            p.state = FILTER_IAC;
            p.i = p.run = static_cast<int>(iac - p.in) + 1;
            return;
        }
        p.verb = iac[1];
        take_request(p.c, p.done, p.verb, iac[2], p.nuls, p.after_cr);
        // The data up to the next IAC that needs a look is moved as it is scanned; a last run
        // moved so is counted in `moved`, so the copy line still shows where it began. The scan
        // stops at the next NUL, which move_data takes.
        run_start = iac + 3;
        char *scanned_from = p.out;
        const uint8_t *next = move_to_iac(run_start, p.nuls.at_or_after(run_start), p.out);
        if (p.out != scanned_from) p.after_cr = p.out[-1] == CR;
        if (next == end) {
            p.moved = static_cast<int>(end - run_start);
            hit = nullptr;
        } else {
            run_start = next;
            hit = next == p.nuls.next ? memchr(next, TELNET_IAC, static_cast<size_t>(end - next))
                                      : next;
        }
    }
    p.i = p.count;
    p.run = static_cast<int>(run_start - p.in);
}

// The byte after IAC: a doubled 255 is data again, anything else a command.
void after_iac(filter_pass &p) {
    const uint8_t b = p.in[p.i++];
    p.run = p.i;
    if (b == TELNET_IAC) {
        // Servers send IAC IAC for a literal 255: the second byte starts the next run.
        p.run = p.i - 1;
        p.state = FILTER_DATA;
    } else {
        p.state = command_byte(p.saved, b, p.verb);
    }
}

// The option of a request: answered unless settled.
void request_option(filter_pass &p) {
    take_request(p.c, p.done, p.verb, p.in[p.i], p.nuls, p.after_cr);
    p.run = ++p.i;
    p.state = FILTER_DATA;
}

// Inside a subnegotiation: its first bytes are kept, the rest skipped up to the next IAC.
void subnegotiation_bytes(filter_pass &p) {
    if (p.saved.sb_length < SB_KEPT && p.in[p.i] != TELNET_IAC) {
        subnegotiation_byte(p.saved, p.in[p.i++]);
        p.run = p.i;
        return;
    }
    const void *hit = memchr(p.in + p.i, TELNET_IAC, static_cast<size_t>(p.count - p.i));
    if (hit == nullptr) {
        p.i = p.count;
    } else {
        p.i = static_cast<int>(static_cast<const uint8_t *>(hit) - p.in) + 1;
        p.state = FILTER_SB_IAC;
    }
    p.run = p.i;
}

// IAC inside a subnegotiation: SE ends it, a doubled 255 is a parameter, any other command ends
// it and is taken as itself.
void subnegotiation_iac(filter_pass &p) {
    const uint8_t b = p.in[p.i];
    if (b == TELNET_SE) {
        trace_printf(TRACE_SESSION, "PTC: got SE\r\n");
        subnegotiation_end(p.saved);
        p.state = FILTER_DATA;
        ++p.i;
    } else if (b == TELNET_IAC) {
        subnegotiation_byte(p.saved, TELNET_IAC);
        p.state = FILTER_SB;
        ++p.i;
    } else {
        trace_printf(TRACE_ERROR, "PTC: subnegotiation ended by command (0x%x)\r\n", b);
        p.state = FILTER_IAC;
    }
    p.run = p.i;
}

// The end of the pass: the answers of the read leave together, in one segment, and the last run
// of data moves into place.
int16_t finish_pass(filter_pass &p, char *source, char *destination, uint16_t pending_before,
                    int16_t *err) {
    p.saved.state = p.state;
    p.saved.verb = p.verb;
    if (p.saved.pending_length != pending_before || p.saved.owed != 0) telnet_flush(p.c, nullptr);
    trace_printf(TRACE_SESSION,
                 "process_telnet_command copying buffer from %lx to %lx done %lx at %lx\r\n",
                 position(source), position(p.out - p.moved), position(source + p.run),
                 position(source + p.count));
    p.out = move_data(p.out, p.in + p.run + p.moved, p.count - p.run - p.moved, p.after_cr, p.nuls);
    p.saved.cr = p.after_cr && !p.nuls.binary ? 1 : 0;
    const int16_t result = static_cast<int16_t>(p.out - destination);
    if (result != 0) return result;
    trace_printf(TRACE_SESSION,
                 "process_telnet_command returning EWOULDBLOCK from %lx done %lx\r\n",
                 position(source), position(source + p.run));
    store_error(err, NL_EWOULDBLOCK);
    return -1;
}

// The pass over a read that holds a command, or continues one: runs of data move toward the
// start of the buffer, commands are answered.
__attribute__((noinline)) int16_t filter_commands(telnet_link &c, char *source, char *destination,
                                                  int16_t count, int16_t *err,
                                                  const void *first_hit) {
    telnet_state &saved = c.state;
    const auto *in = reinterpret_cast<const uint8_t *>(source);
    filter_pass p{c,
                  saved,
                  in,
                  count,
                  destination,
                  0,
                  0,
                  0,
                  saved.state,
                  saved.verb,
                  saved.cr != 0,
                  {},
                  {nullptr, in + count, binary_in(saved)},
                  first_hit};
    settled_requests(c, p.done);
    const uint16_t pending_before = saved.pending_length;
    const bool traced = (trace_mask & TRACE_SESSION) != 0;
    while (p.i < count) {
        switch (p.state) {
            case FILTER_DATA:  // a run of data, and the whole requests in it
                traced ? data_run_traced(p) : data_run_untraced(p);
                break;
            case FILTER_IAC:  // the byte after IAC
                after_iac(p);
                break;
            case FILTER_VERB:  // the option of WILL/WONT/DO/DONT
                request_option(p);
                break;
            case FILTER_SB:  // the parameters of a subnegotiation
                subnegotiation_bytes(p);
                break;
            case FILTER_SB_IAC:  // IAC among them
                subnegotiation_iac(p);
                break;
            default:  // never stored; resynchronise on data
                p.state = FILTER_DATA;
                break;
        }
    }
    return finish_pass(p, source, destination, pending_before, err);
}

// A read without commands and without a CR NUL: in place already, or moved whole.
int16_t without_commands(telnet_state &telnet, char *source, char *destination, int16_t count) {
    trace_printf(TRACE_SESSION, "No commands don't copy buffer count %d\r\n", count);
    if (destination != source) memmove(destination, source, static_cast<size_t>(count));
    telnet.cr = source[count - 1] == CR && !binary_in(telnet) ? 1 : 0;
    return count;
}

// A read that starts on data outside BINARY and holds an IAC or a NUL, the first at hit: the full
// pass from the first IAC or CR NUL, or none when its NULs follow no CR.
__attribute__((noinline)) int16_t filter_from_hit(telnet_link &c, char *source, char *destination,
                                                  int16_t count, int16_t *err, const uint8_t *hit) {
    const auto *in = reinterpret_cast<const uint8_t *>(source);
    const uint8_t *end = in + count;
    if (*hit != TELNET_IAC && (hit > in ? hit[-1] == CR : c.state.cr != 0)) {
        return filter_commands(c, source, destination, count, err, nullptr);
    }
    // A NUL that follows no CR is data: the search goes on after each.
    while (*hit != TELNET_IAC) {
        const uint8_t *from = hit + 1;
        hit = from < end ? telnet_find_iac_or_nul(from, end) : nullptr;
        if (hit == nullptr) return without_commands(c.state, source, destination, count);
        if (*hit != TELNET_IAC && hit[-1] == CR) {
            return filter_commands(c, source, destination, count, err, nullptr);
        }
    }
    return filter_commands(c, source, destination, count, err, hit);
}

}  // namespace

int16_t telnet_filter(telnet_link &c, char *source, char *destination, int16_t count,
                      int16_t *err) {
    if (count <= 0) {
        store_error(err, NL_EWOULDBLOCK);
        return -1;
    }
    // Command-free data, most reads of a session, costs one pass that looks for IAC and NUL, and
    // little around it: the rest of the filter is out of this path.
    telnet_state &telnet = c.state;
    if (telnet.state != FILTER_DATA) {
        return filter_commands(c, source, destination, count, err, nullptr);
    }
    const auto *in = reinterpret_cast<const uint8_t *>(source);
    // Binary data has no CR NUL: its first IAC alone says where the work starts.
    if (binary_in(telnet)) {
        const void *iac = memchr(in, TELNET_IAC, static_cast<size_t>(count));
        if (iac == nullptr) return without_commands(telnet, source, destination, count);
        return filter_commands(c, source, destination, count, err, iac);
    }
    const uint8_t *hit = telnet_find_iac_or_nul(in, in + count);
    if (hit == nullptr) return without_commands(telnet, source, destination, count);
    return filter_from_hit(c, source, destination, count, err, hit);
}
