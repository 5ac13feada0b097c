/* qnetlib: the NL_ network interface for terminal programs (sockets, sessions, names, dialog). */
#ifndef QNETLIB_H
#define QNETLIB_H

#include <stdint.h>

/* The library's version; libqnetlib.so.5 keeps the calls of every 5.x release. */
#define QNETLIB_VERSION_MAJOR 5
#define QNETLIB_VERSION_MINOR 13
#define QNETLIB_VERSION_STRING "5.13"

#if defined(QNETLIB_BUILDING)
#define QNETLIB_API __attribute__((visibility("default")))
#else
#define QNETLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The manual: qnetlib(3), the overview; each call's page is named beside it. */

/* Address families, socket types and protocols the stack knows. */
#define NL_AF_INET 2
#define NL_SOCK_STREAM 1
#define NL_SOCK_DGRAM 2
#define NL_IPPROTO_TCP 6
#define NL_IPPROTO_UDP 17
#define NL_INADDR_ANY 0x00000000u
#define NL_INADDR_NONE 0xFFFFFFFFu

/* NL_SOCKETIOCTL requests. */
#define NL_IOCTL_NONBLOCK 1
#define NL_IOCTL_FLUSH 522

/* Session results of NL_OPENCOMS and NL_REXEC. */
#define NL_NO_SOCKET (-1)
#define NL_NO_HOST (-2)
#define NL_FAILED (-3)
#define NL_REFUSED (-4)

/* Error numbers stored in the caller's error word: the BSD numbers. */
#define NL_EPERM 1
#define NL_ENOENT 2
#define NL_ESRCH 3
#define NL_EINTR 4
#define NL_EIO 5
#define NL_ENXIO 6
#define NL_E2BIG 7
#define NL_ENOEXEC 8
#define NL_EBADF 9
#define NL_ECHILD 10
#define NL_EDEADLK 11
#define NL_ENOMEM 12
#define NL_EACCES 13
#define NL_EFAULT 14
#define NL_EBUSY 16
#define NL_EEXIST 17
#define NL_ENODEV 19
#define NL_ENOTDIR 20
#define NL_EISDIR 21
#define NL_EINVAL 22
#define NL_ENFILE 23
#define NL_EMFILE 24
#define NL_ENOTTY 25
#define NL_EFBIG 27
#define NL_ENOSPC 28
#define NL_ESPIPE 29
#define NL_EROFS 30
#define NL_EPIPE 32
#define NL_ERANGE 34
#define NL_EWOULDBLOCK 35
#define NL_EINPROGRESS 36
#define NL_EALREADY 37
#define NL_ENOTSOCK 38
#define NL_EDESTADDRREQ 39
#define NL_EMSGSIZE 40
#define NL_EPROTOTYPE 41
#define NL_ENOPROTOOPT 42
#define NL_EPROTONOSUPPORT 43
#define NL_ESOCKTNOSUPPORT 44
#define NL_EOPNOTSUPP 45
#define NL_EPFNOSUPPORT 46
#define NL_EAFNOSUPPORT 47
#define NL_EADDRINUSE 48
#define NL_EADDRNOTAVAIL 49
#define NL_ENETDOWN 50
#define NL_ENETUNREACH 51
#define NL_ENETRESET 52
#define NL_ECONNABORTED 53
#define NL_ECONNRESET 54
#define NL_ENOBUFS 55
#define NL_EISCONN 56
#define NL_ENOTCONN 57
#define NL_ESHUTDOWN 58
#define NL_ETIMEDOUT 60
#define NL_ECONNREFUSED 61
#define NL_ELOOP 62
#define NL_ENAMETOOLONG 63
#define NL_EHOSTDOWN 64
#define NL_EHOSTUNREACH 65
/* Host lookup failures, reported by the name calls (the resolver's four answers). */
#define NL_HOST_NOT_FOUND 1001
#define NL_TRY_AGAIN 1002
#define NL_NO_RECOVERY 1003
#define NL_NO_DATA 1004

/* The Internet socket address record, 16 bytes; port and address in network order. */
struct nl_sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};

/* The host entry of the name calls: NULL-ended alias and address lists. */
struct nl_hostent {
    char *h_name;
    char **h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char **h_addr_list;
};

/* A set of logical sockets: bit n of the 32-bit mask is logical socket n. */
typedef struct {
    uint16_t fds_bits[2];
} nl_fd_set;

struct nl_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct nl_write_vector {
    const char *data;
    int16_t length;
};

/* NL_OPENCOMS request: profile_file NULL selects the explicit "LOCAL REMOTE" port string. */
struct nl_open_request {
    uint16_t reserved;
    const char *profile_file;
    const char *service_spec;
};

/* NL_GETINFO record, exactly 78 bytes. */
#pragma pack(push, 1)
struct nl_interface_info {
    char version[10];
    char description[17];
    uint8_t reserved27[9];
    uint8_t zero36;
    uint8_t reserved37[19];
    uint8_t local_address[4];
    uint8_t reserved60[14];
    uint16_t interface_flags;
    uint16_t zero76;
};
#pragma pack(pop)

#define NL_INFO_LOCAL_ADDRESS 0x0400

#ifdef __cplusplus
static_assert(sizeof(struct nl_sockaddr_in) == 16, "address record is 16 bytes");
static_assert(sizeof(struct nl_interface_info) == 78, "interface_info is 78 bytes");
#else
_Static_assert(sizeof(struct nl_sockaddr_in) == 16, "address record is 16 bytes");
_Static_assert(sizeof(struct nl_interface_info) == 78, "interface_info is 78 bytes");
#endif

/* Information and dialog. */
/* Writes the banner to the trace and checks the network: NL_DIALOG(3). */
QNETLIB_API int16_t NL_CONFIGUREINTERFACE(int16_t unused);
/* Asks the user for a node name on the terminal: NL_DIALOG(3). */
QNETLIB_API int16_t NL_DIALOG(uint16_t owner, char *node_name, uint32_t unused1, uint32_t unused2);
/* The node-name dialog's procedure, called by the library only: NL_DIALOG(3). */
QNETLIB_API int16_t GETCOMMSINFO(uint16_t dialog, uint16_t message, uint16_t wparam,
                                 uint32_t lparam);
/* Fills the version, description and local address record: NL_DIALOG(3). */
QNETLIB_API void NL_GETINFO(struct nl_interface_info *info);
/* The exit procedure, run by the library itself at unload: NL_DIALOG(3). */
QNETLIB_API void WEP(void);

/* Socket set-up and control. */
/* Creates a logical socket: NL_SOCKET(3). */
QNETLIB_API int16_t NL_SOCKET(int16_t domain, int16_t type, int16_t protocol, int16_t *err);
/* Takes a waiting connection as a new logical socket: NL_SOCKET(3). */
QNETLIB_API int16_t NL_ACCEPT(int16_t s, struct nl_sockaddr_in *addr, int16_t *addrlen,
                              int16_t *err);
/* Makes a bound stream socket accept connections: NL_SOCKET(3). */
QNETLIB_API int16_t NL_LISTEN(int16_t s, int16_t backlog, int16_t *err);
/* Gives a socket its local address: NL_SOCKET(3). */
QNETLIB_API int16_t NL_BIND(int16_t s, const struct nl_sockaddr_in *addr, int16_t addrlen,
                            int16_t *err);
/* Connects a socket to an address: NL_SOCKET(3). */
QNETLIB_API int16_t NL_CONNECT(int16_t s, const struct nl_sockaddr_in *addr, int16_t addrlen,
                               int16_t *err);
/* Supports no option; always refused: NL_SOCKET(3). */
QNETLIB_API int16_t NL_SETSOCKOPT(int16_t s, int16_t level, int16_t optname, const char *optval,
                                  int16_t optlen, int16_t *err);
/* The address of a connected peer: NL_SOCKET(3). */
QNETLIB_API int16_t NL_GETPEERNAME(int16_t s, struct nl_sockaddr_in *addr, int16_t *addrlen,
                                   int16_t *err);
/* Closes a logical socket and frees it: NL_SOCKET(3). */
QNETLIB_API int16_t NL_CLOSESOCKET(int16_t s, int16_t *err);
/* Byte order, host to network, 32 bits: NL_SOCKET(3). */
QNETLIB_API uint32_t NL_HTONL(uint32_t v, int16_t *err);
/* Byte order, host to network, 16 bits: NL_SOCKET(3). */
QNETLIB_API uint16_t NL_HTONS(uint16_t v, int16_t *err);
/* Byte order, network to host, 32 bits: NL_SOCKET(3). */
QNETLIB_API uint32_t NL_NTOHL(uint32_t v, int16_t *err);
/* Byte order, network to host, 16 bits: NL_SOCKET(3). */
QNETLIB_API uint16_t NL_NTOHS(uint16_t v, int16_t *err);

/* Data transfer. */
/* Receives, through the telnet filter on telnet sessions: NL_RECV(3). */
QNETLIB_API int16_t NL_READSOCKET(int16_t s, char *buf, int16_t len, int16_t *err);
/* Sends, with flags 0: NL_RECV(3). */
QNETLIB_API int16_t NL_WRITESOCKET(int16_t s, const char *buf, int16_t len, int16_t *err);
/* Sends the first entry that holds bytes: NL_RECV(3). */
QNETLIB_API int16_t NL_WRITESOCKETV(int16_t s, const struct nl_write_vector *vec, int16_t count,
                                    int16_t *err);
/* Makes a socket non-blocking, or flushes its input: NL_RECV(3). */
QNETLIB_API int16_t NL_SOCKETIOCTL(int16_t s, int16_t request, int16_t *arg, int16_t *err);
/* Receives: NL_RECV(3). */
QNETLIB_API int16_t NL_RECV(int16_t s, char *buf, int16_t len, int16_t flags, int16_t *err);
/* Sends: NL_RECV(3). */
QNETLIB_API int16_t NL_SEND(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t *err);
/* Receives a datagram and its sender: NL_RECV(3). */
QNETLIB_API int16_t NL_RECVFROM(int16_t s, char *buf, int16_t len, int16_t flags,
                                struct nl_sockaddr_in *from, int16_t *fromlen, int16_t *err);
/* Sends a datagram to an address: NL_RECV(3). */
QNETLIB_API int16_t NL_SENDTO(int16_t s, const char *buf, int16_t len, int16_t flags,
                              struct nl_sockaddr_in *to, int16_t tolen, int16_t *err);
/* Waits until logical sockets are ready: NL_SELECT(3). */
QNETLIB_API int16_t NL_SELECT(int16_t nfds, nl_fd_set *readfds, nl_fd_set *writefds,
                              nl_fd_set *exceptfds, const struct nl_timeval *timeout, int16_t *err);

/* Sessions. */
/* Opens a telnet, rlogin or plain session in one call: NL_OPENCOMS(3). */
QNETLIB_API int16_t NL_OPENCOMS(const char *host, const char *user, uint32_t unused3,
                                const struct nl_open_request *request, int16_t unused5,
                                int16_t *err);
/* Runs a command on a remote host through rexec: NL_REXEC(3). */
QNETLIB_API int16_t NL_REXEC(const char *host, int16_t port, const char *user, const char *password,
                             const char *command, int16_t keep_open, char *error_text,
                             int16_t unused);

/* Names. */
/* Looks a host name up through the alias list: NL_GETHOSTBYNAME(3). */
QNETLIB_API struct nl_hostent *NL_GETHOSTBYNAME(const char *name, int16_t *err);
/* Looks an address up: NL_GETHOSTBYNAME(3). */
QNETLIB_API struct nl_hostent *NL_GETHOSTBYADDR(const char *addr, int16_t len, int16_t type,
                                                int16_t *err);
/* The local host's name from the alias list: NL_GETHOSTBYNAME(3). */
QNETLIB_API int16_t NL_GETHOSTNAME(char *buf, int16_t size, int16_t *err);

/* Extensions: calls beyond the original interface. */
/* The terminal calls below: NL_SETTERMINAL(3). */

/* NL_GETSESSIONMODE flags. */
#define NL_MODE_REMOTE_ECHO 0x0001
#define NL_MODE_SGA 0x0002

/* NL_SETTERMINAL sets the terminal type and window size that the sessions the process opens
 * afterwards announce to their servers. type is 1 to 40 printable ASCII characters (0x21 to
 * 0x7E), e.g. "xterm-256color"; columns and rows are 0 to 32767, 0 meaning unknown. A telnet
 * session then accepts the server's requests for the terminal type (RFC 1091) and window size
 * (RFC 1073); an rlogin session sends "<type>/38400" in its login record and the window size
 * when the server asks for it. The library never starts a negotiation itself. type NULL clears
 * the setting: sessions opened afterwards negotiate exactly as without this call. Sessions
 * already open keep their size and go on announcing, with the type set last. Returns 0, or -1
 * with NL_EINVAL in *err for a bad type or a negative size. */
QNETLIB_API int16_t NL_SETTERMINAL(const char *type, int16_t columns, int16_t rows, int16_t *err);

/* NL_SETWINDOWSIZE changes the window size (columns, rows, each 0 to 32767) of the open session
 * s, typically on a window resize. The size is recorded in the session; a telnet session whose
 * server agreed to window size reports sends it at once, an rlogin session whose server has
 * asked for the window size sends its window message at once (or, when the connection has no
 * room for it, with the next read). Otherwise the size is kept and sent once the server agrees
 * or asks; the library notices an rlogin server's request (its urgent byte) by itself while the
 * caller reads the session, for sessions opened after NL_SETTERMINAL only. Returns 0, or -1 with
 * NL_EBADF (s is not an open socket), NL_EINVAL (a negative size) or the stack's error number
 * when the send fails. */
QNETLIB_API int16_t NL_SETWINDOWSIZE(int16_t s, int16_t columns, int16_t rows, int16_t *err);

/* NL_GETSESSIONMODE tells how the server of session s handles the terminal, as negotiated so
 * far: NL_MODE_REMOTE_ECHO when the server of a telnet session echoes (it said WILL ECHO, the
 * library agreed and the server has not withdrawn it), NL_MODE_SGA when it suppresses go-ahead
 * (WILL SGA agreed, not withdrawn). 0 for rlogin, explicit-port and plain sockets, and for
 * telnet sessions where neither holds. The answer can change after each read, as negotiation
 * arrives with the data. Returns the flags (>= 0), or -1 with NL_EBADF for a bad socket. */
QNETLIB_API int16_t NL_GETSESSIONMODE(int16_t s, int16_t *err);

/* The library information call below: NL_DIALOG(3). */
/* NL_GETLIBRARYINFO items: what the library found when it was loaded into this process. */
#define NL_LIBINFO_LIBRARY_FILE 1     /* the file the library's code was loaded from */
#define NL_LIBINFO_MODULE_NAME 2      /* the name that opens every trace line */
#define NL_LIBINFO_DESCRIPTION 3      /* the description, whole (NL_GETINFO cuts it) */
#define NL_LIBINFO_PROFILE_DIR 4      /* where settings files and language modules are looked for */
#define NL_LIBINFO_TALVIX_INI 5       /* the TALVIX.INI file read; "" when there is none */
#define NL_LIBINFO_WIN_INI 6          /* the WIN.INI file read; "" when there is none */
#define NL_LIBINFO_LANGUAGE_MODULE 7  /* the dialog's language module; "" for the built-in one */
#define NL_LIBINFO_TRACE_MASK 8       /* the trace mask, in decimal */
#define NL_LIBINFO_TRACE_CATEGORIES 9 /* the categories the mask selects, ", " between them */
#define NL_LIBINFO_TRACE_FILE 10      /* the trace file as the settings name it; "" for none */
#define NL_LIBINFO_TRACE_PATH 11      /* that file on Linux; "" when it cannot be mapped */
#define NL_LIBINFO_VECTOR_LEVEL 12    /* the telnet filter's vector level: "none", "avx2", ... */

/* NL_GETLIBRARYINFO copies the text of one item above into buf (size bytes, NUL included), so
 * that a program can report how the library is set up for it. Returns the text's length, or -1
 * with NL_EINVAL (an unknown item, buf NULL or size below 1) or NL_ERANGE (the text does not
 * fit; buf then holds ""). Writes no trace line. */
QNETLIB_API int16_t NL_GETLIBRARYINFO(int16_t item, char *buf, int16_t size, int16_t *err);

/* The refused login's text below: NL_SETTERMINAL(3). */
/* NL_GETREFUSALTEXT copies into buf (size bytes, NUL included) the text the server sent with
 * the last refused rlogin login of this process, the one NL_OPENCOMS answered with -3, so that
 * a program can show the user why. The text is as received, up to its first NUL, cut to size - 1
 * bytes; it is cleared as every NL_OPENCOMS begins, so it belongs to the last opening only.
 * NL_REXEC's refusals do not set it: that call gives its text through error_text already.
 * Returns the length copied (0 when the last opening was not a refused login or the server sent
 * no text), or -1 with NL_EINVAL for buf NULL or size below 1. Writes no trace line. */
QNETLIB_API int16_t NL_GETREFUSALTEXT(char *buf, int16_t size, int16_t *err);

/* Why a call failed, and the words for an error number: NL_GETFAILURE(3). */
/* NL_GETFAILURE tells why the calling thread's last NL_OPENCOMS, NL_REXEC, NL_GETHOSTBYNAME or
 * NL_GETHOSTBYADDR failed. It copies into buf (size bytes, NUL included, cut to size - 1) one
 * line that names the failed step, the host and port where there are any, and the reason, e.g.
 * "connect to 127.0.0.1 port 23: connection refused", and returns that step's error number in
 * the numbering of the error words (61 refused, 60 timed out, 1001 host not found, ...). When
 * that call worked, or none was made, it returns 0 and buf holds "". Returns -1 with NL_EINVAL
 * for buf NULL or size below 1. Writes no trace line and changes nothing the four calls do. */
QNETLIB_API int16_t NL_GETFAILURE(char *buf, int16_t size, int16_t *err);

/* NL_STRERROR gives the words for any number the library writes into an error word (the BSD
 * numbers, which differ from Linux's errno, and the lookup numbers 1001 to 1004), and
 * "unknown error N" for any other. Never NULL; the text is static and the call thread-safe. */
QNETLIB_API const char *NL_STRERROR(int16_t error_number);

/* Session options and the system descriptor below: NL_SETSESSIONOPTION(3). */
/* NL_SETSESSIONOPTION options; value 0 keeps the original behaviour for each. */
#define NL_OPT_CONNECT_TIMEOUT 1 /* ms; an opening's connect fails after this long */
#define NL_OPT_REPLY_TIMEOUT 2   /* ms; the wait for an rlogin or rexec server's verdict */
#define NL_OPT_KEEPALIVE 3       /* s, 1 to 32767; a silent peer is found in about twice this */
#define NL_OPT_ADDRESS_FAMILY 4  /* NL_AF_INET4, NL_AF_ANY or NL_AF_INET6 */
#define NL_OPT_BINARY 5          /* 1: telnet sessions agree to 8-bit data (RFC 856) */
/* NL_OPT_ADDRESS_FAMILY values. */
#define NL_AF_INET4 0 /* IPv4 only, resolved through the alias list as always */
#define NL_AF_ANY 1   /* IPv6 or IPv4, every address of the host in the resolver's order */
#define NL_AF_INET6 6 /* the host's IPv6 addresses only, in the resolver's order */

/* More NL_GETSESSIONMODE flags, for sessions opened with the options below. */
#define NL_MODE_BINARY_IN 0x0004       /* the server sends 8-bit data (its WILL BINARY agreed) */
#define NL_MODE_BINARY_OUT 0x0008      /* the library sends 8-bit data (DO BINARY agreed) */
#define NL_MODE_ANSWERS_WAITING 0x0010 /* answers wait for room (after NL_GETDESCRIPTOR) */

/* NL_SETSESSIONOPTION sets one option for the sessions the process opens afterwards with
 * NL_OPENCOMS and NL_REXEC; sessions already open keep what they were opened with. Value 0
 * gives the original behaviour for every option. The time limits end an opening as a failed
 * connect does, with NL_ETIMEDOUT in NL_GETFAILURE; a keepalive expiry fails the session's next
 * read or send with NL_ETIMEDOUT. With NL_AF_ANY, NL_GETPEERNAME of an IPv6 session fails with
 * NL_EAFNOSUPPORT. Returns 0, or -1 with NL_EINVAL for an unknown option or a value out of
 * range (the timeouts take 0 to 2147483647, the keepalive 0 to 32767, the address family the
 * three values above, binary 0 or 1). */
QNETLIB_API int16_t NL_SETSESSIONOPTION(int16_t option, int32_t value, int16_t *err);

/* NL_GETDESCRIPTOR gives the system descriptor of the open logical socket s, for an event loop
 * to wait on with poll or epoll; the socket stays the library's, to be read, written and closed
 * through its calls only. From then on, NL_GETSESSIONMODE says NL_MODE_ANSWERS_WAITING while a
 * telnet session's answers wait for room: wait for the descriptor to be writable too, then call
 * NL_READSOCKET or NL_SEND (a zero-length NL_SEND then sends the waiting answers and nothing
 * else). Returns the descriptor (>= 0), or -1 with NL_EBADF for
 * a bad socket or NL_EOPNOTSUPP when the stack has no system descriptor for it. */
QNETLIB_API int NL_GETDESCRIPTOR(int16_t s, int16_t *err);

#ifdef __cplusplus
}
#endif

#endif /* QNETLIB_H */
