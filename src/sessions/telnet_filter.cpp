// The telnet receive filter: strips commands from received bytes in place and answers requests.
#include <cstdint>
#include <cstring>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/telnet.h"
#include "sockets/slots.h"

namespace {

// Where the filter stands between two bytes; kept in the slot so a cut command completes in
// the next receive. 0 is plain data, the state of a freshly allocated slot.
enum : uint8_t {
    FILTER_DATA = 0,
    FILTER_IAC,     // after IAC
    FILTER_VERB,    // after IAC WILL/WONT/DO/DONT, waiting for the option
    FILTER_SB,      // inside a subnegotiation
    FILTER_SB_IAC,  // after IAC inside a subnegotiation
};

const char *const verb_names[4] = {"WILL", "WONT", "DO", "DONT"};

// The options the policy names, then the column for any other option.
const uint8_t known_options[3] = {TELOPT_ECHO, TELOPT_SGA, TELOPT_TERMTYPE};
const char *const option_names[3] = {"ECHO", "SGA", "TERMTYPE"};
constexpr int OTHER_OPTION = 3;

// Answers sent for each request, in order, 0 for none. Rows WILL, WONT, DO, DONT; columns ECHO,
// SGA, TERMTYPE, any other option. Other options are refused as the protocol wants, else a
// server waits for the answer before it sends anything more.
const uint8_t policy[4][4][2] = {
    {{TELNET_DO, 0}, {TELNET_DO, 0}, {TELNET_WONT, 0}, {TELNET_DONT, 0}},
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{TELNET_WONT, TELNET_DO}, {TELNET_WONT, TELNET_DO}, {TELNET_WONT, 0}, {TELNET_WONT, 0}},
    {{TELNET_DO, 0}, {TELNET_DO, 0}, {TELNET_WONT, 0}, {0, 0}},
};

int option_column(uint8_t option) {
    for (int c = 0; c < OTHER_OPTION; ++c) {
        if (known_options[c] == option) return c;
    }
    return OTHER_OPTION;
}

void answer_request(int16_t s, uint8_t verb, uint8_t option) {
    int row = verb - TELNET_WILL;
    int column = option_column(option);
    if (column == OTHER_OPTION) {
        trace_printf(TRACE_SESSION, "PTC: got %s UNKWOWN (0x%x)\r\n", verb_names[row], option);
    } else {
        trace_printf(TRACE_SESSION, "PTC: got %s %s\r\n", verb_names[row], option_names[column]);
    }
    for (uint8_t answer : policy[row][column]) {
        if (answer != 0) telnet_reply(s, answer, option);
    }
}

// The byte after IAC outside a subnegotiation; returns the state that follows it.
uint8_t command_byte(uint8_t b, uint8_t &verb) {
    if (b >= TELNET_WILL && b <= TELNET_DONT) {
        verb = b;
        return FILTER_VERB;
    }
    if (b == TELNET_SB) {
        trace_printf(TRACE_SESSION, "PTC: got SB\r\n");
        return FILTER_SB;
    }
    trace_printf(TRACE_ERROR, "PTC: UNKNOWN COMMAND (0x%x)\r\n", b);
    return FILTER_DATA;
}

// Moves a run of data bytes toward the buffer start; a run already in place is left alone.
char *move_run(char *to, const char *from, int length) {
    if (length > 0 && to != from) memmove(to, from, static_cast<size_t>(length));
    return to + (length > 0 ? length : 0);
}

uint32_t position(const char *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

int16_t process_telnet_command(int16_t s, char *source, char *destination, int16_t count,
                               int16_t *err) {
    if (!slot_valid(s, "PTC", err)) return -1;
    if (count <= 0) {
        if (err != nullptr) *err = NL_EWOULDBLOCK;
        return -1;
    }
    telnet_state &saved = slot_table[s].telnet;
    uint8_t state = saved.state;
    uint8_t verb = saved.verb;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(source);
    char *out = destination;
    bool commands = state != FILTER_DATA;
    int i = 0;    // scan position
    int run = 0;  // start of the pending data run; equals i whenever state is not FILTER_DATA
    while (i < count) {
        switch (state) {
            case FILTER_DATA: {
                const void *hit = memchr(in + i, TELNET_IAC, static_cast<size_t>(count - i));
                if (hit == nullptr) {
                    i = count;
                    break;
                }
                int at = static_cast<int>(static_cast<const uint8_t *>(hit) - in);
                out = move_run(out, source + run, at - run);
                commands = true;
                state = FILTER_IAC;
                i = run = at + 1;
                break;
            }
            case FILTER_IAC: {
                uint8_t b = in[i++];
                run = i;
                if (b == TELNET_IAC) {
                    // Servers send IAC IAC for a literal 255: the second byte starts the next run.
                    run = i - 1;
                    state = FILTER_DATA;
                } else {
                    state = command_byte(b, verb);
                }
                break;
            }
            case FILTER_VERB:
                answer_request(s, verb, in[i++]);
                run = i;
                state = FILTER_DATA;
                break;
            case FILTER_SB: {
                const void *hit = memchr(in + i, TELNET_IAC, static_cast<size_t>(count - i));
                if (hit == nullptr) {
                    i = count;
                } else {
                    i = static_cast<int>(static_cast<const uint8_t *>(hit) - in) + 1;
                    state = FILTER_SB_IAC;
                }
                run = i;
                break;
            }
            case FILTER_SB_IAC: {
                uint8_t b = in[i];
                if (b == TELNET_SE) {
                    trace_printf(TRACE_SESSION, "PTC: got SE\r\n");
                    state = FILTER_DATA;
                    ++i;
                } else if (b == TELNET_IAC) {
                    state = FILTER_SB;  // a doubled 255 among the parameters
                    ++i;
                } else {
                    // Any other command ends the subnegotiation and is taken as itself.
                    trace_printf(TRACE_ERROR, "PTC: subnegotiation ended by command (0x%x)\r\n", b);
                    state = FILTER_IAC;
                }
                run = i;
                break;
            }
            default:
                state = FILTER_DATA;  // never stored; resynchronise on data
                break;
        }
    }
    saved.state = state;
    saved.verb = verb;

    if (!commands) {
        trace_printf(TRACE_SESSION, "No commands don't copy buffer count %d\r\n", count);
        if (destination != source) memmove(destination, source, static_cast<size_t>(count));
        return count;
    }
    trace_printf(TRACE_SESSION,
                 "process_telnet_command copying buffer from %lx to %lx done %lx at %lx\r\n",
                 position(source), position(out), position(source + run), position(source + count));
    out = move_run(out, source + run, count - run);
    int16_t result = static_cast<int16_t>(out - destination);
    if (result == 0) {
        trace_printf(TRACE_SESSION,
                     "process_telnet_command returning EWOULDBLOCK from %lx done %lx\r\n",
                     position(source), position(source + run));
        if (err != nullptr) *err = NL_EWOULDBLOCK;
        return -1;
    }
    return result;
}
