// The real stack's error number and the translation of Linux errno values to BSD numbers.
#include <array>
#include <cerrno>
#include <utility>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

thread_local int16_t error_number = 0;

// Linux and BSD agree below 35 except where Linux moved EAGAIN to 11; every number the
// interface names is listed, so no value slips through by coincidence.
constexpr auto errno_map = std::to_array<std::pair<int, int16_t>>({
    {EPERM, NL_EPERM},
    {ENOENT, NL_ENOENT},
    {ESRCH, NL_ESRCH},
    {EINTR, NL_EINTR},
    {EIO, NL_EIO},
    {ENXIO, NL_ENXIO},
    {E2BIG, NL_E2BIG},
    {ENOEXEC, NL_ENOEXEC},
    {EBADF, NL_EBADF},
    {ECHILD, NL_ECHILD},
    {EDEADLK, NL_EDEADLK},
    {ENOMEM, NL_ENOMEM},
    {EACCES, NL_EACCES},
    {EFAULT, NL_EFAULT},
    {EBUSY, NL_EBUSY},
    {EEXIST, NL_EEXIST},
    {ENODEV, NL_ENODEV},
    {ENOTDIR, NL_ENOTDIR},
    {EISDIR, NL_EISDIR},
    {EINVAL, NL_EINVAL},
    {ENFILE, NL_ENFILE},
    {EMFILE, NL_EMFILE},
    {ENOTTY, NL_ENOTTY},
    {EFBIG, NL_EFBIG},
    {ENOSPC, NL_ENOSPC},
    {ESPIPE, NL_ESPIPE},
    {EROFS, NL_EROFS},
    {EPIPE, NL_EPIPE},
    {ERANGE, NL_ERANGE},
    {EAGAIN, NL_EWOULDBLOCK},
    {EINPROGRESS, NL_EINPROGRESS},
    {EALREADY, NL_EALREADY},
    {ENOTSOCK, NL_ENOTSOCK},
    {EDESTADDRREQ, NL_EDESTADDRREQ},
    {EMSGSIZE, NL_EMSGSIZE},
    {EPROTOTYPE, NL_EPROTOTYPE},
    {ENOPROTOOPT, NL_ENOPROTOOPT},
    {EPROTONOSUPPORT, NL_EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, NL_ESOCKTNOSUPPORT},
    {EOPNOTSUPP, NL_EOPNOTSUPP},
    {EPFNOSUPPORT, NL_EPFNOSUPPORT},
    {EAFNOSUPPORT, NL_EAFNOSUPPORT},
    {EADDRINUSE, NL_EADDRINUSE},
    {EADDRNOTAVAIL, NL_EADDRNOTAVAIL},
    {ENETDOWN, NL_ENETDOWN},
    {ENETUNREACH, NL_ENETUNREACH},
    {ENETRESET, NL_ENETRESET},
    {ECONNABORTED, NL_ECONNABORTED},
    {ECONNRESET, NL_ECONNRESET},
    {ENOBUFS, NL_ENOBUFS},
    {EISCONN, NL_EISCONN},
    {ENOTCONN, NL_ENOTCONN},
    {ESHUTDOWN, NL_ESHUTDOWN},
    {ETIMEDOUT, NL_ETIMEDOUT},
    {ECONNREFUSED, NL_ECONNREFUSED},
    {ELOOP, NL_ELOOP},
    {ENAMETOOLONG, NL_ENAMETOOLONG},
    {EHOSTDOWN, NL_EHOSTDOWN},
    {EHOSTUNREACH, NL_EHOSTUNREACH},
    // Linux-only spellings of conditions BSD names otherwise.
    {ENOSR, NL_ENOBUFS},
    {ETIME, NL_ETIMEDOUT},
    {ENOLINK, NL_ENETDOWN},
    {ENONET, NL_ENETDOWN},
});

}  // namespace

int16_t last_error() {
    return error_number;
}
void set_error(int16_t bsd) {
    error_number = bsd;
}

int16_t bsd_error(int linux_errno) {
    for (const auto &[linux_value, bsd] : errno_map) {
        if (linux_value == linux_errno) return bsd;
    }
    return NL_EIO;
}

}  // namespace real_stack_detail
