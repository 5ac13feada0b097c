// Fuzz target: the explicit port string of NL_OPENCOMS. next_token, ParseLocal and ParseRemote on
// random text against the rules written out plainly, then the whole call on the scripted stack:
// the ports it binds and connects must be the ones the string names, and nothing is left open.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/fuzz_library.h"
#include "support/scripted_stack.h"

namespace {

constexpr size_t NUMBER_TEXT_MAX = 32;  // parse_number sees this much of a token
constexpr uint16_t FIRST_RESERVED_PORT = 1023;

struct Token {
    std::string stored;
    size_t consumed;  // characters the cursor moves over, blanks after the token included
};

Token reference_token(const std::string &text, int16_t size, bool with_buffer) {
    size_t end = text.find(' ');
    if (end == std::string::npos) end = text.size();
    Token t;
    const size_t room = with_buffer && size > 0 ? static_cast<size_t>(size - 1) : 0;
    t.stored = text.substr(0, end < room ? end : room);
    while (end < text.size() && text[end] == ' ')
        ++end;
    t.consumed = end;
    return t;
}

uint16_t reference_number(const std::string &token) {
    const std::string seen = token.substr(0, NUMBER_TEXT_MAX);
    size_t i = 0;
    while (i < seen.size() && (seen[i] == ' ' || seen[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < seen.size() && (seen[i] == '+' || seen[i] == '-')) negative = seen[i++] == '-';
    uint32_t value = 0;
    for (; i < seen.size() && seen[i] >= '0' && seen[i] <= '9'; ++i)
        value = (value * 10 + static_cast<uint32_t>(seen[i] - '0')) & 0xFFFF;
    return static_cast<uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

std::string upper(std::string s) {
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Host order: 0 is the search of the reserved ports.
uint16_t reference_local(const std::string &token) {
    const std::string word = upper(token);
    return word == "RESERVED" ? 0 : reference_number(word);
}

struct Services {
    std::string extra_name;  // the input's own service, looked up before the stack's
    uint16_t extra_port;
    bool has_extra;
};

uint16_t reference_remote(const std::string &token, const Services &services) {
    if (services.has_extra && token == services.extra_name) return services.extra_port;
    static const std::pair<const char *, uint16_t> known[] = {
        {"login", 513}, {"telnet", 23}, {"exec", 512}, {"shell", 514}};
    for (const auto &[name, port] : known) {
        if (token == name) return port;
    }
    return reference_number(token);
}

// The port of the last call of op, host order; -1 when there was none.
long port_of(const qtest::ScriptedStack &stack, const char *op) {
    for (auto c = stack.calls().rbegin(); c != stack.calls().rend(); ++c) {
        if (c->op == op) return ntohs(static_cast<uint16_t>(c->args[1]));
    }
    return -1;
}

void check_token_and_ports(const std::string &text, int16_t size, bool with_buffer,
                           const Services &services) {
    auto buffer = std::make_unique<char[]>(size > 0 ? static_cast<size_t>(size) : 1);
    auto source = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(source.get(), text.c_str(), text.size() + 1);
    const char *cursor = source.get();
    const int16_t n = next_token(with_buffer ? buffer.get() : nullptr, size, &cursor);
    const Token want = reference_token(text, size, with_buffer);
    qfuzz::check(n >= 0 && static_cast<size_t>(n) == want.stored.size(),
                 "next_token stores the token's characters that fit");
    qfuzz::check(cursor == source.get() + want.consumed,
                 "next_token moves past the token and the blanks after it");
    if (with_buffer && size > 0) {
        qfuzz::check(std::memcmp(buffer.get(), want.stored.c_str(), want.stored.size() + 1) == 0,
                     "next_token stores the token and a NUL");
    }
    if (!with_buffer || size <= 0) return;

    // The token in a buffer of exactly its size, as both parsers get it.
    auto token = std::make_unique<char[]>(want.stored.size() + 1);
    std::memcpy(token.get(), want.stored.c_str(), want.stored.size() + 1);
    const uint16_t local = ntohs(ParseLocal(token.get(), n));
    qfuzz::check(std::string(token.get()) == upper(want.stored),
                 "ParseLocal leaves the token in upper case");
    qfuzz::check(local == reference_local(want.stored), "ParseLocal's port differs");
    std::memcpy(token.get(), want.stored.c_str(), want.stored.size() + 1);
    const uint16_t remote = ntohs(ParseRemote(token.get(), n));
    if (remote != reference_remote(want.stored, services)) {
        qfuzz::fail("ParseRemote's port differs", qfuzz::shown(want.stored));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string text = qfuzz::c_string(in.ConsumeRandomLengthString(700));
    const int16_t token_size = in.ConsumeIntegralInRange<int16_t>(-1, 40);
    const bool with_buffer = in.ConsumeBool();
    Services services;
    services.extra_name = qfuzz::c_string(in.ConsumeRandomLengthString(16));
    services.extra_port = in.ConsumeIntegral<uint16_t>();
    services.has_extra = in.ConsumeBool();
    qfuzz::set_trace(in.ConsumeBool());

    qtest::ScriptedStack stack;
    stack.add_host("fuzzhost", {10, 1, 2, 3});
    if (services.has_extra) stack.add_service(services.extra_name, "tcp", services.extra_port);

    check_token_and_ports(text, token_size, with_buffer, services);

    // The whole call: the string names the local port (or the search) and the remote port.
    const Token first = reference_token(text, OPEN_WORK_SIZE, true);
    const std::string second =
        reference_token(text.substr(first.consumed), OPEN_WORK_SIZE, true).stored;
    const uint16_t want_local = reference_local(first.stored);
    const uint16_t want_remote = reference_remote(second, services);

    nl_open_request request{0, nullptr, text.c_str()};
    int16_t err = 0;
    stack.clear_calls();
    const int16_t s = NL_OPENCOMS("fuzzhost", "user", 0, &request, 0, &err);
    qfuzz::check(s >= 0, "an explicit port string opens the connection");
    qfuzz::check(slot_table[s].service == 3, "an explicit port string marks the slot 3");
    qfuzz::check(port_of(stack, "bind") == (want_local == 0 ? FIRST_RESERVED_PORT : want_local),
                 "the bound port is the string's, or the search's first");
    qfuzz::check(port_of(stack, "connect") == want_remote, "the connected port is the string's");
    qfuzz::check(stack.sent(slot_table[s].phys).empty(), "no login record on an explicit port");
    NL_CLOSESOCKET(s, &err);
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
