// The scripted stack of the tests: records every stack call and answers it from a script.
#include "support/scripted_stack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>

namespace qtest {

namespace {

// The names a script may use. `check_op` throws for others, so a new operation needs its name here
// and the array size raised with it: a size larger than the list leaves null pointers that
// `std::find` would compare with a string.
constexpr std::array<const char *, 24> known_ops{
    "accept",         "bind",          "connect",      "fcntl",
    "gethostbyaddr",  "gethostbyname", "gethostname",  "getpeername",
    "getservbyname",  "listen",        "recv",         "recvfrom",
    "select",         "send",          "sendto",       "close",
    "presence_check", "socket",        "setsockopt",   "input_waiting",
    "resolve_any",    "stream_socket", "bind_address", "connect_address",
};

// Stops a misspelt name at the point of scripting; its answer would otherwise sit in a queue that
// no call reads, and the test would run on defaults.
void check_op(const std::string &op) {
    if (std::find(known_ops.begin(), known_ops.end(), op) == known_ops.end()) {
        throw std::invalid_argument("scripted stack: no operation named \"" + op + "\"");
    }
}

// The peer that accept, getpeername and recvfrom report unless a test gives another.
nl_sockaddr_in default_peer() {
    nl_sockaddr_in peer{};
    peer.sin_family = NL_AF_INET;
    peer.sin_port = htons(1023);
    peer.sin_addr = htonl(0x7F000001);
    return peer;
}

// An address record's port and address as two recorded arguments (-1 for a missing record).
void add_record(std::vector<long> &args, const nl_sockaddr_in *addr) {
    args.push_back(addr != nullptr ? static_cast<long>(addr->sin_port) : -1);
    args.push_back(addr != nullptr ? static_cast<long>(addr->sin_addr) : -1);
}

// Writes a record into the caller's, at most *len bytes, as a BSD stack does.
void fill_record(nl_sockaddr_in *addr, int16_t *len, const nl_sockaddr_in &record) {
    // With either pointer null, nothing is written, neither the record nor the length.
    if (addr == nullptr || len == nullptr) return;
    // A negative length counts as 0, and one beyond the record shrinks to the record's size; the
    // number of bytes copied then goes back through `len`.
    const int16_t n = std::clamp<int16_t>(*len, 0, sizeof record);
    std::memcpy(addr, &record, n);
    *len = n;
}

// A numeric address text as the stack's any-family address; throws for one that is neither.
stack_address parsed_address(const std::string &text) {
    // Zeroed first, so the port is 0 and an IPv4 address leaves the bytes after its four at 0.
    stack_address a{};
    if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
        a.family = NL_AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
        a.family = STACK_AF_INET6;
    } else {
        throw std::invalid_argument("scripted stack: \"" + text + "\" is no numeric address");
    }
    std::snprintf(a.text, sizeof a.text, "%s", text.c_str());
    return a;
}

// The numeric text of an any-family address's bytes.
std::string address_text(const stack_address &a) {
    char text[INET6_ADDRSTRLEN] = "";
    // Every family but `STACK_AF_INET6` is formatted as IPv4. The text is the short standard form,
    // so an address scripted as 0:0:0:0:0:0:0:1 is recorded as ::1.
    inet_ntop(a.family == STACK_AF_INET6 ? AF_INET6 : AF_INET, a.bytes, text, sizeof text);
    return text;
}

// Null buffers and lengths of 0 or less give no bytes; a negative length passed on to the string
// constructor would turn into a huge size.
std::string bytes_of(const char *buf, int16_t len) {
    return buf != nullptr && len > 0 ? std::string(buf, len) : std::string();
}

}  // namespace

struct ScriptedStack::Impl {
    // `entry` points into the other members of the same object, so a Host must be filled in where
    // it stays and not be copied or moved afterwards.
    struct Host {
        std::string name;
        std::vector<std::string> aliases;
        // Pointers to the texts in `aliases`, closed by a null pointer; changing `aliases` later
        // would leave them dangling.
        std::vector<char *> alias_list;
        std::vector<char> address;   // at least 4 bytes and at least h_length bytes
        std::vector<uint8_t> match;  // the address as given, for gethostbyaddr
        stack_hostent entry{};
    };
    struct Service {
        std::string name;
        std::string proto;
        std::array<char *, 1> no_aliases{nullptr};
        stack_servent entry{};
    };

    ScriptedStack *owner;
    // Answers by operation name, the front one next. `deliver` may put the unread part of an
    // answer back at the front.
    std::map<std::string, std::deque<StackAnswer>> queues;
    std::map<std::string, Answerer> answerers;
    std::list<Host> hosts;  // lists: entries handed out keep their address
    std::list<Service> services;
    // Read by `resolve_any` alone. A name given to `add_host` is unknown there, and one given here
    // is unknown to `gethostbyname`.
    std::map<std::string, std::vector<stack_address>> host_addresses;
    std::set<int16_t> open;
    std::set<int16_t> nonblocking;
    // Bytes sent by descriptor. They outlive `close` and are dropped when the number is opened
    // again.
    std::map<int16_t, std::string> sent;
    // Changes only when a call fails; a successful call leaves the earlier number in place, as
    // errno does.
    int16_t error = 0;
    int16_t presence = 0;
    // Counts recorded calls over the whole life of the stack. `clear_calls` does not reset it, so
    // failures already planned keep their place.
    long calls_made = 0;
    std::map<long, int16_t> failures;  // call number -> error

    static const stack_ops ops;

    explicit Impl(ScriptedStack *o) : owner(o) {}

    // Records a call; true when fail_nth picked it, with the error number set.
    bool record(const std::string &op, std::vector<long> args, std::string data = {}) {
        // Recorded before the failure check, so a call that `fail_nth` fails is still listed.
        // Callers return at once on true, which leaves any queued answer for the following call.
        owner->calls_.push_back(StackCall{op, std::move(args), std::move(data)});
        // The count is raised first, so the first call is number 1. After 5 calls, `fail_nth(2)`
        // stores key 7: the sixth call passes and the seventh fails, once, since the entry is then
        // erased.
        const auto chosen = failures.find(++calls_made);
        if (chosen == failures.end()) return false;
        error = chosen->second;
        failures.erase(chosen);
        return true;
    }

    // The answer to the call of op just recorded: its answerer's, else the queue's first.
    std::optional<StackAnswer> next(const std::string &op) {
        // The answerer sees the call just recorded, by reference into `calls_`; the reference goes
        // stale if the answerer itself makes a recorded call or clears the list.
        if (const auto by = answerers.find(op); by != answerers.end() && !owner->calls_.empty()) {
            if (auto a = by->second(owner->calls_.back())) return a;
        }
        auto q = queues.find(op);
        if (q == queues.end() || q->second.empty()) return std::nullopt;
        StackAnswer a = q->second.front();
        q->second.pop_front();
        return a;
    }

    // The answer's result, with the error number taken over when it is a failure.
    long result_of(const StackAnswer &a) {
        // The answer's error number counts only with a negative result; with 0 or more it is
        // ignored.
        if (a.result < 0) error = a.error;
        return a.result;
    }

    // Like a real system, hands out the smallest number not in use, from 3 up: with 3 and 5 open
    // it gives 4, and after that 6.
    int16_t lowest_free() const {
        int16_t d = 3;
        while (open.count(d) != 0)
            ++d;
        return d;
    }

    // A reused number must not inherit the non-blocking mark or the sent bytes of the socket that
    // had it before.
    void opened(int16_t d) {
        open.insert(d);
        nonblocking.erase(d);
        sent.erase(d);
    }

    // Hands out a new descriptor for socket/accept, scripted or the lowest free one.
    int16_t new_descriptor(const std::optional<StackAnswer> &a) {
        // A scripted result is the descriptor itself; a negative one sets the error number and
        // opens nothing.
        const long d = a ? result_of(*a) : lowest_free();
        if (d >= 0) opened(static_cast<int16_t>(d));
        return static_cast<int16_t>(d);
    }

    // For operations with a bare status result: the scripted one, or 0 when nothing is scripted.
    int16_t simple(const std::string &op) {
        const auto a = next(op);
        return a ? static_cast<int16_t>(result_of(*a)) : 0;
    }

    // recv/recvfrom: delivers scripted bytes (what does not fit stays queued for recv, and is
    // lost for a datagram) or the scripted result; nothing scripted is EWOULDBLOCK.
    int16_t deliver(const std::string &queue, const StackAnswer &a, char *buf, int16_t len,
                    bool keep_rest) {
        const int16_t room = std::max<int16_t>(len, 0);
        // An answer with bytes returns the count delivered, and its own `result` is not looked at.
        if (!a.data.empty()) {
            const auto n = static_cast<int16_t>(std::min<size_t>(room, a.data.size()));
            if (buf != nullptr) std::memcpy(buf, a.data.data(), n);
            // With "hello" queued and room for 2 bytes, the call returns 2 and "llo" goes back to
            // the front, so the next read continues there, ahead of later answers. With no room at
            // all the whole answer goes back and the call returns 0.
            if (keep_rest && static_cast<size_t>(n) < a.data.size()) {
                StackAnswer rest = a;
                rest.data = a.data.substr(n);
                rest.result = static_cast<long>(rest.data.size());
                queues[queue].push_front(rest);
            }
            return n;
        }
        // An answer without bytes gives its result: 0 as at the end of a stream, a negative one
        // with its error number. A positive one is cut to the caller's room.
        const long r = result_of(a);
        return static_cast<int16_t>(std::min<long>(r, room));
    }

    // Without a script the whole length is accepted. A shorter scripted result plays a partial
    // send: "abcdef" with result 4 returns 4 and keeps "abcd" for `sent()`. A result above the
    // length is returned as it is, but no more than the bytes given are kept.
    int16_t sending(int16_t s, const std::string &op, const std::string &bytes, int16_t len) {
        const auto a = next(op);
        const long r = a ? result_of(*a) : len;
        if (r > 0) sent[s] += bytes.substr(0, static_cast<size_t>(std::min<long>(r, len)));
        return static_cast<int16_t>(r);
    }

    const Host *host_named(const std::string &name) const {
        // Searched from the newest entry back, so a host added later hides an earlier one of the
        // same name or alias. Names must match exactly, including case.
        for (auto h = hosts.rbegin(); h != hosts.rend(); ++h) {
            if (h->name == name) return &*h;
            if (std::find(h->aliases.begin(), h->aliases.end(), name) != h->aliases.end()) {
                return &*h;
            }
        }
        return nullptr;
    }

    stack_hostent *host_result(const std::string &op, const Host *h) {
        // A scripted answer matters only when it is a failure. One of 0 or more is used up and the
        // lookup's own result stands.
        if (const auto a = next(op); a && a->result < 0) {
            error = a->error;
            return nullptr;
        }
        if (h == nullptr) {
            error = NL_HOST_NOT_FOUND;
            return nullptr;
        }
        // The interface returns a mutable entry. It belongs to the `hosts` list and stays valid
        // until the scripted stack is destroyed.
        return const_cast<stack_hostent *>(&h->entry);
    }

    // The operations of the table.
    static int16_t accept(int16_t s, nl_sockaddr_in *addr, int16_t *len);
    static int16_t bind(int16_t s, const nl_sockaddr_in *addr, int16_t len);
    static int16_t connect(int16_t s, const nl_sockaddr_in *addr, int16_t len);
    static int16_t fcntl(int16_t s, int16_t cmd, int16_t arg);
    static int16_t error_number();
    static stack_hostent *gethostbyaddr(const char *addr, int16_t len, int16_t type);
    static stack_hostent *gethostbyname(const char *name);
    static int16_t gethostname(char *buf, int16_t size);
    static int16_t getpeername(int16_t s, nl_sockaddr_in *addr, int16_t *len);
    static stack_servent *getservbyname(const char *name, const char *proto);
    static uint16_t byte_htons(uint16_t v) { return htons(v); }
    static uint32_t byte_htonl(uint32_t v) { return htonl(v); }
    static uint16_t byte_ntohs(uint16_t v) { return ntohs(v); }
    static uint32_t byte_ntohl(uint32_t v) { return ntohl(v); }
    static int16_t listen(int16_t s, int16_t backlog);
    static int16_t recv(int16_t s, char *buf, int16_t len, int16_t flags);
    static int16_t recvfrom(int16_t s, char *buf, int16_t len, int16_t flags, nl_sockaddr_in *from,
                            int16_t *fromlen);
    static int16_t select(int16_t nfds, uint16_t *readfds, uint16_t *writefds, uint16_t *exceptfds,
                          const nl_timeval *timeout);
    static int32_t input_waiting(int16_t s);
    static int16_t send(int16_t s, const char *buf, int16_t len, int16_t flags);
    static int16_t sendto(int16_t s, const char *buf, int16_t len, int16_t flags,
                          const nl_sockaddr_in *to, int16_t tolen, bool broadcast);
    static int16_t setsockopt(int16_t s, int16_t level, int16_t option, int16_t value);
    static int16_t close(int16_t s);
    static int16_t presence_check();
    static int16_t socket(int16_t family, int16_t type, int16_t protocol);
    static int16_t resolve_any(const char *name, stack_address *out, int16_t max);
    static int16_t stream_socket(int16_t family);
    static int16_t bind_address(int16_t s, const stack_address *local);
    static int16_t connect_address(int16_t s, const stack_address *remote, uint32_t timeout_ms);
};

namespace {
// One scripted stack at a time: the table's functions reach it through this pointer.
ScriptedStack::Impl *active = nullptr;

// Valid only while a ScriptedStack exists; there is no null check.
ScriptedStack::Impl &st() {
    return *active;
}

// bind and connect: the socket, the address record and its length recorded, then the answer.
int16_t addressed(const char *op, int16_t s, const nl_sockaddr_in *addr, int16_t len) {
    std::vector<long> args{s};
    add_record(args, addr);
    args.push_back(len);
    if (st().record(op, std::move(args))) return -1;
    return st().simple(op);
}
}  // namespace

// The initialisers must keep the member order of `stack_ops`. In this scope plain names such as
// `accept` and `close` mean the static functions of Impl, not the system's calls.
const stack_ops ScriptedStack::Impl::ops{
    .accept = accept,
    .bind = bind,
    .connect = connect,
    .fcntl = fcntl,
    .error_number = error_number,
    .gethostbyaddr = gethostbyaddr,
    .gethostbyname = gethostbyname,
    .gethostname = gethostname,
    .getpeername = getpeername,
    .getservbyname = getservbyname,
    .htons = byte_htons,
    .htonl = byte_htonl,
    .ntohs = byte_ntohs,
    .ntohl = byte_ntohl,
    .listen = listen,
    .recv = recv,
    .recvfrom = recvfrom,
    .input_waiting = input_waiting,
    .select = select,
    .send = send,
    .sendto = sendto,
    .setsockopt = setsockopt,
    .close = close,
    .presence_check = presence_check,
    .socket = socket,
    // A script has no system descriptors.
    .system_descriptor = nullptr,
    .resolve_any = resolve_any,
    .stream_socket = stream_socket,
    .bind_address = bind_address,
    .connect_address = connect_address,
};

int16_t ScriptedStack::Impl::socket(int16_t family, int16_t type, int16_t protocol) {
    // A failure from `fail_nth` returns before a descriptor is taken, so `open_descriptors` does
    // not change.
    if (st().record("socket", {family, type, protocol})) return -1;
    return st().new_descriptor(st().next("socket"));
}

int16_t ScriptedStack::Impl::stream_socket(int16_t family) {
    if (st().record("stream_socket", {family})) return -1;
    return st().new_descriptor(st().next("stream_socket"));
}

int16_t ScriptedStack::Impl::bind_address(int16_t s, const stack_address *local) {
    const std::vector<long> args{s, local != nullptr ? local->family : -1,
                                 local != nullptr ? local->port : -1};
    if (st().record("bind_address", args)) return -1;
    return st().simple("bind_address");
}

int16_t ScriptedStack::Impl::connect_address(int16_t s, const stack_address *remote,
                                             uint32_t timeout_ms) {
    const std::vector<long> args{s, remote != nullptr ? remote->family : -1,
                                 remote != nullptr ? remote->port : -1,
                                 static_cast<long>(timeout_ms)};
    // The port is recorded just as the caller stored it, without a byte-order change; the address
    // goes in as text.
    if (st().record("connect_address", args, remote != nullptr ? address_text(*remote) : ""))
        return -1;
    return st().simple("connect_address");
}

int16_t ScriptedStack::Impl::resolve_any(const char *name, stack_address *out, int16_t max) {
    const std::string text = name != nullptr ? name : "";
    if (st().record("resolve_any", {max}, text)) return -1;
    // Only a scripted failure replaces the lookup; any other answer is used up without effect on
    // the result.
    if (const auto a = st().next("resolve_any"); a && a->result < 0) {
        return static_cast<int16_t>(st().result_of(*a));
    }
    const auto found = st().host_addresses.find(text);
    if (found == st().host_addresses.end()) {
        st().error = NL_HOST_NOT_FOUND;
        return -1;
    }
    // Gives the first `max` addresses at most: with three listed and `max` 2, the first two are
    // copied and 2 is returned. A name listed with no addresses succeeds with 0, unlike an unknown
    // name.
    const size_t n = std::min<size_t>(found->second.size(), static_cast<size_t>(max));
    std::copy_n(found->second.begin(), n, out);
    return static_cast<int16_t>(n);
}

int16_t ScriptedStack::Impl::accept(int16_t s, nl_sockaddr_in *addr, int16_t *len) {
    if (st().record("accept", {s, len != nullptr ? *len : -1})) return -1;
    const auto a = st().next("accept");
    const int16_t d = st().new_descriptor(a);
    // A StackAnswer built by hand reports the address it carries, all zero unless set; answers
    // queued by result alone carry the default peer.
    if (d >= 0) fill_record(addr, len, a ? a->address : default_peer());
    return d;
}

int16_t ScriptedStack::Impl::bind(int16_t s, const nl_sockaddr_in *addr, int16_t len) {
    return addressed("bind", s, addr, len);
}

int16_t ScriptedStack::Impl::connect(int16_t s, const nl_sockaddr_in *addr, int16_t len) {
    return addressed("connect", s, addr, len);
}

int16_t ScriptedStack::Impl::fcntl(int16_t s, int16_t cmd, int16_t arg) {
    if (st().record("fcntl", {s, cmd, arg})) return -1;
    const int16_t r = st().simple("fcntl");
    // Only a successful call with exactly this command and argument marks the descriptor. The mark
    // stays until the descriptor is closed or its number is opened anew.
    if (r >= 0 && cmd == STACK_F_SETFL && arg == STACK_O_NONBLOCK) st().nonblocking.insert(s);
    return r;
}

int16_t ScriptedStack::Impl::setsockopt(int16_t s, int16_t level, int16_t option, int16_t value) {
    if (st().record("setsockopt", {s, level, option, value})) return -1;
    return st().simple("setsockopt");
}

// Not recorded, so it does not count for `fail_nth`; reading the number does not clear it.
int16_t ScriptedStack::Impl::error_number() {
    return st().error;
}

int16_t ScriptedStack::Impl::listen(int16_t s, int16_t backlog) {
    if (st().record("listen", {s, backlog})) return -1;
    return st().simple("listen");
}

int16_t ScriptedStack::Impl::getpeername(int16_t s, nl_sockaddr_in *addr, int16_t *len) {
    if (st().record("getpeername", {s, len != nullptr ? *len : -1})) return -1;
    const auto a = st().next("getpeername");
    const auto r = static_cast<int16_t>(a ? st().result_of(*a) : 0);
    if (r >= 0) fill_record(addr, len, a ? a->address : default_peer());
    return r;
}

int16_t ScriptedStack::Impl::close(int16_t s) {
    // Like a real close, a failing one still frees the descriptor.
    st().open.erase(s);
    // `sent` is left alone, so a test can still read what went out after the code under test has
    // closed the socket.
    st().nonblocking.erase(s);
    if (st().record("close", {s})) return -1;
    return st().simple("close");
}

int16_t ScriptedStack::Impl::recv(int16_t s, char *buf, int16_t len, int16_t flags) {
    if (st().record("recv", {s, len, flags})) return -1;
    const auto a = st().next("recv");
    // An empty script means no data yet, not the end of the stream; a test scripts result 0 for
    // that.
    if (!a) {
        st().error = NL_EWOULDBLOCK;
        return -1;
    }
    return st().deliver("recv", *a, buf, len, true);
}

int16_t ScriptedStack::Impl::recvfrom(int16_t s, char *buf, int16_t len, int16_t flags,
                                      nl_sockaddr_in *from, int16_t *fromlen) {
    if (st().record("recvfrom", {s, len, flags, fromlen != nullptr ? *fromlen : -1})) return -1;
    // answer_recv feeds recv and recvfrom alike.
    auto a = st().next("recvfrom");
    // The answerer of "recv" is asked here too, and it then sees a call named "recvfrom" with that
    // call's arguments.
    if (!a) a = st().next("recv");
    if (!a) {
        st().error = NL_EWOULDBLOCK;
        return -1;
    }
    // What does not fit is dropped: a 5-byte datagram read with room for 2 returns 2, and the
    // other 3 bytes are gone.
    const int16_t r = st().deliver("recvfrom", *a, buf, len, false);
    if (r >= 0) fill_record(from, fromlen, a->address);
    return r;
}

int32_t ScriptedStack::Impl::input_waiting(int16_t s) {
    if (st().record("input_waiting", {s})) return -1;
    if (const auto a = st().next("input_waiting")) return static_cast<int32_t>(st().result_of(*a));
    int32_t waiting = 0;
    // Sums the queued answers without using them up: "abc", "de", a result of 0, then "f" gives 5.
    // Answers queued for "recvfrom" and those an answerer would give are not counted.
    for (const StackAnswer &a : st().queues["recv"]) {
        if (a.data.empty()) break;
        waiting += static_cast<int32_t>(a.data.size());
    }
    return waiting;
}

int16_t ScriptedStack::Impl::send(int16_t s, const char *buf, int16_t len, int16_t flags) {
    // Copied before recording, so the list shows the bytes of a failed send too, while `sent()`
    // does not.
    const std::string bytes = bytes_of(buf, len);
    if (st().record("send", {s, len, flags}, bytes)) return -1;
    return st().sending(s, "send", bytes, len);
}

int16_t ScriptedStack::Impl::sendto(int16_t s, const char *buf, int16_t len, int16_t flags,
                                    const nl_sockaddr_in *to, int16_t tolen, bool broadcast) {
    const std::string bytes = bytes_of(buf, len);
    std::vector<long> args{s};
    add_record(args, to);
    args.insert(args.end(), {len, flags, tolen, broadcast ? 1 : 0});
    if (st().record("sendto", std::move(args), bytes)) return -1;
    return st().sending(s, "sendto", bytes, len);
}

int16_t ScriptedStack::Impl::select(int16_t nfds, uint16_t *readfds, uint16_t *writefds,
                                    uint16_t *exceptfds, const nl_timeval *timeout) {
    // The same order as `StackAnswer::ready`: read, write, exception. The loop below pairs them by
    // index.
    std::array<uint16_t *, 3> words{readfds, writefds, exceptfds};
    std::vector<long> args{nfds};
    // The words are recorded as the caller passed them, before the answer overwrites them.
    for (uint16_t *w : words)
        args.push_back(w != nullptr ? *w : 0);
    args.push_back(timeout != nullptr ? timeout->tv_sec : -1);
    args.push_back(timeout != nullptr ? timeout->tv_usec : -1);
    if (st().record("select", std::move(args))) return -1;
    const auto a = st().next("select");
    // A failure returns before the words are touched, so the caller's sets keep their contents.
    if (a && a->result < 0) return static_cast<int16_t>(st().result_of(*a));
    for (size_t i = 0; i < words.size(); ++i) {
        // Without an answer the words are cleared, as after a timeout. The result is returned as
        // scripted and is not checked against the bits set.
        if (words[i] != nullptr) *words[i] = a ? a->ready[i] : 0;
    }
    return static_cast<int16_t>(a ? a->result : 0);
}

stack_hostent *ScriptedStack::Impl::gethostbyname(const char *name) {
    const std::string text = name != nullptr ? name : "";
    if (st().record("gethostbyname", {}, text)) return nullptr;
    return st().host_result("gethostbyname", st().host_named(text));
}

stack_hostent *ScriptedStack::Impl::gethostbyaddr(const char *addr, int16_t len, int16_t type) {
    // At most four address bytes are recorded, though the length argument is recorded in full: a
    // 16-byte address shows `len` 16 and 4 bytes of data.
    const int16_t shown = addr != nullptr ? std::clamp<int16_t>(len, 0, 4) : 0;
    if (st().record("gethostbyaddr", {len, type},
                    addr != nullptr ? std::string(addr, shown) : std::string()))
        return nullptr;
    const Host *found = nullptr;
    for (auto h = st().hosts.rbegin(); h != st().hosts.rend() && found == nullptr; ++h) {
        // Only an address of the same size is compared, so no byte past the caller's is read.
        if (addr != nullptr && len > 0 && h->match.size() == static_cast<size_t>(len) &&
            std::memcmp(h->match.data(), addr, len) == 0) {
            found = &*h;
        }
    }
    return st().host_result("gethostbyaddr", found);
}

int16_t ScriptedStack::Impl::gethostname(char *buf, int16_t size) {
    if (st().record("gethostname", {size})) return -1;
    const auto a = st().next("gethostname");
    if (a && a->result < 0) return static_cast<int16_t>(st().result_of(*a));
    // Comes after the scripted failure, whose error number therefore wins over NL_EINVAL.
    if (buf == nullptr || size <= 0) {
        st().error = NL_EINVAL;
        return -1;
    }
    const std::string name = a && !a->data.empty() ? a->data : "scripted-host";
    // One byte is kept for the terminator. With size 5, "scripted-host" becomes "scri" and the
    // call still succeeds.
    const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return static_cast<int16_t>(a ? a->result : 0);
}

stack_servent *ScriptedStack::Impl::getservbyname(const char *name, const char *proto) {
    std::string shown = name != nullptr ? name : "";
    if (proto != nullptr) shown += std::string("/") + proto;
    if (st().record("getservbyname", {}, shown)) return nullptr;
    if (const auto a = st().next("getservbyname"); a && a->result < 0) {
        // Called only for its effect of setting the error number.
        st().result_of(*a);
        return nullptr;
    }
    if (name == nullptr) return nullptr;
    // The newest matching entry wins, and a null protocol matches any. A failed search leaves the
    // error number as it was, unlike the host lookups.
    for (auto s = st().services.rbegin(); s != st().services.rend(); ++s) {
        if (s->name == name && (proto == nullptr || s->proto == proto)) return &s->entry;
    }
    return nullptr;
}

int16_t ScriptedStack::Impl::presence_check() {
    if (st().record("presence_check", {})) return -1;
    const auto a = st().next("presence_check");
    // A queued answer serves one call; the value from `set_presence` serves each call that has
    // none.
    return static_cast<int16_t>(a ? st().result_of(*a) : st().presence);
}

ScriptedStack::ScriptedStack() {
    // The table's functions carry no object of their own and find their state through `active`, so
    // a second stack would take over the first one's calls.
    if (active != nullptr) {
        std::fputs("scripted stack: only one may exist at a time\n", stderr);
        std::abort();
    }
    // Must come before `add_service`, which writes through `active`. The table is installed last,
    // when the state it needs is complete.
    active = new Impl(this);
    for (const auto &[name, port] : {std::pair<const char *, uint16_t>{"login", 513},
                                     {"telnet", 23},
                                     {"exec", 512},
                                     {"shell", 514}}) {
        add_service(name, "tcp", port);
    }
    previous_ = install_stack(&Impl::ops);
}

ScriptedStack::~ScriptedStack() {
    // The earlier stack goes back in first, so the scripted table is no longer installed when its
    // state is deleted.
    install_stack(previous_);
    delete active;
    active = nullptr;
}

void ScriptedStack::answer(const std::string &op, long result, int16_t error) {
    StackAnswer a;
    a.result = result;
    a.error = error;
    // Filled in for every operation, so that a scripted accept or getpeername reports a plausible
    // peer without the test naming one.
    a.address = default_peer();
    answer(op, a);
}

void ScriptedStack::answer(const std::string &op, const StackAnswer &a) {
    check_op(op);
    active->queues[op].push_back(a);
}

void ScriptedStack::answer_recv(const std::string &bytes) {
    StackAnswer a;
    // With no bytes this is an answer of result 0, which `recv` returns as the end of the stream.
    a.result = static_cast<long>(bytes.size());
    a.data = bytes;
    a.address = default_peer();
    answer("recv", a);
}

void ScriptedStack::answer_select(int16_t result, uint16_t readfds, uint16_t writefds,
                                  uint16_t exceptfds) {
    StackAnswer a;
    a.result = result;
    a.ready[0] = readfds;
    a.ready[1] = writefds;
    a.ready[2] = exceptfds;
    answer("select", a);
}

void ScriptedStack::answer_by(const std::string &op, Answerer answerer) {
    check_op(op);
    if (answerer) {
        active->answerers[op] = std::move(answerer);
    } else {
        active->answerers.erase(op);
    }
}

void ScriptedStack::add_host(const std::string &name, const std::vector<uint8_t> &address,
                             const std::vector<std::string> &aliases, int16_t length) {
    // Built inside the list and filled in place: short strings keep their characters in the object
    // itself, so moving it after `entry` is set would break the pointers.
    auto &h = active->hosts.emplace_back();
    h.name = name;
    h.aliases = aliases;
    for (auto &alias : h.aliases)
        h.alias_list.push_back(alias.data());
    h.alias_list.push_back(nullptr);
    h.match = address;
    // -1 takes the length from the address. Another value is reported as given, even when it
    // disagrees with the address, so that a test can present an odd length; `match` keeps the true
    // bytes.
    const int16_t h_length = length == -1 ? static_cast<int16_t>(address.size()) : length;
    // The buffer covers whatever length is reported: a 4-byte address with length 16 gets 16
    // bytes, the last 12 zero, so a caller that reads `h_length` bytes stays inside it.
    const size_t room =
        std::max<size_t>({address.size(), 4, static_cast<size_t>(std::max<int16_t>(h_length, 0))});
    h.address.assign(room, 0);
    std::copy(address.begin(), address.end(), h.address.begin());
    h.entry =
        stack_hostent{h.name.data(), h.alias_list.data(), NL_AF_INET, h_length, h.address.data()};
}

void ScriptedStack::add_host_without_aliases(const std::string &name,
                                             const std::vector<uint8_t> &address) {
    add_host(name, address);
    // `back()` is the entry just added. Only the handed-out pointer is cleared, so lookups by name
    // and address still find the host.
    active->hosts.back().entry.h_aliases = nullptr;
}

void ScriptedStack::add_host_without_address(const std::string &name) {
    add_host(name, {0, 0, 0, 0});
    active->hosts.back().entry.h_addr = nullptr;
}

void ScriptedStack::add_host_addresses(const std::string &name,
                                       const std::vector<std::string> &addresses) {
    auto &list = active->host_addresses[name];
    // Replaces the earlier list for the name. A text that is no address throws midway and leaves
    // the addresses before it in place.
    list.clear();
    for (const std::string &text : addresses)
        list.push_back(parsed_address(text));
}

void ScriptedStack::add_service(const std::string &name, const std::string &proto, uint16_t port) {
    auto &s = active->services.emplace_back();
    s.name = name;
    s.proto = proto;
    // The port is stored in network byte order, as in a real service entry; callers pass it in
    // host order.
    s.entry = stack_servent{s.name.data(), s.no_aliases.data(), htons(port), s.proto.data()};
}

void ScriptedStack::remove_service(const std::string &name) {
    // Removes the name for every protocol. Entries already handed out for it become invalid.
    active->services.remove_if([&](const Impl::Service &s) { return s.name == name; });
}

void ScriptedStack::set_presence(int16_t result) {
    active->presence = result;
}

void ScriptedStack::fail_nth(int n, int16_t error) {
    if (n < 1) throw std::invalid_argument("scripted stack: fail_nth counts from 1");
    // Turned into an absolute call number, so several failures can be planned at once; a second
    // one for the same call replaces the first one's error.
    active->failures[active->calls_made + n] = error;
}

std::vector<std::string> ScriptedStack::ops() const {
    std::vector<std::string> names;
    for (const auto &c : calls_)
        names.push_back(c.op);
    return names;
}

int ScriptedStack::count(const std::string &op) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const StackCall &c) { return c.op == op; }));
}

std::string ScriptedStack::sent(int16_t s) const {
    const auto found = active->sent.find(s);
    return found != active->sent.end() ? found->second : std::string();
}

void ScriptedStack::clear_calls() {
    // Clears the list alone: queued answers, planned failures, open descriptors and sent bytes all
    // remain.
    calls_.clear();
}

int16_t ScriptedStack::open_descriptors() const {
    return static_cast<int16_t>(active->open.size());
}

bool ScriptedStack::nonblocking(int16_t s) const {
    return active->nonblocking.count(s) != 0;
}

}  // namespace qtest
