// The explicit "LOCAL REMOTE" port string of a session request: tokens, numbers, port words.
#include <cstring>

#include "frame/copy.h"
#include "frame/trace.h"
#include "sessions/sessions.h"
#include "stack/stack.h"

namespace {

constexpr uint16_t NUMBER_WORK_SIZE = 32;
char number_work[NUMBER_WORK_SIZE];

constexpr char RESERVED_WORD[] = "RESERVED";
constexpr int16_t RESERVED_LENGTH = sizeof RESERVED_WORD - 1;

void to_upper(char *text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
}

}  // namespace

void port_parse_reset_state() {
    std::memset(number_work, 0, sizeof number_work);
}

int16_t next_token(char *buffer, int16_t size, const char **cursor) {
    const char *p = *cursor;
    int16_t stored = 0;
    for (; *p != '\0' && *p != ' '; ++p) {
        if (buffer != nullptr && stored < size - 1) buffer[stored++] = *p;
    }
    while (*p == ' ')
        ++p;
    *cursor = p;
    if (buffer != nullptr && size > 0) buffer[stored] = '\0';
    return stored;
}

int16_t parse_number(const char *token) {
    copy_string_bounded(number_work, token, NUMBER_WORK_SIZE);
    // The copy may lack its terminator when the token is long: never read past the buffer.
    uint16_t i = 0;
    while (i < NUMBER_WORK_SIZE && (number_work[i] == ' ' || number_work[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < NUMBER_WORK_SIZE && (number_work[i] == '+' || number_work[i] == '-')) {
        negative = number_work[i] == '-';
        ++i;
    }
    uint16_t value = 0;  // unsigned: the low 16 bits are kept, overflow wraps
    for (; i < NUMBER_WORK_SIZE && number_work[i] >= '0' && number_work[i] <= '9'; ++i) {
        value = static_cast<uint16_t>(value * 10u + static_cast<uint16_t>(number_work[i] - '0'));
    }
    if (negative) value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

uint16_t ParseLocal(char *token, int16_t length) {
    to_upper(token);
    uint16_t port;
    if (length == RESERVED_LENGTH && std::strcmp(token, RESERVED_WORD) == 0) {
        trace_printf(TRACE_PARSE, "ParseLocal: got reserved\r\n");
        port = 0;
    } else {
        port = static_cast<uint16_t>(parse_number(token));
    }
    trace_printf(TRACE_PARSE, "ParseLocal: set port no to %d\r\n", port);
    return sockdos->htons(port);
}

uint16_t ParseRemote(char *token, int16_t /*length*/) {
    uint16_t port;
    const stack_servent *service = sockdos->getservbyname(token, nullptr);
    if (service != nullptr) {
        trace_printf(TRACE_PARSE, "ParseRemote: got service name\r\n");
        port = service->s_port;
    } else {
        trace_unreadable_services_file("ParseRemote");
        port = sockdos->htons(static_cast<uint16_t>(parse_number(token)));
    }
    // Converted outside the trace call: its arguments are only evaluated when the line is on.
    uint16_t shown = sockdos->ntohs(port);
    trace_printf(TRACE_PARSE, "ParseRemote: set port no to %d\r\n", shown);
    return port;
}
