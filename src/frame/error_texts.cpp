// NL_STRERROR: the words for every number the library writes into an error word.
#include <cstdio>
#include <utility>

#include "frame/failure.h"
#include "qnetlib.h"

namespace {

// The BSD numbers (not Linux's errno: 61 is a refused connection here) and the four lookup
// answers, in the words of the C library's own texts.
constexpr std::pair<int16_t, const char *> error_texts[] = {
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
    {NL_HOST_NOT_FOUND, "host not found"},
    {NL_TRY_AGAIN, "name server not answering, try again"},
    {NL_NO_RECOVERY, "name server failure"},
    {NL_NO_DATA, "host has no address"},
};

// The longest text is "unknown error -32768": 14 characters of words, 6 of number and the NUL make
// 21 bytes, so 32 leave room.
constexpr int UNKNOWN_TEXT_SIZE = 32;
// Static storage keeps the text valid after the function returns, and one buffer per thread keeps
// threads from overwriting each other's text.
thread_local char unknown_text[UNKNOWN_TEXT_SIZE];

}  // namespace

// Never returns null. A number with a row gives a string literal that lasts as long as the library
// is loaded, while any other gives this thread's buffer, which the next unknown number on the same
// thread overwrites. failure_note relies on this for a failure that comes without a reason of its
// own.
const char *error_number_text(int16_t number) {
    // A linear search, so the rows need no order; if two rows held the same number, the first
    // would win.
    for (const auto &[value, text] : error_texts) {
        if (value == number) return text;
    }
    // Without a row for -7, the caller reads "unknown error -7": the number itself is kept, so an
    // unlisted failure can still be told apart.
    std::snprintf(unknown_text, sizeof unknown_text, "unknown error %d", number);
    return unknown_text;
}

// The exported form of the same lookup, with the same lifetime: a caller that wants to keep the
// text of an unknown number must copy it before asking for another on that thread.
const char *NL_STRERROR(int16_t error_number) {
    return error_number_text(error_number);
}
