// Fuzz target: wsprintf and trace_printf with the library's own trace formats and random
// arguments (long strings, '%' in them), and with random text formats. Nothing is written past a
// buffer, a trace line holds at most 255 characters, it is the start of the full expansion, and
// it ends in CR LF exactly when its format does. The escape of outside text holds printable bytes
// only, at most 255 of them, decodes back to the longest start of its input that fits, and keeps a
// trace line that shows it to one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "frame/settings.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "support/fuzz_library.h"

namespace {

// Each input drives one of three checks: a library format with random arguments, a random text
// with no conversions, or the escape of outside text. The format table is read at compile time to
// build a parallel table of callers, so a format picked at run time still gets arguments of the
// types it names. The same arguments go to a reference expansion made with the C library, and the
// output of wsprintf and of the trace is compared with it. Tracing is shared state: a check
// switches it on, makes one trace call, reads the text back and switches it off again.
struct LibraryFormat {
    uint16_t category;
    const char *text;
};

// Every trace format of the library, as its calls write them.
constexpr LibraryFormat formats[] = {
    {TRACE_ERROR, "Failed inifile\r\n"},
    {TRACE_ERROR, "Failed alias section\r\n"},
    {TRACE_ERROR, "name=%s alias=%s\r\n"},
    {TRACE_ERROR, "lookup_alias: host name of %lu characters too long, at most %d\r\n"},
    {TRACE_ERROR, "lookup_alias: alias of %d characters for %s too long, at most %d\r\n"},
    {TRACE_ERROR, "nl_gethostname: local name=%s\r\n"},
    {TRACE_ERROR, "Alias %d = %s\r\n"},
    {TRACE_HOST, "GETHOSTBYNAME: gethostbyname succeeded host name %s\r\n"},
    {TRACE_ERROR, "GETHOSTBYNAME: gethostbyname failed host name %s error %d\r\n"},
    {TRACE_HOST, "GETHOSTBYNAME: Resolved %s to %lX\r\n"},
    {TRACE_ERROR, "GETHOSTBYADDR: gethostbyaddr failed addr %lx error %d\r\n"},
    {TRACE_HOST, "GETHOSTBYADDR: gethostbyaddr succeeded addr %lx\r\n"},
    {TRACE_SESSION, "OPEN: getservbyname worked\r\n"},
    {TRACE_ERROR, "OPEN: getservbyname fails errno %d therfore using deafault\r\n"},
    {TRACE_SESSION, "OPEN: host %s user %s\r\n"},
    {TRACE_SESSION, "OPEN: before send of %d bytes to log %d phys %d\r\n"},
    {TRACE_ERROR, "OPEN: send log %d phys %d len %d failed error %d\r\n"},
    {TRACE_ERROR, "OPEN: Connection lost host %s log %d phys %d\r\n"},
    {TRACE_ERROR, "OPEN: recv from host %s log %d phys %d errno %d\r\n"},
    {TRACE_ERROR, "OPEN: Remote server error %s\r\n"},
    {TRACE_SESSION, "OPEN: set log %d phys %d to be non-blocking\r\n"},
    {TRACE_SESSION, "OPEN: complete return log %d phys %d\r\n"},
    {TRACE_SESSION, "OPEN: new connection\r\n"},
    {TRACE_ERROR, "OPEN: user name of %lu characters too long, at most %d\r\n"},
    {TRACE_ERROR, "OPEN: get_privport failed ret %d, exiting\r\n"},
    {TRACE_SESSION, "OPEN: non RLOGIN connection successful log %d  phys %d service %d\r\n"},
    {TRACE_PARSE, "ParseLocal: got reserved\r\n"},
    {TRACE_PARSE, "ParseLocal: set port no to %d\r\n"},
    {TRACE_PARSE, "ParseRemote: got service name\r\n"},
    {TRACE_PARSE, "ParseRemote: set port no to %d\r\n"},
    {TRACE_SESSION, "get_privport: any local port start %d\r\n"},
    {TRACE_SESSION, "get_privport: log %d phys %d found lport %d busy\r\n"},
    {TRACE_SESSION,
     "get_privport: log %d phys %d lport %d not permitted errno %d, stack chooses the port\r\n"},
    {TRACE_ERROR, "get_privport: log %d phys %d bind call failed port %d errno %d\r\n"},
    {TRACE_SESSION, "get_privport: explicitly binding port %d\r\n"},
    {TRACE_ERROR, "get_privport: log %d phys %d couldn't bind port %d errno %d\r\n"},
    {TRACE_ERROR, "get_privport: gethostbyname fails name %s\r\n"},
    {TRACE_SESSION, "get_privport: gethostbyname worked name %s \r\n"},
    {TRACE_ERROR, "get_privport: NAS failed so failing\r\n"},
    {TRACE_ERROR, "get_privport: socket call failed errno %d\r\n"},
    {TRACE_SESSION, "get_privport: local ip %lx\r\n"},
    {TRACE_ERROR, "get_privport: gethostbyname failed on %s\r\n"},
    {TRACE_ERROR, "get_privport: connect failed log %d phys %d errno %d\r\n"},
    {TRACE_ERROR, "rexec: Remote server error %s\r\n"},
    {TRACE_ERROR, "get_any_output Ioctl failed errno %d\r\n"},
    {TRACE_ERROR, "get_any_output Recv failed errno %d\r\n"},
    {TRACE_SESSION, "get_any_output: read %d bytes buf %s\r\n"},
    {TRACE_SESSION, "rexec: host %s inport %u ruid %s cmd %s\r\n"},
    {TRACE_ERROR, "rexec: request of %lu bytes too long, at most %d\r\n"},
    {TRACE_SESSION, "rexec: get_privport failed\r\n"},
    {TRACE_SESSION, "rexec: connect worked log %d phys %d host %s uid = %s len = %d\r\n"},
    {TRACE_SESSION, "rexec: before send of %d bytes to log %d phys %d\r\n"},
    {TRACE_ERROR, "rexec: send log %d phys %d len %d failed error %d\r\n"},
    {TRACE_ERROR, "rexec: Connection lost host %s log %d phys %d\r\n"},
    {TRACE_ERROR, "rexec: recv on chan %d failed errno %d"},
    {TRACE_SESSION, "rexec: worked on socket log %d phys %d\r\n"},
    {TRACE_SESSION, "rexec: returning log %d phys %d\r\n"},
    {TRACE_SESSION, "rexec: closing log %d phys %d\r\n"},
    {TRACE_SESSION, "PTC: got %s UNKWOWN (0x%x)\r\n"},
    {TRACE_SESSION, "PTC: got %s %s\r\n"},
    {TRACE_SESSION, "PTC: got SB\r\n"},
    {TRACE_ERROR, "PTC: UNKNOWN COMMAND (0x%x)\r\n"},
    {TRACE_SESSION, "PTC: got SE\r\n"},
    {TRACE_ERROR, "PTC: subnegotiation ended by command (0x%x)\r\n"},
    {TRACE_SESSION, "No commands don't copy buffer count %d\r\n"},
    {TRACE_SESSION, "process_telnet_command copying buffer from %lx to %lx done %lx at %lx\r\n"},
    {TRACE_SESSION, "process_telnet_command returning EWOULDBLOCK from %lx done %lx\r\n"},
    {TRACE_ERROR, "telnet_reply: write failed answer 0x%x cmd 0x%x socket %d, errno %d\r\n"},
    {TRACE_SESSION, "telnet_reply: sent answer 0x%x to cmd 0x%x\r\n"},
    {TRACE_ERROR, "%s: failed log %d phys %d errno %d\r\n"},
    {TRACE_ERROR, "%s: got eof log %d phys %d\r\n"},
    {TRACE_SEND, "%s: log %d phys %d wrote zero bytes\r\n"},
    {TRACE_SEND, "%s: log %d phys %d want %d wrote %d\r\n"},
    {TRACE_ERROR, "RECVFROM: bind failed errno %d\r\n"},
    {TRACE_RECV, "RECV: log %d phys %d want %d got %d\r\n"},
    {TRACE_RECV, "TELNET buffer cnt %d\r\n"},
    {TRACE_ERROR, "RECVFROM: no address record log %d phys %d\r\n"},
    {TRACE_RECV, "RECVFROM: log %d phys %d want %d got %d family %d\r\n"},
    {TRACE_ERROR, "SENDTO: no address record log %d phys %d\r\n"},
    {TRACE_SEND, "WRITEV: log %d buff %d len %d\r\n"},
    {TRACE_ERROR, "SELECT: bad read fd readfds %lx writefds %lx exceptfds %lx\r\n"},
    {TRACE_ERROR,
     "SELECT: select() failed preadfds %x pwritefds %x pexceptfds %x pnfds %d errno %d\r\n"},
    {TRACE_ERROR, "%s: bad socket log %d\r\n"},
    {TRACE_ERROR, "NAS: MaxCons exceeded %d so failing\r\n"},
    {TRACE_ERROR, "NextAvailableSocket: Cannot find free socket, MaxCons = %d\r\n"},
    {TRACE_ERROR, "close_physical: closed phys %d ret %d errno %d\r\n"},
    {TRACE_ERROR, "close_logical: called log %d phys %d NOT OPEN\r\n"},
    {TRACE_CLOSE, "close_logical: log %d, close_physical() phys %d ret %d\r\n"},
    {TRACE_IOCTL, "IOCTL: performing flush\r\n"},
    {TRACE_ERROR, "IOCTL: fcntl() failed request %d arg %d error %d\r\n"},
    {TRACE_ERROR, "IOCTL: invalid request: request %d arg %d error %d\r\n"},
    {TRACE_ERROR, "SOCKET: NAS failed\r\n"},
    {TRACE_ERROR, "SOCKET: socket() failed errno %d\r\n"},
    {TRACE_SOCKET, "SOCKET: socket() success log %d phys %d\r\n"},
    {TRACE_SOCKET, "SOCKET: succeeded log %d phys %d domain %d type %d protocol %d\r\n"},
    {TRACE_ERROR, "ACCEPT: NAS failed log %d phys %d\r\n"},
    {TRACE_ERROR, "ACCEPT: junk_socket is %d\r\n"},
    {TRACE_SOCKET, "ACCEPT: NAS succeeded log %d\r\n"},
    {TRACE_ERROR, "ACCEPT: accept() failed log %d phys %d errno %d\r\n"},
    {TRACE_SOCKET, "ACCEPT: accept() succeeded log %d phys %d family %d\r\n"},
    {TRACE_ERROR, "SETSOCKOPT: setsockopt() call not supported returning ENOPROTOOPT\r\n"},
    {TRACE_ERROR, "Quorvex %s Communications, Version %s\r\n"},
    {TRACE_ERROR, "nl_getinfo: gethostbyname fails\r\n"},
    {TRACE_ERROR, "LISTEN: listen() failed log %d phys %d errno %d\r\n"},
    {TRACE_SOCKET, "LISTEN: listen() succeeded log %d phys %d\r\n"},
    {TRACE_ERROR, "BIND: bind() failed log %d phys %d errno %d\r\n"},
    {TRACE_SOCKET, "BIND: bind() succeeded log %d phys %d\r\n"},
    {TRACE_ERROR, "CONNECT: connect() failed errno %d\r\n"},
    {TRACE_CONNECT, "CONNECT: connect() succeeded log %d phys %d\r\n"},
    {TRACE_ERROR, "GETPEERNAME: getpeername() failed log %d phys %d errno %d\r\n"},
    {TRACE_PEER, "GETPEERNAME: getpeername() succeeded log %d phys %d family %d\r\n"},
    {TRACE_SESSION, "telnet_reply answer WILL already sent?\r\n"},
    {TRACE_SESSION, "telnet_reply answer WONT already sent?\r\n"},
    {TRACE_SESSION, "telnet_reply answer DO already sent?\r\n"},
    {TRACE_SESSION, "telnet_reply answer DONT already sent?\r\n"},
    {TRACE_ERROR, "telnet_reply: write failed socket %d, errno %d, %d answer bytes wait\r\n"},
    {TRACE_ERROR, "telnet_reply: write failed socket %d, errno %d, %d answer bytes dropped\r\n"},
    {TRACE_SESSION, "telnet_reply: answers wait for the caller's command socket %d\r\n"},
    {TRACE_SESSION, "telnet_reply: sent terminal type %s\r\n"},
    {TRACE_SESSION, "telnet_reply: sent window size cols %d rows %d\r\n"},
    {TRACE_ERROR, "IOCTL: flush failed log %d phys %d errno %d\r\n"},
};
// Indexes below this pick a library format. The entry point uses this value and the one after it
// to pick the two other checks, so a new table entry needs no change there.
constexpr size_t FORMAT_COUNT = sizeof formats / sizeof formats[0];

// Length of the three argument arrays. caller() refuses at compile time a format that needs more,
// which keeps the indexing in Arguments::get within bounds.
constexpr size_t MAX_ARGUMENTS = 16;
// Counts the whole line: tick, module name, text and CR LF. The same limit is applied to an
// escaped text on its own.
constexpr size_t TRACE_LINE_MAX = 255;

// The conversion at f (just after its '%'): its letter, and whether it takes a 32-bit value.
struct Conversion {
    // NUL when the format ends right after its '%' or after "%l".
    char letter;
    bool wide;
    const char *end;  // after the letter
};
// Knows an optional 'l' and one letter, with no flags, width or precision. For "lu characters" it
// gives letter 'u', wide true, and end at the space.
constexpr Conversion conversion_at(const char *f) {
    bool wide = *f == 'l';
    if (wide) ++f;
    // At the end of the format the pointer stays on the NUL, so the scanning loops stop there
    // instead of running past the string.
    return {*f, wide, *f != '\0' ? f + 1 : f};
}

// What argument k of a format is: 'i' an int (16-bit conversions), 'u' a uint32_t, 's' a string.
constexpr size_t argument_count(const char *f) {
    size_t n = 0;
    while (*f != '\0') {
        // The increment has already passed the character, so after a '%' f stands where
        // conversion_at expects it.
        if (*f++ != '%') continue;
        const Conversion c = conversion_at(f);
        // "%%" prints a percent sign and takes no argument. "%s: got eof log %d phys %d" therefore
        // counts 3.
        if (c.letter != '%') ++n;
        f = c.end;
    }
    return n;
}
// Scans exactly as argument_count does, and the two must stay in step. For "Resolved %s to %lX"
// argument 0 is 's' and argument 1 is 'u'.
constexpr char argument_kind(const char *f, size_t k) {
    while (*f != '\0') {
        if (*f++ != '%') continue;
        const Conversion c = conversion_at(f);
        f = c.end;
        if (c.letter == '%') continue;
        // k counts down over the conversions that take an argument. It wraps below zero only in
        // the step that returns, so the wrapped value is not used. A string is recognised before
        // the 'l' is looked at.
        if (k-- == 0) return c.letter == 's' ? 's' : (c.wide ? 'u' : 'i');
    }
    // Reached when k is not below argument_count. The index sequences made in caller() stop before
    // that.
    return '?';
}

// Every position holds a value of all three kinds, and the format decides which one is used. One
// object can thus serve any format, and both the tested call and the reference read the same
// position.
struct Arguments {
    std::array<int, MAX_ARGUMENTS> ints{};
    std::array<uint32_t, MAX_ARGUMENTS> words{};
    std::array<std::string, MAX_ARGUMENTS> strings{};

    // The kind is a template parameter because the return type depends on it: each instantiation
    // keeps one branch, and auto takes its type. The string pointer is good only while this object
    // lives and its strings are unchanged.
    template <char Kind>
    auto get(size_t k) const {
        if constexpr (Kind == 's') {
            return strings[k].c_str();
        } else if constexpr (Kind == 'u') {
            // An 'l' conversion is passed 32 bits here, not the long of the C library, which is 64
            // bits on 64-bit Linux. This is why the reference cannot hand the library's format to
            // snprintf as it stands.
            return words[k];
        } else {
            return ints[k];
        }
    }
};

// Calls for format F, its arguments typed from the format itself.
template <size_t F, size_t... K>
void trace_with(const Arguments &a, std::index_sequence<K...>) {
    // The pack expands to one typed argument per index. For "%s: got eof log %d phys %d" the call
    // receives strings[0].c_str(), ints[1] and ints[2].
    trace_printf(formats[F].category, formats[F].text,
                 a.template get<argument_kind(formats[F].text, K)>(K)...);
}
// Expands the arguments the same way as trace_with, so one reference expansion is valid for both
// calls.
template <size_t F, size_t... K>
int16_t format_with(char *out, uint16_t size, const Arguments &a, std::index_sequence<K...>) {
    return wsprintf(out, size, formats[F].text,
                    a.template get<argument_kind(formats[F].text, K)>(K)...);
}

// Plain function pointers hide the template index, which lets a number known only at run time
// select a call whose argument types were fixed at compile time.
struct Caller {
    void (*trace)(const Arguments &);
    int16_t (*format)(char *, uint16_t, const Arguments &);
};
template <size_t F>
constexpr Caller caller() {
    static_assert(argument_count(formats[F].text) <= MAX_ARGUMENTS);
    using sequence = std::make_index_sequence<argument_count(formats[F].text)>;
    // The lambdas capture nothing, which is what allows them to convert to the function pointers
    // of Caller.
    return {[](const Arguments &a) { trace_with<F>(a, sequence{}); },
            [](char *out, uint16_t size, const Arguments &a) {
                return format_with<F>(out, size, a, sequence{});
            }};
}
// Expands in index order, so entry i calls with format i. The entry point relies on this when it
// uses one index for both tables.
template <size_t... F>
constexpr std::array<Caller, sizeof...(F)> callers_of(std::index_sequence<F...>) {
    return {caller<F>()...};
}
constexpr auto callers = callers_of(std::make_index_sequence<FORMAT_COUNT>{});

// The full expansion of a format, conversion by conversion through the C library's printf.
std::string reference_expand(const char *f, const Arguments &a) {
    std::string out;
    // Advances only for conversions that take an argument, matching the numbering of
    // argument_kind.
    size_t k = 0;
    // The longest number is a signed 32-bit one, "-2147483648", at 11 characters and a NUL.
    char piece[32];
    while (*f != '\0') {
        if (*f != '%') {
            out += *f++;
            continue;
        }
        const Conversion c = conversion_at(++f);
        f = c.end;
        switch (c.letter) {
            case '%':
                out += '%';
                // Continues the outer loop and so skips the ++k below, because "%%" uses no
                // argument.
                continue;
            case 's':
                // Goes through c_str() so that a string with a NUL inside stops there, as it does
                // for the tested call, which receives only a pointer.
                out += a.strings[k].c_str();
                break;
            case 'd':
                // The casts give the value its sign at the width the library uses: a word of
                // 0xFFFFFFFF under %ld prints as -1. Widening to long afterwards lets one C format
                // serve both widths.
                std::snprintf(piece, sizeof piece, "%ld",
                              c.wide ? long{static_cast<int32_t>(a.words[k])}
                                     : long{static_cast<int16_t>(a.ints[k])});
                out += piece;
                break;
            case 'u':
            case 'x':
            case 'X': {
                // Without 'l' the value is cut to 16 bits before it is widened, so an int of -1
                // prints as 65535 under %u and as ffff under %x, not ffffffff.
                const unsigned long v = c.wide ? a.words[k] : static_cast<uint16_t>(a.ints[k]);
                std::snprintf(piece, sizeof piece,
                              c.letter == 'u' ? "%lu" : (c.letter == 'x' ? "%lx" : "%lX"), v);
                out += piece;
                break;
            }
            default:
                // A format added to the table with another conversion letter needs a case here as
                // well.
                qfuzz::fail("a library format uses a conversion the reference does not know", f);
        }
        ++k;
    }
    return out;
}

bool ends_with_line_end(const std::string &text) {
    // The size test comes first, since size() - 2 would wrap to a huge position on a shorter text.
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// wsprintf into a buffer of exactly `size` bytes: the expansion cut to size - 1 and a NUL.
void check_wsprintf(const std::string &expansion, uint16_t size,
                    int16_t (*format)(char *, uint16_t, const Arguments &), const Arguments &a) {
    // The heap block has no spare bytes, so under AddressSanitizer a write one past the end is
    // reported. Size 0 still gets one byte, to hold the marker set below.
    auto buffer = std::make_unique<char[]>(size > 0 ? size : 1);
    // With size 0 this byte must survive the call, which shows that not even a NUL was written.
    buffer[0] = 'X';
    const int16_t n = format(buffer.get(), size, a);
    if (size == 0) {
        qfuzz::check(n == 0 && buffer[0] == 'X', "wsprintf into no room writes nothing");
        return;
    }
    // One byte is kept for the NUL: an expansion of 40 characters into 10 bytes gives 9 characters
    // and a NUL at index 9. Size 0 has returned already, so the subtraction cannot wrap.
    const size_t want = std::min<size_t>(expansion.size(), size - 1u);
    // The sign is tested before the cast, which would turn a negative result into a huge length.
    // buffer[want] is inside the block because want is at most size - 1.
    if (n < 0 || static_cast<size_t>(n) != want || buffer[want] != '\0' ||
        std::memcmp(buffer.get(), expansion.data(), want) != 0) {
        qfuzz::fail("wsprintf differs from the cut expansion",
                    "size " + std::to_string(size) + " gave " + std::to_string(n) + " \"" +
                        qfuzz::shown(std::string(buffer.get(), n > 0 ? n : 0)) + "\" want \"" +
                        qfuzz::shown(expansion.substr(0, want)) + "\"");
    }
}

// The one line a trace call wrote, against the expansion of its format.
void check_trace_line(const std::string &format, const std::string &expansion) {
    // Needs tracing to be on and the trace call already made. The caller switches tracing off
    // afterwards.
    const std::string line = qfuzz::trace_text();
    if (line.size() > TRACE_LINE_MAX)
        qfuzz::fail("a trace line is longer than 255", qfuzz::shown(line));
    // The tick's value cannot be foretold, so its digits are taken from the line itself and reused
    // in the expected text.
    size_t tick = 0;
    while (tick < line.size() && line[tick] >= '0' && line[tick] <= '9')
        ++tick;
    qfuzz::check(tick > 0, "a trace line opens with the tick");

    // Asked of the format itself, because random text can end in CR LF without the caller having
    // added one.
    const bool line_end = ends_with_line_end(format);
    std::string full = line.substr(0, tick) + " : " + module_name() + " : " + expansion;
    std::string body = line;
    if (line_end) {
        if (!ends_with_line_end(line)) {
            qfuzz::fail("a trace line lost its format's CR LF", qfuzz::shown(line));
        }
        // CR LF comes off both sides, because a cut line keeps its line end after the cut. What is
        // left can then be compared as a plain prefix. The expansion has the CR LF too, since a
        // format's literal text is copied unchanged.
        full.resize(full.size() - 2);
        body.resize(body.size() - 2);
    }
    if (full.compare(0, body.size(), body) != 0 || body.size() > full.size()) {
        qfuzz::fail("a trace line is not the start of its expansion",
                    "line \"" + qfuzz::shown(line) + "\" expansion \"" + qfuzz::shown(full) + "\"");
    }
    // Cut only when it must be: a format whose first stage fits gives the whole expansion, up to
    // the room the line has.
    const size_t room = line_end ? TRACE_LINE_MAX - 2 : TRACE_LINE_MAX;
    // Counts the length of the format before expansion, not of the result. When this sum is over
    // the limit, only the prefix test above applies.
    const bool first_stage_fits =
        3 + std::strlen(" :  : ") + std::strlen(module_name()) + format.size() <= TRACE_LINE_MAX;
    // With CR LF the room is 253, so an expected text of 300 characters must show exactly 253 of
    // them, and one of 100 must show all 100.
    if (first_stage_fits && body.size() != std::min(full.size(), room)) {
        qfuzz::fail("a trace line is cut shorter than it must be",
                    "line \"" + qfuzz::shown(line) + "\" expansion \"" + qfuzz::shown(full) + "\"");
    }
}

// A random format of text only: every '%' doubled, no NUL, CR LF at the end when asked.
std::string text_format(const std::string &text, bool line_end, std::string &expansion) {
    // "50%" with a line end gives the format "50%%" and the expansion "50%", each followed by CR
    // LF.
    std::string format;
    expansion.clear();
    for (char c : text) {
        // A NUL would end the format early for the calls that take a C string, while the expansion
        // went on.
        if (c == '\0') continue;
        format += c;
        if (c == '%') format += '%';
        expansion += c;
    }
    if (line_end) {
        format += "\r\n";
        expansion += "\r\n";
    }
    return format;
}

// How many characters the escape shows a byte in.
size_t escape_size(unsigned char byte) {
    // A backslash is doubled and an unprintable byte becomes \xHH, so a line feed takes 4
    // characters. The values must match what unescape accepts.
    if (byte == '\\') return 2;
    return byte < 0x20 || byte >= 0x7F ? 4 : 1;
}

int hex_value(char c) {
    // Upper case only: a lower-case digit gives -1, and unescape then reports it as an escape the
    // library does not write.
    static const char digits[] = "0123456789ABCDEF";
    // strchr also finds the terminating NUL, which would come back as a digit of value 16, so NUL
    // is ruled out first.
    const char *at = c != '\0' ? std::strchr(digits, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - digits) : -1;
}

// Reads the escape back into the bytes it shows; fails the input on anything it could not write.
std::string unescape(const std::string &shown) {
    std::string bytes;
    for (size_t i = 0; i < shown.size(); ++i) {
        // Through unsigned char, since bytes from 0x80 up would be negative where char is signed.
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c >= 0x7F) qfuzz::fail("the escape left a raw byte", qfuzz::shown(shown));
        if (c != '\\') {
            bytes += static_cast<char>(c);
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            bytes += '\\';
            // The loop's own increment takes the other character of the pair; the \xHH branch
            // likewise adds 3 for its 4 characters.
            i += 1;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x' && hex_value(shown[i + 2]) >= 0 &&
                   hex_value(shown[i + 3]) >= 0) {
            // The text \x0A gives 0 * 16 + 10, a line feed.
            bytes += static_cast<char>(hex_value(shown[i + 2]) * 16 + hex_value(shown[i + 3]));
            i += 3;
        } else {
            // Also catches an escape cut off in the middle, such as \x0 at the end, so the library
            // has to drop an escape that does not fit whole.
            qfuzz::fail("a backslash that starts neither \\\\ nor \\xHH", qfuzz::shown(shown));
        }
    }
    return bytes;
}

// The escape of `input` (all of it, or up to its first NUL), and a trace line showing it.
void check_escape(const std::string &input, bool whole_bytes) {
    // Holds what the escape is expected to cover: with whole_bytes NULs inside the input count as
    // data, otherwise the text ends at the first one.
    const std::string text = whole_bytes ? input : qfuzz::c_string(input);
    // The length is passed as 16 bits, so the input must stay below 32768 bytes. The entry point
    // draws at most 1000.
    const std::string shown =
        whole_bytes ? trace_escaped_bytes(input.data(), static_cast<int16_t>(input.size()))
                    : trace_escaped(input.c_str());
    if (shown.size() > TRACE_LINE_MAX) qfuzz::fail("an escaped text is longer than 255");
    const std::string bytes = unescape(shown);
    if (text.compare(0, bytes.size(), bytes) != 0 || bytes.size() > text.size())
        qfuzz::fail("the escape is not the start of its text", qfuzz::shown(shown));
    // Stopping early is right only if the next byte's escape would pass 255. At 253 characters a
    // line feed needs 4 and may be left out, but a plain letter would still fit and its absence is
    // a failure.
    if (bytes.size() < text.size() &&
        shown.size() + escape_size(static_cast<unsigned char>(text[bytes.size()])) <=
            TRACE_LINE_MAX) {
        qfuzz::fail("the escape stopped before it had to", qfuzz::shown(shown));
    }

    qfuzz::set_trace(true);
    // Uses the NUL-ended form for both kinds of input. The escape alone may be 255 characters
    // long, so the line can need cutting and must still keep its CR LF.
    trace_printf(TRACE_ERROR, "OPEN: Remote server error %s\r\n", trace_escaped(input.c_str()));
    const std::string line = qfuzz::trace_text();
    // The first CR or LF has to be the one that closes the line, which shows that the text brought
    // in no line break of its own.
    qfuzz::check(line.size() <= TRACE_LINE_MAX && ends_with_line_end(line) &&
                     line.find_first_of("\r\n") == line.size() - 2,
                 "a line showing escaped text is one line of at most 255 characters");
    qfuzz::set_trace(false);
}

}  // namespace

// libFuzzer calls this once, before the first input. The library is not restarted between inputs,
// so whatever state it keeps carries over from one to the next.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The range includes both ends: 0 to FORMAT_COUNT - 1 are library formats, FORMAT_COUNT is a
    // text format and FORMAT_COUNT + 1 is the escape.
    const size_t choice = in.ConsumeIntegralInRange<size_t>(0, FORMAT_COUNT + 1);
    // Starts at 0 to reach the case with no room at all.
    const uint16_t buffer_size = in.ConsumeIntegralInRange<uint16_t>(0, 300);

    if (choice == FORMAT_COUNT + 1) {
        const bool whole_bytes = in.ConsumeBool();
        // The limit is well above 255, so inputs that must be cut are reached too.
        check_escape(in.ConsumeRandomLengthString(1000), whole_bytes);
        return 0;
    }
    if (choice == FORMAT_COUNT) {
        const bool line_end = in.ConsumeBool();
        std::string expansion;
        const std::string format =
            text_format(in.ConsumeRandomLengthString(400), line_end, expansion);
        auto buffer = std::make_unique<char[]>(buffer_size > 0 ? buffer_size : 1);
        const int16_t n = wsprintf(buffer.get(), buffer_size, format.c_str());
        // Size 0 is handled apart because 0 - 1u would wrap and ask for the whole expansion.
        const size_t want =
            buffer_size > 0 ? std::min<size_t>(expansion.size(), buffer_size - 1u) : 0;
        qfuzz::check(n >= 0 && static_cast<size_t>(n) == want &&
                         std::memcmp(buffer.get(), expansion.data(), want) == 0,
                     "wsprintf of a text format is its text, cut to the buffer");
        qfuzz::set_trace(true);
        // No arguments are passed, which holds only because text_format doubled every '%', leaving
        // no conversion to read one.
        trace_printf(TRACE_ERROR, format.c_str());
        check_trace_line(format, expansion);
        qfuzz::set_trace(false);
        return 0;
    }

    Arguments a;
    for (size_t k = 0; k < MAX_ARGUMENTS; ++k) {
        // Drawn as 16 bits, the width at which the reference reads the int conversions.
        a.ints[k] = in.ConsumeIntegral<int16_t>();
        a.words[k] = in.ConsumeIntegral<uint32_t>();
    }
    // Strings come after all the numbers and stop when the input is used up; those not reached
    // stay empty.
    for (size_t k = 0; k < MAX_ARGUMENTS && in.remaining_bytes() > 0; ++k)
        a.strings[k] = in.ConsumeRandomLengthString(300);

    const LibraryFormat &f = formats[choice];
    const std::string expansion = reference_expand(f.text, a);
    // Both checks take the same arguments and expansion, so a difference between them points to
    // the call and not to the data.
    check_wsprintf(expansion, buffer_size, callers[choice].format, a);
    qfuzz::set_trace(true);
    callers[choice].trace(a);
    check_trace_line(f.text, expansion);
    qfuzz::set_trace(false);
    return 0;
}
