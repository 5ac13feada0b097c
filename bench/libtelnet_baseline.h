// The libtelnet baseline of the filter benchmark, kept apart: libtelnet.h defines macros with the
// names of the library's own telnet codes.
#pragma once

#include <cstddef>

namespace bench {

struct libtelnet_sink;

// A libtelnet parser whose data callback copies the data into out (out_size bytes), and whose
// option table answers like a client that accepts ECHO and SGA and refuses the terminal type.
libtelnet_sink *libtelnet_open(char *out, size_t out_size);
void libtelnet_close(libtelnet_sink *sink);
// Feeds one read to telnet_recv; data lands in out after what the earlier reads left there.
void libtelnet_feed(libtelnet_sink *sink, const char *bytes, size_t count);
// Bytes of data in out so far; rewind starts over at the beginning of out.
size_t libtelnet_output(const libtelnet_sink *sink);
void libtelnet_rewind(libtelnet_sink *sink);
// Answers libtelnet asked to send since the last rewind.
size_t libtelnet_answers(const libtelnet_sink *sink);

}  // namespace bench
