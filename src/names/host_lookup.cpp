// The host lookups: names through the alias list to the stack (numeric text as a fallback), and
// addresses straight to the stack; both answer with the static host entry.
#include "frame/error_word.h"
#include "frame/failure.h"
#include "frame/trace.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// How an address is shown in the trace: its bytes, in network order, read as one little-endian
// 32-bit number (10.1.2.3 shows as 302010A).
uint32_t traced_address(const void *address, int16_t length) {
    const auto *bytes = static_cast<const uint8_t *>(address);
    uint32_t value = 0;
    for (int16_t i = 0; i < 4 && i < length; ++i) {
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// "a.b.c.d" of the bytes the caller gave, at most four; fewer show as far as they go.
void dotted_address(const void *address, int16_t length, char (&shown)[20]) {
    const auto *bytes = static_cast<const uint8_t *>(address);
    shown[0] = '\0';
    for (int16_t i = 0; i < 4 && i < length && address != nullptr; ++i) {
        char part[5];
        wsprintf(part, sizeof part, i == 0 ? "%d" : ".%d", bytes[i]);
        lstrcat(shown, part);
    }
}

// A failed lookup: the number goes to the error word and into the trace line.
nl_hostent *name_lookup_failed(const char *name, int16_t number, int16_t *err) {
    store_error(err, number);
    failure_note(number, "look up", name, FAILURE_NO_PORT);
    trace_printf(TRACE_ERROR, "GETHOSTBYNAME: gethostbyname failed host name %s error %d\r\n",
                 trace_escaped(name), number);
    return nullptr;
}

}  // namespace

nl_hostent *NL_GETHOSTBYNAME(const char *name, int16_t *err) {
    failure_begin();
    if (name == nullptr) name = "";
    char mapped[HOST_NAME_SIZE];
    if (!lookup_alias(name, mapped, HOST_NAME_SIZE)) {
        return name_lookup_failed(name, NL_HOST_NOT_FOUND, err);
    }

    const stack_hostent *entry = sockdos->gethostbyname(mapped);
    if (entry != nullptr) {
        if (!copy_host_entry(entry)) return name_lookup_failed(name, NL_NO_DATA, err);
        trace_printf(TRACE_HOST, "GETHOSTBYNAME: gethostbyname succeeded host name %s\r\n",
                     trace_escaped(name));
        return static_host_entry();
    }

    // The fallback reads the caller's own text: an alias is only ever given to the stack.
    const uint32_t address = parse_dotted_address(name);
    if (address == ADDRESS_FAILURE) return name_lookup_failed(name, sockdos->error_number(), err);
    set_parsed_host_entry(name, address);
    trace_printf(TRACE_HOST, "GETHOSTBYNAME: Resolved %s to %lX\r\n", trace_escaped(name),
                 traced_address(&address, 4));
    return static_host_entry();
}

nl_hostent *NL_GETHOSTBYADDR(const char *addr, int16_t len, int16_t type, int16_t *err) {
    failure_begin();
    const stack_hostent *entry = sockdos->gethostbyaddr(addr, len, type);
    // Only the bytes the caller gave are shown; a short address is not read past its end.
    const uint32_t shown = addr != nullptr ? traced_address(addr, len) : 0;
    char dotted[20];
    dotted_address(addr, len, dotted);
    if (entry == nullptr) {
        const int16_t number = trace_stack_error(
            err, "GETHOSTBYADDR: gethostbyaddr failed addr %lx error %d\r\n", shown);
        failure_note(number, "look up address", dotted, FAILURE_NO_PORT);
        return nullptr;
    }
    if (!copy_host_entry(entry)) {
        store_error(err, NL_NO_DATA);
        trace_printf(TRACE_ERROR, "GETHOSTBYADDR: gethostbyaddr failed addr %lx error %d\r\n",
                     shown, NL_NO_DATA);
        failure_note(NL_NO_DATA, "look up address", dotted, FAILURE_NO_PORT);
        return nullptr;
    }
    trace_printf(TRACE_HOST, "GETHOSTBYADDR: gethostbyaddr succeeded addr %lx\r\n", shown);
    return static_host_entry();
}
