// The small tables of kept copies the platform's caches hold: an entry found by its name, and a
// new one put in a free entry or over the one used longest ago.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

namespace platform_internal {

// The entry in use whose `name` member holds `wanted`, or nullptr.
template <typename Entry, std::size_t N, typename Name>
Entry *kept_named(std::array<Entry, N> &kept, Name Entry::*name, const char *wanted) {
    for (Entry &k : kept) {
        if (k.used && std::strcmp((k.*name).data(), wanted) == 0) return &k;
    }
    return nullptr;
}

template <typename Entry, std::size_t N>
Entry &kept_free_or_oldest(std::array<Entry, N> &kept) {
    Entry *oldest = &kept[0];
    for (Entry &k : kept) {
        if (!k.used) return k;
        if (k.last_use < oldest->last_use) oldest = &k;
    }
    return *oldest;
}

template <typename Entry, std::size_t N>
void kept_forget_all(std::array<Entry, N> &kept) {
    for (Entry &k : kept)
        k.used = false;
}

}  // namespace platform_internal
