// Fuzz target: host entries of random shape from the scripted stack (long names, many and long
// aliases, odd address lengths, no alias list) through NL_GETHOSTBYNAME and NL_GETHOSTBYADDR,
// then a numeric name the stack does not know. The static entry must hold exactly what fits of
// each answer, an answer without an address and a name over 64 characters must fail, and a
// failed lookup must leave the entry as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "names/names.h"
#include "qnetlib.h"
#include "support/fuzz_library.h"
#include "support/scripted_stack.h"

namespace {

constexpr size_t NAME_MAX_CHARS = HOST_NAME_SIZE - 1;
constexpr size_t ALIASES_KEPT = 4;
constexpr int16_t ERR_UNTOUCHED = 0x5A5A;

std::string cut_name(const std::string &s) {
    return s.substr(0, NAME_MAX_CHARS);
}

// What the static entry must hold.
struct Entry {
    bool filled = false;
    std::string name;
    std::vector<std::string> aliases;
    uint8_t address[4] = {0, 0, 0, 0};
};

void check_entry(const nl_hostent *got, const Entry &want, const char *when) {
    const nl_hostent *entry = static_host_entry();
    if (!want.filled) {
        qfuzz::check(entry->h_name == nullptr, "the host entry is empty before any lookup");
        return;
    }
    if (got != nullptr) qfuzz::check(got == entry, "a lookup hands back the static host entry");
    if (entry->h_name == nullptr || want.name != entry->h_name) {
        qfuzz::fail("the entry's name is not what fits of the answer's", when);
    }
    qfuzz::check(entry->h_aliases != nullptr, "the entry has an alias list");
    for (size_t i = 0; i < want.aliases.size(); ++i) {
        if (entry->h_aliases[i] == nullptr || want.aliases[i] != entry->h_aliases[i]) {
            qfuzz::fail("an alias of the entry is not what fits of the answer's", when);
        }
    }
    qfuzz::check(entry->h_aliases[want.aliases.size()] == nullptr,
                 "the alias list ends after the aliases kept");
    qfuzz::check(entry->h_addrtype == NL_AF_INET && entry->h_length == 4,
                 "the entry holds one Internet address");
    qfuzz::check(entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr &&
                     entry->h_addr_list[1] == nullptr,
                 "the address list holds one address and its NULL");
    if (std::memcmp(entry->h_addr_list[0], want.address, 4) != 0) {
        qfuzz::fail("the entry's address is not the answer's first bytes", when);
    }
}

// A stack entry: its name, aliases and address as the input gives them.
struct StackHost {
    std::string name;
    std::vector<std::string> aliases;
    bool alias_list;
    std::vector<uint8_t> address;
    int16_t length;  // -1: the address's own size

    void add_to(qtest::ScriptedStack &stack) const {
        if (!alias_list) {
            stack.add_host_without_aliases(name, address);
        } else {
            stack.add_host(name, address, aliases, length);
        }
    }

    // The stack's entry says its address has no bytes: no answer at all.
    bool without_address() const { return alias_list && (length == 0 || length == -2); }

    Entry expected() const {
        Entry e;
        e.filled = true;
        e.name = cut_name(name);
        if (alias_list) {
            for (size_t i = 0; i < aliases.size() && i < ALIASES_KEPT; ++i)
                e.aliases.push_back(cut_name(aliases[i]));
        }
        const int16_t used = alias_list ? length : -1;
        const size_t size = used == -1 ? address.size() : used > 0 ? static_cast<size_t>(used) : 0;
        for (size_t i = 0; i < 4 && i < size && i < address.size(); ++i)
            e.address[i] = address[i];
        return e;
    }
};

StackHost random_host(FuzzedDataProvider &in) {
    StackHost h;
    h.name = qfuzz::c_string(in.ConsumeRandomLengthString(200));
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; ++i)
        h.aliases.push_back(qfuzz::c_string(in.ConsumeRandomLengthString(100)));
    h.alias_list = in.ConsumeIntegralInRange<uint8_t>(0, 7) != 0;
    h.address = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 8));
    if (h.address.empty()) h.address.push_back(0);
    h.length = in.ConsumeIntegralInRange<int16_t>(-3, 12);
    if (h.length == -1) h.length = -2;  // -1 asks the stack for the address's own size
    if (h.length == -3) h.length = -1;
    return h;
}

// A name the stack does not know: found as a numeric address or not at all.
Entry numeric_lookup(const std::string &name, const Entry &before) {
    auto text = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(text.get(), name.c_str(), name.size() + 1);
    int16_t err = ERR_UNTOUCHED;
    const nl_hostent *got = NL_GETHOSTBYNAME(text.get(), &err);
    const uint32_t address = parse_dotted_address(name.c_str());
    if (name.size() > NAME_MAX_CHARS) {
        qfuzz::check(got == nullptr && err == NL_HOST_NOT_FOUND,
                     "a name over 64 characters fails as an unknown one");
        check_entry(nullptr, before, "after a refused name");
        return before;
    }
    if (address == ADDRESS_FAILURE) {
        qfuzz::check(got == nullptr && err == NL_HOST_NOT_FOUND,
                     "an unknown name that is no address fails with the stack's error");
        check_entry(nullptr, before, "after a failed name lookup");
        return before;
    }
    Entry e;
    e.filled = true;
    e.name = cut_name(name);
    e.aliases.push_back("");
    std::memcpy(e.address, &address, 4);
    qfuzz::check(got != nullptr && err == ERR_UNTOUCHED, "a numeric name is found");
    check_entry(got, e, "after a numeric name");
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool by_address = in.ConsumeBool();
    const bool known = in.ConsumeIntegralInRange<uint8_t>(0, 3) != 0;
    qfuzz::set_trace(in.ConsumeBool());
    StackHost host = random_host(in);
    const std::string asked = qfuzz::c_string(in.ConsumeRandomLengthString(80));
    const std::string numeric = qfuzz::c_string(in.ConsumeRandomLengthString(40));

    qtest::ScriptedStack stack;
    Entry entry;  // nothing looked up yet
    int16_t err = ERR_UNTOUCHED;
    if (by_address) {
        // The caller's address in a buffer of exactly its size.
        auto address = std::make_unique<char[]>(host.address.size());
        std::memcpy(address.get(), host.address.data(), host.address.size());
        if (known) host.add_to(stack);
        const nl_hostent *got = NL_GETHOSTBYADDR(
            address.get(), static_cast<int16_t>(host.address.size()), NL_AF_INET, &err);
        if (known && host.without_address()) {
            qfuzz::check(got == nullptr && err == NL_NO_DATA,
                         "an entry without an address is a failed lookup");
        } else if (known) {
            entry = host.expected();
            qfuzz::check(got != nullptr && err == ERR_UNTOUCHED, "a known address is found");
        } else {
            qfuzz::check(got == nullptr && err == NL_HOST_NOT_FOUND,
                         "an unknown address fails with the stack's error");
        }
        check_entry(got, entry, "after an address lookup");
    } else if (known) {
        // The stack knows the asked name as an alias of the entry, and its first 64 characters as
        // well: a longer name must still fail, not find the host under its prefix.
        if (!host.alias_list) host.name = cut_name(asked);
        const size_t at = host.aliases.empty() ? 0 : host.address[0] % (host.aliases.size() + 1);
        host.aliases.insert(host.aliases.begin() + static_cast<long>(at), asked);
        if (asked.size() > NAME_MAX_CHARS) host.aliases.push_back(cut_name(asked));
        host.add_to(stack);
        const nl_hostent *got = NL_GETHOSTBYNAME(asked.c_str(), &err);
        if (asked.size() > NAME_MAX_CHARS) {
            qfuzz::check(got == nullptr && err == NL_HOST_NOT_FOUND,
                         "a name over 64 characters fails as an unknown one");
            qfuzz::check(stack.count("gethostbyname") == 0,
                         "a name over 64 characters never reaches the stack");
        } else if (host.without_address()) {
            qfuzz::check(got == nullptr && err == NL_NO_DATA,
                         "an entry without an address is a failed lookup");
        } else {
            entry = host.expected();
            qfuzz::check(got != nullptr && err == ERR_UNTOUCHED, "a known name is found");
        }
        check_entry(got, entry, "after a name lookup");
    }
    // The stack finds a host under its name or any alias; such a name is not the stack's unknown.
    bool stack_knows = known && numeric.size() <= NAME_MAX_CHARS &&
                       (host.name == numeric ||
                        (host.alias_list && std::find(host.aliases.begin(), host.aliases.end(),
                                                      numeric) != host.aliases.end()));
    if (!stack_knows) numeric_lookup(numeric, entry);
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
