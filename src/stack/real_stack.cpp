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

constexpr stack_ops real_ops{
    op_accept,        op_bind,           op_connect,     op_fcntl,       op_error_number,
    op_gethostbyaddr, op_gethostbyname,  op_gethostname, op_getpeername, op_getservbyname,
    op_htons,         op_htonl,          op_ntohs,       op_ntohl,       op_listen,
    op_recv,          op_recvfrom,       op_select,      op_send,        op_sendto,
    op_close,         op_presence_check, op_socket,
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
