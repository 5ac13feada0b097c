// What a session adds to its logical socket. The socket calls reach a session's work only through
// this table, which the session's opener puts on the slot; a plain socket has none, and an entry
// a session does not need is null. A later transport (a secure one) sits at the same seam.
#pragma once

#include <cstdint>

struct session_ops {
    // NL_RECV, before its receive, with the caller's flags: the session's look at what the
    // connection holds beside the data (rlogin's urgent control byte). True when it wants the
    // same look after the receive too (after_receive).
    bool (*before_receive)(int16_t s, int16_t flags);
    void (*after_receive)(int16_t s);
    // The filtered read (NL_READSOCKET, the flush), before its receive: what the session still
    // owes the connection (telnet answers a full socket left waiting).
    void (*before_read)(int16_t s);
    // The filtered read, after a receive of count (> 0) bytes into buf: the data left at the start
    // of buf, or -1 with the error word set.
    int16_t (*filter_read)(int16_t s, char *buf, int16_t count, int16_t *err);
    // Before the caller's bytes go out: false when they must wait, and the send takes none. An
    // empty send calls it alone, to send what the session has waiting.
    bool (*before_send)(int16_t s);
    // After the stack took `taken` (> 0) of the caller's bytes.
    void (*after_send)(int16_t s, const char *buf, int16_t taken);
    // The slot is being closed: the session lets go of what it holds for it.
    void (*closing)(int16_t s);
};
