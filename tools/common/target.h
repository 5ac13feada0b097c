// The host forms the tools take on their command lines: HOST, HOST:PORT, [V6ADDR]:PORT, V6ADDR.
#pragma once

#include <string>
#include <string_view>

namespace nltools {

// Splits a target into the host and the port given with it ("" when none): "host:23",
// "[::1]:23" and "[::1]" give the host without brackets; a text with more than one colon and no
// brackets is an IPv6 address without a port. False, with `why` saying what is wrong, for an
// empty host, an unclosed bracket, or text after the bracket that is not ":PORT".
bool split_target(std::string_view target, std::string &host, std::string &port, std::string &why);

// A port the tools pass on: a number 1..65535, or a service name of letters, digits, '-', '_'
// and '.' (the library looks the name up). False, with `why`, for anything else.
bool valid_port(std::string_view port, std::string &why);

// The number of a port given as digits, 0 when it is a service name.
unsigned port_number(std::string_view port);

}  // namespace nltools
