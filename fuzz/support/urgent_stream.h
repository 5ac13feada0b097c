// The receive side of a TCP connection whose reader takes urgent data out of line, as the kernel
// keeps it: the fuzz targets' server sends bytes and urgent bytes, and the library's reads meet
// the urgent mark wherever it falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stack/stack.h"

namespace qfuzz {

// One urgent mark at a time, as servers send their control bytes far apart. A read stops in
// front of the mark; a read that starts at it skips the urgent byte, and once the reader is past
// the mark the byte is forgotten. Out of line the byte is read once, after it has arrived: before
// that the read would block, and without one (or after it) the stack says EINVAL.
struct UrgentStream {
    std::string arrived;   // every byte that has arrived, urgent bytes in their places
    std::string incoming;  // bytes the server sent that have not arrived yet
    size_t read_to = 0;    // the reader's place in `arrived`
    bool marked = false;   // an urgent mark stands, at `mark` (perhaps not arrived yet)
    size_t mark = 0;
    bool urgent_read = false;  // its byte was read out of line

    // The server sends text, with the control byte as urgent data at `at` of it when asked to and
    // no mark stands.
    void send(const std::string &text, bool urgent, uint8_t control, size_t at);
    // The first n bytes on their way arrive (all that are on their way at most).
    void arrive(size_t n);

    // What the stack answers a receive of len bytes with these flags: the bytes, or a failure with
    // its error number.
    struct Answer {
        std::string bytes;
        int16_t result;
        int16_t error;
    };
    Answer receive(int16_t len, int16_t flags);

    bool operator==(const UrgentStream &) const = default;
};

}  // namespace qfuzz
