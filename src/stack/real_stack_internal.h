// Internals shared by the files of the real stack: error number, descriptor table, call helpers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "stack/stack.h"

namespace real_stack_detail {

// The stack's last error number (BSD numbering). Per thread, like errno.
int16_t last_error();
void set_error(int16_t bsd);
// Linux errno value to its BSD number (NL_EIO for one without a BSD twin).
int16_t bsd_error(int linux_errno);

// Record a failure and give the -1 that the operation returns.
inline int16_t fail(int16_t bsd) {
    set_error(bsd);
    return -1;
}
inline int16_t fail_errno() {
    return fail(bsd_error(errno));
}

// Descriptor table: stack descriptors 0..STACK_MAX_DESCRIPTORS-1 mapped to Linux descriptors.
// The Linux descriptor behind s, or -1 when s is not open.
int linux_fd(int16_t s);
// True when a new descriptor can still be handed out.
bool descriptor_free();
// Maps a fresh Linux descriptor to the lowest free stack descriptor. When the table is full the
// Linux descriptor is closed and the result is -1 with EMFILE.
int16_t adopt(int fd);
// Frees s and gives back its Linux descriptor (-1 when s was not open).
int release(int16_t s);
int16_t open_count();

// Runs a system call again while a signal interrupts it.
template <class Call>
auto retry_eintr(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}

// The stack's number for a resolver failure (EAI_NONAME: NL_HOST_NOT_FOUND, ...).
int16_t host_lookup_error(int eai);
// Text in the form of a numeric address other than the plain dotted quad (127.1, 0x7f.1,
// 012.0.0.1, -2, texts with blanks): no host is named so, and the library's own parser reads them
// by its rules rather than the resolver's.
bool numeric_form(std::string_view text);

// The individual operations, gathered into the table by real_stack.cpp.
int16_t op_accept(int16_t s, nl_sockaddr_in *addr, int16_t *len);
int16_t op_bind(int16_t s, const nl_sockaddr_in *addr, int16_t len);
int16_t op_connect(int16_t s, const nl_sockaddr_in *addr, int16_t len);
int16_t op_fcntl(int16_t s, int16_t cmd, int16_t arg);
int16_t op_getpeername(int16_t s, nl_sockaddr_in *addr, int16_t *len);
int16_t op_listen(int16_t s, int16_t backlog);
int16_t op_recv(int16_t s, char *buf, int16_t len, int16_t flags);
int16_t op_recvfrom(int16_t s, char *buf, int16_t len, int16_t flags, nl_sockaddr_in *from,
                    int16_t *fromlen);
int32_t op_input_waiting(int16_t s);
int16_t op_send(int16_t s, const char *buf, int16_t len, int16_t flags);
int16_t op_sendto(int16_t s, const char *buf, int16_t len, int16_t flags, const nl_sockaddr_in *to,
                  int16_t tolen, bool broadcast);
int16_t op_setsockopt(int16_t s, int16_t level, int16_t option, int16_t value);
int16_t op_close(int16_t s);
int16_t op_socket(int16_t family, int16_t type, int16_t protocol);
int16_t op_select(int16_t nfds, uint16_t *readfds, uint16_t *writefds, uint16_t *exceptfds,
                  const nl_timeval *timeout);
stack_hostent *op_gethostbyname(const char *name);
stack_hostent *op_gethostbyaddr(const char *addr, int16_t len, int16_t type);
int16_t op_gethostname(char *buf, int16_t size);
stack_servent *op_getservbyname(const char *name, const char *proto);
// The entry of $QNETLIB_SERVICES for the name, or nullptr (no such file or line).
stack_servent *lookup_service_file(const char *name, const char *proto);
int16_t op_resolve_any(const char *name, stack_address *out, int16_t max);
int16_t op_stream_socket(int16_t family);
int16_t op_bind_address(int16_t s, const stack_address *local);
int16_t op_connect_address(int16_t s, const stack_address *remote, uint32_t timeout_ms);

}  // namespace real_stack_detail
