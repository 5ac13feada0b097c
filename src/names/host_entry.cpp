// The static host entry that the name calls return, its buffers, and the ways of filling it.
#include <cstring>

#include "frame/trace.h"
#include "names/names.h"

namespace {

constexpr int ALIAS_SLOTS = 4;
constexpr uint16_t MAX_NAME_CHARS = HOST_NAME_SIZE - 1;
constexpr int16_t ADDRESS_SIZE = 4;

nl_hostent host_entry;
char name_buffer[HOST_NAME_SIZE];
char alias_slots[ALIAS_SLOTS][HOST_NAME_SIZE];
char address_buffer[ADDRESS_SIZE];
char *alias_pointers[ALIAS_SLOTS + 1];
char *address_pointers[2];

// Copies at most 64 characters of a name; the destination is always terminated.
void copy_name(char *destination, const char *source) {
    uint16_t length = 0;
    if (source != nullptr) {
        while (length < MAX_NAME_CHARS && source[length] != '\0') {
            destination[length] = source[length];
            ++length;
        }
    }
    destination[length] = '\0';
}

void link_entry(int16_t address_type) {
    address_pointers[0] = address_buffer;
    address_pointers[1] = nullptr;
    host_entry.h_name = name_buffer;
    host_entry.h_aliases = alias_pointers;
    host_entry.h_addrtype = address_type;
    // The buffer holds one IPv4 address; whatever the stack said, the entry describes that.
    host_entry.h_length = ADDRESS_SIZE;
    host_entry.h_addr_list = address_pointers;
}

}  // namespace

nl_hostent *static_host_entry() {
    return &host_entry;
}

bool copy_host_entry(const stack_hostent *entry) {
    // An entry without an address answers nothing; the last good entry stays as it was.
    if (entry->h_length <= 0 || entry->h_addr == nullptr) return false;
    copy_name(name_buffer, entry->h_name);

    std::memset(alias_slots, 0, sizeof alias_slots);
    int count = 0;
    while (count < ALIAS_SLOTS && entry->h_aliases != nullptr &&
           entry->h_aliases[count] != nullptr) {
        // The slot is cleared and one byte longer than the longest alias copied, so it ends in NUL.
        copy_name(alias_slots[count], entry->h_aliases[count]);
        alias_pointers[count] = alias_slots[count];
        trace_printf(TRACE_ERROR, "Alias %d = %s\r\n", count, trace_escaped(alias_slots[count]));
        ++count;
    }
    alias_pointers[count] = nullptr;

    // Never more than the buffer holds; a shorter address leaves the rest zero.
    std::memset(address_buffer, 0, sizeof address_buffer);
    int16_t length = entry->h_length;
    if (length > ADDRESS_SIZE) length = ADDRESS_SIZE;
    std::memcpy(address_buffer, entry->h_addr, static_cast<size_t>(length));
    link_entry(entry->h_addrtype);
    return true;
}

void set_parsed_host_entry(const char *name, uint32_t address) {
    copy_name(name_buffer, name);
    alias_slots[0][0] = '\0';
    alias_pointers[0] = alias_slots[0];
    alias_pointers[1] = nullptr;
    std::memcpy(address_buffer, &address, sizeof address_buffer);
    link_entry(NL_AF_INET);
}

void names_reset_state() {
    host_entry = nl_hostent{};
    std::memset(name_buffer, 0, sizeof name_buffer);
    std::memset(alias_slots, 0, sizeof alias_slots);
    std::memset(address_buffer, 0, sizeof address_buffer);
    std::memset(alias_pointers, 0, sizeof alias_pointers);
    std::memset(address_pointers, 0, sizeof address_pointers);
}
