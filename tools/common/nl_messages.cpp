// Words for the library's session results and error numbers (BSD numbering, not Linux errno).
#include "nl_messages.h"

#include <utility>

#include "qnetlib.h"

namespace nltools {

namespace {

struct ResultText {
    int16_t result;
    const char *opencoms;
    const char *rexec;
};

constexpr ResultText session_results[] = {
    {NL_NO_SOCKET, "no free logical socket (all 16 connections in use)",
     "no free logical socket (all 16 connections in use)"},
    {NL_NO_HOST, "host name not resolved", "host name not resolved"},
    {NL_FAILED,
     "connection failed (socket, bind or connect failed), or the server refused the login or "
     "closed before answering",
     "connection failed (socket, bind or connect failed), the request was too long, or the "
     "server closed before answering"},
    {NL_REFUSED, "the server refused", "the server refused the command"},
};

constexpr std::pair<int16_t, const char *> error_numbers[] = {
    {NL_EPERM, "operation not permitted"},
    {NL_ENOENT, "no such file or directory"},
    {NL_ESRCH, "no such process"},
    {NL_EINTR, "interrupted system call"},
    {NL_EIO, "input/output error"},
    {NL_ENXIO, "device not configured"},
    {NL_E2BIG, "argument list too long"},
    {NL_ENOEXEC, "exec format error"},
    {NL_EBADF, "bad socket"},
    {NL_ECHILD, "no child processes"},
    {NL_EDEADLK, "resource deadlock avoided"},
    {NL_ENOMEM, "cannot allocate memory"},
    {NL_EACCES, "permission denied"},
    {NL_EFAULT, "bad address"},
    {NL_EBUSY, "device busy"},
    {NL_EEXIST, "file exists"},
    {NL_ENODEV, "operation not supported by device"},
    {NL_ENOTDIR, "not a directory"},
    {NL_EISDIR, "is a directory"},
    {NL_EINVAL, "invalid argument"},
    {NL_ENFILE, "too many open files in system"},
    {NL_EMFILE, "too many open files"},
    {NL_ENOTTY, "inappropriate ioctl for device"},
    {NL_EFBIG, "file too large"},
    {NL_ENOSPC, "no space left on device"},
    {NL_ESPIPE, "illegal seek"},
    {NL_EROFS, "read-only file system"},
    {NL_EPIPE, "broken pipe"},
    {NL_ERANGE, "result too large"},
    {NL_EWOULDBLOCK, "operation would block"},
    {NL_EINPROGRESS, "operation now in progress"},
    {NL_EALREADY, "operation already in progress"},
    {NL_ENOTSOCK, "socket operation on non-socket"},
    {NL_EDESTADDRREQ, "destination address required"},
    {NL_EMSGSIZE, "message too long"},
    {NL_EPROTOTYPE, "protocol wrong type for socket"},
    {NL_ENOPROTOOPT, "protocol not available"},
    {NL_EPROTONOSUPPORT, "protocol not supported"},
    {NL_ESOCKTNOSUPPORT, "socket type not supported"},
    {NL_EOPNOTSUPP, "operation not supported"},
    {NL_EPFNOSUPPORT, "protocol family not supported"},
    {NL_EAFNOSUPPORT, "address family not supported"},
    {NL_EADDRINUSE, "address already in use"},
    {NL_EADDRNOTAVAIL, "cannot assign requested address"},
    {NL_ENETDOWN, "network is down"},
    {NL_ENETUNREACH, "network is unreachable"},
    {NL_ENETRESET, "network dropped connection on reset"},
    {NL_ECONNABORTED, "software caused connection abort"},
    {NL_ECONNRESET, "connection reset by peer"},
    {NL_ENOBUFS, "no buffer space available"},
    {NL_EISCONN, "socket is already connected"},
    {NL_ENOTCONN, "socket is not connected"},
    {NL_ESHUTDOWN, "cannot send after socket shutdown"},
    {NL_ETIMEDOUT, "connection timed out"},
    {NL_ECONNREFUSED, "connection refused"},
    {NL_ELOOP, "too many levels of symbolic links"},
    {NL_ENAMETOOLONG, "file name too long"},
    {NL_EHOSTDOWN, "host is down"},
    {NL_EHOSTUNREACH, "no route to host"},
    {NL_HOST_NOT_FOUND, "unknown host"},
    {NL_TRY_AGAIN, "host name lookup failure, try again"},
    {NL_NO_RECOVERY, "unrecoverable name server error"},
    {NL_NO_DATA, "host has no Internet address"},
};

}  // namespace

const char *session_result_text(int16_t result, SessionCall call) {
    for (const ResultText &r : session_results) {
        if (r.result == result) return call == SessionCall::Rexec ? r.rexec : r.opencoms;
    }
    return "unexpected result from the library";
}

const char *trace_hint() {
    return "the library's trace file tells the step that failed (DebugMask in [TALVIX] of "
           "TALVIX.INI)";
}

std::string printable(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        }
    }
    return shown;
}

std::string error_text(int16_t error_number) {
    const char *words = "unknown error number";
    for (const auto &[value, text] : error_numbers) {
        if (value == error_number) words = text;
    }
    return std::string(words) + " (" + std::to_string(error_number) + ")";
}

}  // namespace nltools
