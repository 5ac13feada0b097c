// TCP keepalive on a session's connection: probes when it is idle, a limit on unacknowledged data.
#include "sessions/session_keepalive.h"

#include "frame/error_word.h"
#include "frame/trace.h"
#include "sessions/session_options.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

// After the idle time this many probes at most, spread over as long again: a peer is given up
// about twice the setting after it last answered, and two lost probes alone do not end it. With
// the limit on unacknowledged data set, Linux ends an idle connection by that limit rather than
// by the count; both come to twice the setting.
constexpr uint16_t KEEPALIVE_PROBES = 4;
// The stack's 16-bit value caps the limit on unacknowledged data (about nine hours).
constexpr uint16_t USER_TIMEOUT_MAX_S = 32767;

struct keepalive_option {
    int16_t level;
    int16_t option;
    const char *name;  // as the trace line names it
};

constexpr keepalive_option KEEPALIVE_OPTIONS[] = {
    {STACK_SOL_SOCKET, STACK_SO_KEEPALIVE, "SO_KEEPALIVE"},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPIDLE, "TCP_KEEPIDLE"},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPINTVL, "TCP_KEEPINTVL"},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPCNT, "TCP_KEEPCNT"},
    {STACK_IPPROTO_TCP, STACK_TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT"},
};
constexpr int KEEPALIVE_OPTION_COUNT = sizeof KEEPALIVE_OPTIONS / sizeof KEEPALIVE_OPTIONS[0];

}  // namespace

void session_keepalive(int16_t s) {
    const uint16_t idle = session_options_now().keepalive_s;
    if (idle == 0) return;
    const uint16_t probes = idle < KEEPALIVE_PROBES ? idle : KEEPALIVE_PROBES;
    const uint16_t interval = static_cast<uint16_t>(idle / probes);
    const uint32_t twice = 2u * idle;
    const uint16_t user_timeout =
        static_cast<uint16_t>(twice < USER_TIMEOUT_MAX_S ? twice : USER_TIMEOUT_MAX_S);
    const uint16_t values[KEEPALIVE_OPTION_COUNT] = {1, idle, interval, probes, user_timeout};

    const int16_t phys = slot_table[s].phys;
    bool all_set = true;
    for (int i = 0; i < KEEPALIVE_OPTION_COUNT; ++i) {
        const keepalive_option &o = KEEPALIVE_OPTIONS[i];
        if (sockdos->setsockopt(phys, o.level, o.option, static_cast<int16_t>(values[i])) == 0)
            continue;
        trace_stack_error(nullptr, "session_keepalive: %s failed log %d phys %d errno %d\r\n",
                          o.name, s, phys);
        all_set = false;
    }
    if (!all_set) return;
    trace_printf(TRACE_SESSION,
                 "session_keepalive: probes after %u s idle, %u of them %u s apart, unacknowledged "
                 "data given %u s log %d phys %d\r\n",
                 idle, probes, interval, user_timeout, s, phys);
}
