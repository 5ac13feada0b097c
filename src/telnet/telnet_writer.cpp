// Where the caller's own bytes on a telnet connection stand: the library's answers share the
// stream, and one put inside a command of the caller's would turn both into garbage.
#include <cstring>

#include "telnet/telnet_engine.h"

namespace {

// After the last byte the stack took: TELNET_WRITER_BOUNDARY (0) between commands, else inside
// one of the caller's.
enum : uint8_t {
    WRITER_IAC = 1,  // after IAC
    WRITER_VERB,     // after IAC WILL/WONT/DO/DONT, before the option
    WRITER_SB,       // inside a subnegotiation
    WRITER_SB_IAC,   // after IAC inside a subnegotiation
};

// The state after the byte that follows an IAC outside a subnegotiation.
uint8_t after_iac(uint8_t b) {
    if (b >= TELNET_WILL && b <= TELNET_DONT) return WRITER_VERB;
    if (b == TELNET_SB) return WRITER_SB;
    return TELNET_WRITER_BOUNDARY;  // a doubled 255 or a two-byte command
}

// The first 255 in [p, end), or end: data and parameters are skipped whole.
const uint8_t *next_iac(const uint8_t *p, const uint8_t *end) {
    const void *hit = memchr(p, TELNET_IAC, static_cast<size_t>(end - p));
    return hit != nullptr ? static_cast<const uint8_t *>(hit) : end;
}

uint8_t advance(uint8_t state, const uint8_t *p, const uint8_t *end) {
    while (p < end) {
        switch (state) {
            case TELNET_WRITER_BOUNDARY:
            case WRITER_SB:
                p = next_iac(p, end);
                if (p == end) return state;
                state = state == WRITER_SB ? WRITER_SB_IAC : WRITER_IAC;
                ++p;
                break;
            case WRITER_IAC:
                state = after_iac(*p++);
                break;
            case WRITER_VERB:
                ++p;
                state = TELNET_WRITER_BOUNDARY;
                break;
            default:  // WRITER_SB_IAC: SE ends it, a 255 is a doubled parameter byte
                if (*p == TELNET_SE) {
                    state = TELNET_WRITER_BOUNDARY;
                } else if (*p == TELNET_IAC) {
                    state = WRITER_SB;
                } else {
                    state = after_iac(*p);  // another command ends the subnegotiation
                }
                ++p;
                break;
        }
    }
    return state;
}

}  // namespace

bool telnet_writer_follow(telnet_state &telnet, const char *bytes, int16_t taken) {
    const bool inside = telnet.writer != TELNET_WRITER_BOUNDARY;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes);
    telnet.writer = advance(telnet.writer, p, p + taken);
    return inside && telnet.writer == TELNET_WRITER_BOUNDARY;
}
