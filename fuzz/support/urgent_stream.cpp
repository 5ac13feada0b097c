// The urgent-data model of a TCP receive queue, for the fuzz targets' scripted server.
#include "support/urgent_stream.h"

#include <algorithm>

#include "qnetlib.h"

namespace qfuzz {

void UrgentStream::send(const std::string &text, bool urgent, uint8_t control, size_t at) {
    if (!urgent || marked) {
        incoming += text;
        return;
    }
    at = std::min(at, text.size());
    marked = true;
    urgent_read = false;
    mark = arrived.size() + incoming.size() + at;
    incoming += text.substr(0, at) + static_cast<char>(control) + text.substr(at);
}

void UrgentStream::arrive(size_t n) {
    n = std::min(n, incoming.size());
    arrived += incoming.substr(0, n);
    incoming.erase(0, n);
}

UrgentStream::Answer UrgentStream::receive(int16_t len, int16_t flags) {
    if ((flags & STACK_MSG_OOB) != 0) {
        if (!marked || urgent_read) return {"", -1, NL_EINVAL};
        if (mark >= arrived.size()) return {"", -1, NL_EWOULDBLOCK};
        urgent_read = true;
        return {arrived.substr(mark, 1), 1, 0};
    }
    // A read that starts at the mark steps over the urgent byte and is past the mark.
    if (marked && mark == read_to && mark < arrived.size()) {
        ++read_to;
        marked = false;
    }
    size_t n = std::min(static_cast<size_t>(std::max<int16_t>(len, 0)), arrived.size() - read_to);
    if (marked && mark > read_to) n = std::min(n, mark - read_to);
    if (n == 0) return {"", -1, NL_EWOULDBLOCK};
    const std::string bytes = arrived.substr(read_to, n);
    read_to += n;
    return {bytes, static_cast<int16_t>(n), 0};
}

}  // namespace qfuzz
