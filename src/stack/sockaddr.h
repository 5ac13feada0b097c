// Conversions between the stack's 16-byte address record and Linux's sockaddr_in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "qnetlib.h"

namespace real_stack_detail {

// Checks the caller's record (present, at least 16 bytes, Internet family) and builds the Linux
// address from it; 0, or the BSD error number that refuses it.
int16_t to_linux_address(const nl_sockaddr_in *addr, int16_t len, sockaddr_in &out);

// Writes the Linux address into the caller's record, at most *len bytes of it, and sets *len to
// the bytes written (0 when the kernel gave no address). Nothing happens without a record.
void fill_stack_address(nl_sockaddr_in *addr, int16_t *len, const sockaddr_in &in,
                        socklen_t in_len);

}  // namespace real_stack_detail
