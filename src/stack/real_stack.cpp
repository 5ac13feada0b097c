// The stack's operation table: the real stack over Linux, the replaceable pointer the library
// calls through, and the real stack's small operations (error number, byte order, presence).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stack/real_stack_internal.h"
#include "stack/stack.h"

namespace real_stack_detail {
namespace {

int16_t op_error_number() {
    return last_error();
}

uint16_t op_htons(uint16_t v) {
    return htons(v);
}
uint32_t op_htonl(uint32_t v) {
    return htonl(v);
}
uint16_t op_ntohs(uint16_t v) {
    return ntohs(v);
}
uint32_t op_ntohl(uint32_t v) {
    return ntohl(v);
}

// The stack is usable when an Internet stream socket can be made.
int16_t op_presence_check() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno();
        return -1;
    }
    ::close(fd);
    return 0;
}

// Designated, so that two operations of the same type cannot swap places unnoticed.
constexpr stack_ops real_ops{
    .accept = op_accept,
    .bind = op_bind,
    .connect = op_connect,
    .fcntl = op_fcntl,
    .error_number = op_error_number,
    .gethostbyaddr = op_gethostbyaddr,
    .gethostbyname = op_gethostbyname,
    .gethostname = op_gethostname,
    .getpeername = op_getpeername,
    .getservbyname = op_getservbyname,
    .htons = op_htons,
    .htonl = op_htonl,
    .ntohs = op_ntohs,
    .ntohl = op_ntohl,
    .listen = op_listen,
    .recv = op_recv,
    .recvfrom = op_recvfrom,
    .input_waiting = op_input_waiting,
    .select = op_select,
    .send = op_send,
    .sendto = op_sendto,
    .setsockopt = op_setsockopt,
    .close = op_close,
    .presence_check = op_presence_check,
    .socket = op_socket,
    .system_descriptor = linux_fd,
    .resolve_any = op_resolve_any,
    .stream_socket = op_stream_socket,
    .bind_address = op_bind_address,
    .connect_address = op_connect_address,
};

}  // namespace
}  // namespace real_stack_detail

const stack_ops *sockdos = &real_stack_detail::real_ops;

const stack_ops *real_stack() {
    return &real_stack_detail::real_ops;
}

const stack_ops *install_stack(const stack_ops *ops) {
    const stack_ops *previous = sockdos;
    sockdos = ops != nullptr ? ops : real_stack();
    return previous;
}

int real_stack_linux_fd(int16_t s) {
    return real_stack_detail::linux_fd(s);
}

int16_t real_stack_open_count() {
    return real_stack_detail::open_count();
}
