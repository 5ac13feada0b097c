// Name services: host aliases, host lookups into the static host entry, the dotted address parser.
#pragma once

#include <cstdint>

#include "qnetlib.h"
#include "stack/stack.h"

constexpr int16_t HOST_NAME_SIZE = 65;
constexpr uint32_t ADDRESS_FAILURE = 0xFFFFFFFFu;

// Maps a host name through [AliasList] into result (size bytes). A name or an alias that does
// not fit is refused with a trace line, never cut: its prefix may well be another host.
bool lookup_alias(const char *name, char *result, int16_t size);
// Replaces the static entry's contents; false, changing nothing, for an entry without an address.
bool copy_host_entry(const stack_hostent *entry);

uint32_t parse_dotted_address(const char *text);
uint32_t parse_address_part(const char **cursor);
uint32_t parse_hex_digits(const char **cursor);
uint32_t parse_octal_digits(const char **cursor);
uint32_t parse_decimal_digits(const char **cursor);

void names_reset_state();

// The one host entry the name calls hand out; its contents change with each successful lookup.
nl_hostent *static_host_entry();
// Fills the static entry for a parsed numeric address: the name, one empty alias, type 2, length 4.
void set_parsed_host_entry(const char *name, uint32_t address);
