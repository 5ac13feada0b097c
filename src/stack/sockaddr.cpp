// Conversions between the stack's 16-byte address record and Linux's sockaddr_in.
#include "stack/sockaddr.h"

#include <algorithm>
#include <cstring>

namespace real_stack_detail {

int16_t to_linux_address(const nl_sockaddr_in *addr, int16_t len, sockaddr_in &out) {
    if (addr == nullptr) return NL_EFAULT;
    // The cast keeps the comparison signed; against a bare sizeof, a len of -1 would convert to a
    // huge unsigned value and pass.
    if (len < static_cast<int16_t>(sizeof(nl_sockaddr_in))) return NL_EINVAL;
    if (addr->sin_family != NL_AF_INET) return NL_EAFNOSUPPORT;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    // Port and address are in network order on both sides, so they are copied without swapping.
    out.sin_port = addr->sin_port;
    out.sin_addr.s_addr = addr->sin_addr;
    return 0;
}

void fill_stack_address(nl_sockaddr_in *addr, int16_t *len, const sockaddr_in &in,
                        socklen_t in_len) {
    if (addr == nullptr || len == nullptr) return;
    if (in_len == 0) {
        *len = 0;
        return;
    }
    nl_sockaddr_in record{};
    record.sin_family = in.sin_family == AF_INET ? NL_AF_INET : in.sin_family;
    record.sin_port = in.sin_port;
    record.sin_addr = in.sin_addr.s_addr;
    // A *len of 20 gives 16, 8 stays 8, and -1 becomes 0, which memcpy would otherwise take as an
    // enormous size.
    const int16_t n = std::clamp<int16_t>(*len, 0, sizeof record);
    std::memcpy(addr, &record, n);
    *len = n;
}

}  // namespace real_stack_detail
