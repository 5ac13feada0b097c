// The telnet engine's adapter: each logical socket's telnet state, the link the engine works on
// for it, and the calls the sockets and the sessions make, by logical socket.
#include <cstring>

#include "frame/error_word.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "telnet/telnet.h"

telnet_state telnet_states[SLOT_COUNT];

namespace {

// The sink of a telnet session: the stack's send on the slot's socket.
int16_t send_to_stack(int16_t s, const uint8_t *bytes, int16_t length, int16_t *number) {
    const int16_t result =
        sockdos->send(slot_table[s].phys, reinterpret_cast<const char *>(bytes), length, 0);
    if (result < 0) *number = sockdos->error_number();
    return result;
}

}  // namespace

telnet_link link_of(int16_t s) {
    logical_socket &slot = slot_table[s];
    return telnet_link{telnet_of(s),
                       {&slot.will_sent, &slot.wont_sent, &slot.do_sent, &slot.dont_sent},
                       {send_to_stack, s, slot.phys}};
}

void telnet_open(int16_t s, const char *terminal_type, uint16_t columns, uint16_t rows,
                 bool binary) {
    telnet_state &telnet = telnet_of(s);
    telnet = telnet_state{};
    telnet.binary = binary ? TELNET_BINARY_WANTED : 0;
    std::strncpy(telnet.terminal_type, terminal_type, TERMINAL_TYPE_MAX);
    telnet.columns = columns;
    telnet.rows = rows;
}

int16_t process_telnet_command(int16_t s, char *source, char *destination, int16_t count,
                               int16_t *err) {
    if (!slot_valid(s, "PTC", err)) return -1;
    return telnet_filter_received(s, source, destination, count, err);
}

int16_t telnet_filter_received(int16_t s, char *source, char *destination, int16_t count,
                               int16_t *err) {
    telnet_link c = link_of(s);
    return telnet_filter(c, source, destination, count, err);
}

int16_t telnet_reply(int16_t s, int16_t answer, int16_t option, bool again) {
    if (!slot_valid(s, "telnet_reply", nullptr)) return -1;
    telnet_link c = link_of(s);
    return telnet_answer(c, static_cast<uint8_t>(answer), static_cast<uint8_t>(option), again);
}

bool telnet_queue(int16_t s, const uint8_t *bytes, int length) {
    return telnet_enqueue(telnet_of(s), bytes, length);
}

bool telnet_send_pending(int16_t s, int16_t *dropped_by) {
    telnet_link c = link_of(s);
    return telnet_flush(c, dropped_by);
}

void telnet_caller_sent(int16_t s, const char *bytes, int16_t taken) {
    telnet_state &telnet = telnet_of(s);
    // Answers held back by the caller's unfinished command follow it at once.
    if (telnet_writer_follow(telnet, bytes, taken) && telnet_waiting(telnet)) {
        telnet_send_pending(s);
    }
}

uint16_t telnet_session_mode(int16_t s) {
    return telnet_mode(telnet_of(s));
}

int16_t telnet_send_window(int16_t s, uint16_t columns, uint16_t rows, int16_t *err) {
    if (!telnet_window_changed(telnet_of(s), columns, rows)) return 0;
    // A report the stack cannot take now waits with the other answers; only a lost connection
    // is a failure.
    int16_t dropped_by = 0;
    telnet_send_pending(s, &dropped_by);
    if (dropped_by != 0) {
        store_error(err, dropped_by);
        return -1;
    }
    return 0;
}
