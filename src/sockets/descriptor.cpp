// NL_GETDESCRIPTOR: the system descriptor of a logical socket, for the caller's event loop.
#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/slots.h"
#include "stack/stack.h"

int NL_GETDESCRIPTOR(int16_t s, int16_t *err) {
    if (!slot_valid(s, "GETDESCRIPTOR", err)) return -1;
    const int16_t phys = slot_table[s].phys;
    const int fd = sockdos->system_descriptor != nullptr ? sockdos->system_descriptor(phys) : -1;
    if (fd < 0) {
        trace_printf(TRACE_ERROR, "GETDESCRIPTOR: no system descriptor log %d phys %d\r\n", s,
                     phys);
        store_error(err, NL_EOPNOTSUPP);
        return -1;
    }
    slot_table[s].flags |= SLOT_EVENT_LOOP;
    return fd;
}
