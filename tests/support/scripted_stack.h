// A scripted stack for tests: records every stack call and answers from a script, so that every
// failure path can be driven. Installing it replaces the real stack until it is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stack/stack.h"

namespace qtest {

// One recorded call: its operation name ("socket", "bind", "send", ...), its integer arguments in
// order (descriptors, lengths, flags; for bind/connect/sendto the port and address of the record
// in network order as two entries), and for send/sendto the bytes sent.
//   socket: family, type, protocol        accept/getpeername: s, *len (-1 without a pointer)
//   bind/connect: s, port, address, len    sendto: s, port, address, len, flags, tolen, broadcast
//   send/recv: s, len, flags               recvfrom: s, len, flags, *fromlen (-1 without one)
//   fcntl: s, cmd, arg   listen: s, backlog   close: s   gethostname: size   input_waiting: s
//   setsockopt: s, level, option, value
//   select: nfds, the three words (0 for a null one), tv_sec and tv_usec (-1, -1 without)
//   gethostbyaddr: len, type; data = the first min(len, 4) address bytes
//   gethostbyname: no args; data = the name   getservbyname: data = "name/proto" or "name"
//   resolve_any: max; data = the name          stream_socket: family
//   bind_address: s, family, port              connect_address: s, family, port, timeout_ms;
//                                              data = the address, as numeric text
// A missing address record records -1 for its port and address.
struct StackCall {
    std::string op;
    std::vector<long> args;
    std::string data;
};

// One scripted answer for the next call of an operation.
struct StackAnswer {
    long result = 0;
    int16_t error = 0;              // the stack's error number after this call, when it fails
    std::string data;               // recv/recvfrom: the bytes delivered
    nl_sockaddr_in address{};       // accept/recvfrom/getpeername: the peer's record
    uint16_t ready[3] = {0, 0, 0};  // select: the ready read/write/exception words
};

class ScriptedStack {
  public:
    ScriptedStack();
    ~ScriptedStack();
    ScriptedStack(const ScriptedStack &) = delete;
    ScriptedStack &operator=(const ScriptedStack &) = delete;

    // Queue an answer for the next call of op; calls without a queued answer get the default:
    // socket/accept: the next free descriptor from 3; bind/connect/listen/fcntl/setsockopt/close:
    // 0; send/sendto: the length; recv/recvfrom: -1 with EWOULDBLOCK; select: 0 (nothing ready);
    // presence_check: 0; gethostname: 0 with "scripted-host"; input_waiting: the bytes of the
    // recv answers queued ahead of the first one without bytes (a scripted result is the count);
    // stream_socket: as socket; bind_address/connect_address: 0; resolve_any: the host's addresses
    // (add_host_addresses).
    void answer(const std::string &op, long result, int16_t error = 0);
    void answer(const std::string &op, const StackAnswer &a);
    void answer_recv(const std::string &bytes);  // next recv/recvfrom returns these bytes
    void answer_select(int16_t result, uint16_t readfds, uint16_t writefds = 0,
                       uint16_t exceptfds = 0);
    // A peer whose answers depend on the calls (a socket's urgent byte, a send's room): asked for
    // each call of op with the call as recorded, before the queue; nothing leaves the call to the
    // queue and the defaults. An empty function removes it.
    using Answerer = std::function<std::optional<StackAnswer>(const StackCall &call)>;
    void answer_by(const std::string &op, Answerer answerer);

    // Host and service databases of the scripted stack (lookups of other names fail with
    // NL_HOST_NOT_FOUND / a NULL service entry). Built in: login/tcp 513, telnet/tcp 23,
    // exec/tcp 512, shell/tcp 514.
    void add_host(const std::string &name, const std::vector<uint8_t> &address,
                  const std::vector<std::string> &aliases = {}, int16_t length = -1);
    // An entry whose alias list pointer is NULL.
    void add_host_without_aliases(const std::string &name, const std::vector<uint8_t> &address);
    // An entry whose address pointer is NULL.
    void add_host_without_address(const std::string &name);
    // The addresses resolve_any gives for a name, in this order: numeric texts, IPv4 or IPv6.
    void add_host_addresses(const std::string &name, const std::vector<std::string> &addresses);
    void add_service(const std::string &name, const std::string &proto, uint16_t port);
    void remove_service(const std::string &name);
    void set_presence(int16_t result);

    // Fault injection: the n-th call from now (1-based, every operation counted, error_number
    // and byte-order calls excluded) fails with the operation's failure result and `error`.
    void fail_nth(int n, int16_t error = NL_EIO);

    const std::vector<StackCall> &calls() const { return calls_; }
    std::vector<std::string> ops() const;  // op names in order
    int count(const std::string &op) const;
    std::string sent(int16_t s) const;  // all bytes sent on descriptor s
    void clear_calls();
    int16_t open_descriptors() const;   // opened and not yet closed
    bool nonblocking(int16_t s) const;  // fcntl(s, 4, 4) was called

    // Internal: used by the stack operations.
    struct Impl;

  private:
    const stack_ops *previous_;
    std::vector<StackCall> calls_;
};

}  // namespace qtest
