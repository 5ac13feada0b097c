// The real stack's name calls: IPv4 host lookups into the stack's own host entry, the machine's
// name and the services database.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// netdb.h defines h_addr as a macro, which would rename the field of the stack's host entry.
#undef h_addr

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

// The stack owns one host entry and one service entry; each lookup overwrites them.
struct host_storage {
    std::array<char, NI_MAXHOST> name{};
    std::array<char, NI_MAXHOST> alias{};
    std::array<char *, 2> aliases{};
    std::array<char, 4> address{};
    stack_hostent entry{};
};
host_storage host;

struct service_storage {
    servent linux_entry{};
    std::array<char, 4096> buffer{};
    stack_servent entry{};
};
service_storage service;

// Resolver answers to the four host lookup failures.
constexpr std::array<std::pair<int, int16_t>, 5> resolver_errors{{
    {EAI_NONAME, NL_HOST_NOT_FOUND},
    {EAI_AGAIN, NL_TRY_AGAIN},
    {EAI_FAIL, NL_NO_RECOVERY},
    {EAI_NODATA, NL_NO_DATA},
    {EAI_ADDRFAMILY, NL_NO_DATA},
}};

stack_hostent *lookup_failed(int eai) {
    set_error(host_lookup_error(eai));
    return nullptr;
}

void copy_bounded(std::array<char, NI_MAXHOST> &to, std::string_view from) {
    const size_t n = std::min(from.size(), to.size() - 1);
    std::memcpy(to.data(), from.data(), n);
    to[n] = '\0';
}

// Fills the stack's host entry; the name asked for becomes an alias when it is not the official
// name.
stack_hostent *host_entry(std::string_view official, std::string_view asked, in_addr_t address) {
    copy_bounded(host.name, official);
    host.aliases = {nullptr, nullptr};
    if (!asked.empty() && asked != official) {
        copy_bounded(host.alias, asked);
        host.aliases[0] = host.alias.data();
    }
    std::memcpy(host.address.data(), &address, host.address.size());
    host.entry = stack_hostent{host.name.data(), host.aliases.data(), NL_AF_INET,
                               static_cast<int16_t>(host.address.size()), host.address.data()};
    return &host.entry;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int16_t host_lookup_error(int eai) {
    int16_t err = NL_NO_RECOVERY;
    for (const auto &[code, host_error] : resolver_errors) {
        if (code == eai) err = host_error;
    }
    return err;
}

bool numeric_form(std::string_view text) {
    if (text.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return true;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find('.', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part.front() == '-') part.remove_prefix(1);
        const bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        const std::string_view digits = hex ? part.substr(2) : part;
        const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (digits.find_first_not_of(allowed) != std::string_view::npos) return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

stack_hostent *op_gethostbyname(const char *name) {
    if (name == nullptr || *name == '\0') return lookup_failed(EAI_NONAME);
    in_addr quad{};
    if (::inet_pton(AF_INET, name, &quad) == 1) return host_entry(name, name, quad.s_addr);
    if (numeric_form(name)) return lookup_failed(EAI_NONAME);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    if (const int eai = ::getaddrinfo(name, nullptr, &hints, &found); eai != 0) {
        return lookup_failed(eai);
    }
    const auto *sin = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    const char *official = found->ai_canonname != nullptr ? found->ai_canonname : name;
    stack_hostent *entry = host_entry(official, name, sin->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return entry;
}

stack_hostent *op_gethostbyaddr(const char *addr, int16_t len, int16_t type) {
    if (type != NL_AF_INET) {
        set_error(NL_EAFNOSUPPORT);
        return nullptr;
    }
    if (addr == nullptr || len != 4) {
        set_error(NL_EINVAL);
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, addr, 4);
    std::array<char, NI_MAXHOST> name{};
    const int eai = ::getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, name.data(),
                                  name.size(), nullptr, 0, NI_NAMEREQD);
    if (eai != 0) return lookup_failed(eai);
    return host_entry(name.data(), "", sa.sin_addr.s_addr);
}

int16_t op_gethostname(char *buf, int16_t size) {
    if (buf == nullptr || size <= 0) return fail(NL_EINVAL);
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) < 0) return fail_errno();
    const size_t n = std::min(std::strlen(name.data()), static_cast<size_t>(size - 1));
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return 0;
}

// A failed lookup leaves a number of its own: the library reports it to its caller, and an
// older failure's number would tell the caller something false.
stack_servent *op_getservbyname(const char *name, const char *proto) {
    if (name == nullptr) {
        set_error(NL_EINVAL);
        return nullptr;
    }
    // Service names hold a letter (RFC 6335), so a port number given as text names none in
    // either database: no file is read to find that out (the explicit port strings of sessions
    // ask this for every number they hold).
    if (all_digits(name)) {
        set_error(NL_ENOENT);
        return nullptr;
    }
    if (stack_servent *own = lookup_service_file(name, proto)) return own;
    servent *found = nullptr;
    if (const int rc = ::getservbyname_r(name, proto, &service.linux_entry, service.buffer.data(),
                                         service.buffer.size(), &found);
        rc != 0) {
        set_error(bsd_error(rc));
        return nullptr;
    }
    if (found == nullptr) {
        set_error(NL_ENOENT);
        return nullptr;
    }
    // servent keeps the port in network order in an int; the 16 bits are the port.
    service.entry = stack_servent{found->s_name, found->s_aliases,
                                  static_cast<uint16_t>(found->s_port), found->s_proto};
    return &service.entry;
}

}  // namespace real_stack_detail
